#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>
#include <vector>

#include "core/byte_writer.h"
#include "imaging/lt_bitmap.h"

using loom::ByteCursor;
using loom::LtBitmap;

// The default limits, passed as every caller passes its own.
const loom::Limits kLimits;

namespace {

using Bytes = loom::ByteWriter;

std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& in) {
    uLongf len = compressBound(uLong(in.size()));
    std::vector<std::uint8_t> out(len);
    compress(out.data(), &len, in.data(), uLong(in.size()));
    out.resize(len);
    return out;
}

// Rows of an 8-bit bitmap as digit strings.
std::vector<std::string> rowsOf(LtBitmap& b) {
    std::vector<std::string> rows;
    if (!b.beginRowAccess()) return rows;
    for (int y = 0; y < b.height(); ++y) {
        const std::uint8_t* r = b.readRow(y);
        std::string s;
        for (int x = 0; x < b.width(); ++x) s += char(r[x] < 10 ? '0' + r[x] : 'a' + r[x] - 10);
        rows.push_back(s);
    }
    b.endRowAccess();
    return rows;
}

// One raw 8-bit pixel block of w x h, every pixel `v`, rows padded to 4.
std::vector<std::uint8_t> rawBlock(int w, int h, std::uint8_t v) {
    const int row = (w + 3) / 4 * 4;
    std::vector<std::uint8_t> b(std::size_t(row * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b[std::size_t(y * row + x)] = v;
    return b;
}

}  // namespace

TEST(PixelBlock, PackingsFillTopRowFirst) {
    // 3 x 2 at 24 bits: row size 12, block 24 bytes.
    std::vector<std::uint8_t> px(24);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i < 12 ? 1 + i % 3 : 7);
    const auto packed = zlibCompress(px);
    ASSERT_LT(packed.size(), px.size());
    struct Case {
        const char* name;
        Bytes block;
        int packing;
    };
    const Case cases[] = {
        {"raw", Bytes().append(px), 0},
        {"zlib", Bytes().u32(std::uint32_t(packed.size())).append(packed), 2},
        {"stored raw", Bytes().u32(24).append(px), 2},
    };
    for (const Case& c : cases) {
        LtBitmap b(kLimits);
        ASSERT_TRUE(b.create(3, 2, 24));
        auto in = c.block.cursor();
        ASSERT_TRUE(b.readPixelBlock(in, c.packing)) << c.name;
        EXPECT_TRUE(in.atEnd()) << c.name;
        QImage img = b.toQImage();
        EXPECT_EQ(img.pixel(0, 0), qRgb(3, 2, 1)) << c.name;
        EXPECT_EQ(img.pixel(2, 1), qRgb(7, 7, 7)) << c.name;
    }
}

TEST(PixelBlock, DamagedBlocks) {
    LtBitmap b(kLimits);
    ASSERT_TRUE(b.create(4, 4, 8));
    b.fillRect(0, 0, 4, 4, 5);
    {  // a short raw block fails and leaves the bitmap as it was
        Bytes s;
        s.fill(15, 1);
        auto in = s.cursor();
        loom::ReadReport report;
        EXPECT_FALSE(b.readPixelBlock(in, 0, &report));
        EXPECT_EQ(rowsOf(b)[3], "5555");
        EXPECT_EQ(report.message(), "truncated at byte 15");
    }
    {  // packing 1 is never valid
        Bytes s;
        s.fill(16, 1);
        auto in = s.cursor();
        loom::ReadReport report;
        EXPECT_FALSE(b.readPixelBlock(in, 1, &report));
        EXPECT_EQ(in.offset(), 0u);
        EXPECT_EQ(report.message(), "unsupported packing 1 at byte 0");
    }
    {  // compressed length past the end
        Bytes s;
        s.u32(10).fill(3, 0);
        auto in = s.cursor();
        loom::ReadReport report;
        loom::ReadScope scope(report, "layer 1 picture");
        EXPECT_FALSE(b.readPixelBlock(in, 2, &report));
        EXPECT_EQ(report.message(), "truncated at byte 7 while reading layer 1 picture");
    }
    {  // a broken stream still succeeds, with zeros where nothing inflated
        Bytes s;
        s.u32(5).fill(5, 0xAB);
        auto in = s.cursor();
        EXPECT_TRUE(b.readPixelBlock(in, 2));
        EXPECT_EQ(rowsOf(b)[0], "0000");
    }
    {  // a raw block claiming more than the data holds allocates nothing
        LtBitmap big(kLimits);
        ASSERT_TRUE(big.create(4000, 4000, 24));
        Bytes s;
        s.fill(100, 1);
        auto in = s.cursor();
        loom::ReadReport report;
        EXPECT_FALSE(big.readPixelBlock(in, 0, &report));
        EXPECT_EQ(report.message(), "truncated at byte 100");
    }
    LtBitmap none(kLimits);
    Bytes s;
    s.fill(16, 1);
    auto in = s.cursor();
    EXPECT_FALSE(none.readPixelBlock(in, 0));
}

