/*
 * Chains writes of different field types, compares the result with a byte list written out by
 * hand, and reads the fields back through a cursor in the same order. The byte list catches a
 * mistake that writer and reader share, which the round trip alone would miss. Storing and loading
 * in a plain array is checked separately.
 */
#include "core/byte_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using loom::ByteCursor;
using loom::ByteWriter;

TEST(ByteWriter, FieldsAreLittleEndianAndReadBackThroughTheCursor) {
    ByteWriter w;
    w.u8(0xAB).u16(0x1234).i32(-2).u32(0xDEADBEEFu).f32(1.5f).f64(-0.25).flag(true).flag(false);
    // The count comes first in fill, so this adds a single 7. The text is added without a length
    // or a terminator.
    w.zeros(2).fill(1, 7).append({9, 8}).text("ok");
    const std::vector<std::uint8_t> expected = {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE,
                                                0xAD, 0xDE,                                      // u8, u16, i32, u32
                                                0x00, 0x00, 0xC0, 0x3F,                          // 1.5 as binary32
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF,  // -0.25 as binary64
                                                0x01, 0x00, 0x00, 0x00, 0x07, 0x09, 0x08, 'o',  'k'};
    EXPECT_EQ(w.bytes(), expected);

    ByteCursor in = w.cursor();
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::int32_t c = 0;
    std::uint32_t d = 0;
    float e = 0;
    double f = 0;
    bool g = false, h = true;
    ASSERT_TRUE(in.u8(a) && in.u16(b) && in.i32(c) && in.u32(d) && in.readLE(e) && in.f64(f) && in.flag(g) &&
                in.flag(h));
    EXPECT_EQ(a, 0xAB);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, -2);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(e, 1.5f);
    EXPECT_EQ(f, -0.25);
    EXPECT_TRUE(g);
    EXPECT_FALSE(h);
}

TEST(ByteWriter, StoreAndLoadWorkInPlace) {
    std::uint8_t header[8] = {};
    // The fields take bytes 1 to 2 and 3 to 6, at odd offsets, so neither may rely on alignment.
    loom::storeLE(header + 1, std::uint16_t(0xBEEF));
    loom::storeLE(header + 3, std::int32_t(-300));
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(header[1], 0xEF);
    EXPECT_EQ(header[2], 0xBE);
    EXPECT_EQ(loom::loadLE<std::uint16_t>(header + 1), 0xBEEF);
    EXPECT_EQ(loom::loadLE<std::int32_t>(header + 3), -300);
    EXPECT_EQ(header[7], 0);  // nothing written past the field
    const double nan = std::nan("");
    loom::storeLE(header, nan);
    // NaN never equals itself, so an equality check would fail here.
    EXPECT_TRUE(std::isnan(loom::loadLE<double>(header)));
}