TEST(TiledPixels, TilesAtLevelZeroAndReducedLevels) {
    // 5 x 3 picture in tiles of 2: 3 columns (2, 2, 1) and 2 rows (2, 1).
    // Tile (1, 0) and (2, 1) have no data and take index 3.
    std::array<loom::tagRGBQUAD, 256> pal{};
    pal[3] = {30, 20, 10, 0};
    LtBitmap b(kLimits);
    ASSERT_TRUE(b.create(5, 3, 8, pal.data()));
    Bytes s;
    s.u32(2).u32(2);
    s.u8(0).u8(1).u8(0).u8(0).u8(0).u8(1);
    s.append(rawBlock(2, 2, 1)).append(rawBlock(1, 2, 2)).append(rawBlock(2, 1, 4)).append(rawBlock(2, 1, 5));
    // Level 1 (scale 2): tile width 1 except the last column, 5/2 - 2 = 0,
    // so a stored tile of the last column shrinks to nothing.
    Bytes ok = s;
    LtBitmap copy(kLimits);
    ASSERT_TRUE(copy.create(5, 3, 8, pal.data()));
    s.append(rawBlock(1, 1, 9)).append(rawBlock(1, 1, 9));
    auto in = s.cursor();
    loom::ReadReport report;
    EXPECT_FALSE(b.readTiledPixels(in, 0, &report));  // tile (2, 0) is empty at level 1
    EXPECT_EQ(report.message(), "the tile shrinks to 0 \u00d7 1 while reading level 1 tile 2");
    EXPECT_EQ(rowsOf(b), (std::vector<std::string>{"11332", "11332", "44553"}));
    // The shared palette reaches the converted picture.
    EXPECT_EQ(b.toQImage().pixel(2, 0), qRgb(10, 20, 30));

    // With a single level the same data reads cleanly.
    ok.bytes()[4] = 1;
    auto in1 = ok.cursor();
    EXPECT_TRUE(copy.readTiledPixels(in1, 0));
    EXPECT_TRUE(in1.atEnd());
    EXPECT_EQ(rowsOf(copy), (std::vector<std::string>{"11332", "11332", "44553"}));
}

TEST(TiledPixels, HostileHeaders) {
    LtBitmap b(kLimits);
    ASSERT_TRUE(b.create(250, 2, 8));
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"header cut short", Bytes().u32(100), false, "truncated at byte 4 while reading tile header"});
    cases.push_back({"zero tile size", Bytes().u32(0).u32(1), false,
                     "tile size 0 is not positive at byte 0 while reading tile header"});
    cases.push_back({"negative tile size", Bytes().u32(0xFFFFFFF0u).u32(1), false,
                     "tile size -16 is not positive at byte 0 while reading tile header"});
    cases.push_back(
        {"flags cut short", Bytes().u32(1).u32(1).fill(10, 0), false, "truncated at byte 18 while reading tile flags"});
    cases.push_back({"no levels", Bytes().u32(100).u32(0).fill(3, 0), true, ""});
    // All tiles flagged and a level count of two billion: nothing to read
    // at reduced levels, so this ends at once.
    cases.push_back({"flagged tiles, huge level count", Bytes().u32(100).u32(0x7FFFFFFF).fill(3, 1), true, ""});
    // Stored tiles, huge level count and no data: every read fails, and the
    // tiles shrink to nothing within a few levels. The first cut is the reason.
    cases.push_back({"stored tiles, huge level count", Bytes().u32(100).u32(0x7FFFFFFF).fill(3, 0), false,
                     "truncated at byte 11 while reading level 0 tile 0"});
    // A piece's own failure does not fail the tiles, and is not reported.
    cases.push_back({"packing that never reads", Bytes().u32(100).u32(2).fill(3, 0), true, ""});
    for (auto& c : cases) {
        auto in = c.data.cursor();
        const int packing = std::string(c.name) == "packing that never reads" ? 1 : 0;
        loom::ReadReport report;
        EXPECT_EQ(b.readTiledPixels(in, packing, &report), c.ok) << c.name;
        EXPECT_EQ(report.message(), c.message) << c.name;
    }
    // Tile widths at level 1 for width 250 in tiles of 100 are 50, 50 and 25:
    // packing 2 with stored-raw blocks of exactly those sizes reads cleanly.
    Bytes s;
    s.u32(100).u32(2).fill(3, 0);
    for (int w : {100, 100, 50}) s.u32(0xFFFFFFFF).append(rawBlock(w, 2, 1));
    for (int w : {50, 50, 25}) s.u32(0xFFFFFFFF).append(rawBlock(w, 1, 2));
    auto in = s.cursor();
    EXPECT_TRUE(b.readTiledPixels(in, 2));
    EXPECT_TRUE(in.atEnd());
    LtBitmap none(kLimits);
    auto in2 = s.cursor();
    loom::ReadReport report;
    EXPECT_FALSE(none.readTiledPixels(in2, 2, &report));
    EXPECT_EQ(report.message(), "no bitmap to read pixels into");
}
