#include "design/design_writer.h"
#include "design/lzw.h"

#include <gtest/gtest.h>

#include <vector>

namespace loom {
namespace {

using designwriter::Bytes;
using designwriter::LzwOptions;
using designwriter::LzwToken;

struct Decoded {
    LzwResult result;
    Bytes out;
    std::size_t consumed;
};

Decoded decode(const Bytes& data, std::size_t outSize) {
    Decoded d;
    d.out.assign(outSize, 0xEE);
    ByteCursor in(data.data(), data.size());
    d.result = lzwDecode(in, d.out.data(), d.out.size());
    d.consumed = in.offset();
    return d;
}

TEST(Lzw, ReadsHandMadeBitsHighPartFirstLeastSignificantBitFirst) {
    // clear, 'A', end at 9 bits each: bit 0 is the high bit of 256, bits 1-8
    // its low byte, then 65 (high 0, low 65) and 257 (high 1, low 1).
    const Bytes data{4, 0x01, 0x04, 0x0D, 0x00, 0};
    const Decoded d = decode(data, 1);
    EXPECT_EQ(d.result.status, LzwStatus::Ended);
    EXPECT_EQ(d.result.produced, 1u);
    EXPECT_EQ(d.out[0], 'A');
    EXPECT_EQ(d.consumed, data.size());
}

TEST(Lzw, CodeWidthGrowsAsTheTableFillsAndStopsAtTwelveBits) {
    // Hand-made, independent of the encoder: after a clear the first literal
    // defines nothing, every later code defines one string. The table reaches
    // 512 with the 255th code, 1024 with the 767th, 2048 with the 1791st and
    // is full (4096) with the 3839th; the width grows right after each, and
    // stays at 12 bits once the table is full.
    std::vector<LzwToken> tokens{{256, 9}};
    Bytes expected;
    const int literals = 3900;
    for (int k = 1; k <= literals; ++k) {
        const int width = k <= 255 ? 9 : k <= 767 ? 10 : k <= 1791 ? 11 : 12;
        tokens.push_back({k % 256, width});
        expected.push_back(std::uint8_t(k % 256));
    }
    // Code 258 was the first string defined (literal 1, then literal 2); a
    // full table must keep it rather than redefine it.
    tokens.push_back({258, 12});
    expected.push_back(1);
    expected.push_back(2);
    tokens.push_back({257, 12});
    const Bytes data = designwriter::lzwPack(tokens);
    const Decoded d = decode(data, expected.size());
    EXPECT_EQ(d.result.status, LzwStatus::Ended);
    EXPECT_EQ(d.result.produced, expected.size());
    EXPECT_TRUE(d.out == expected);
    EXPECT_EQ(d.consumed, data.size());
}

TEST(Lzw, RoundTripsThroughTheEncoder) {
    struct Case {
        const char* name;
        Bytes data;
        LzwOptions options;
    };
    Bytes runs(20000);
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = std::uint8_t((i / 37) % 5);
    Bytes noisy = designwriter::testPixels(300, 200, 1, 7);
    Bytes random(30000);
    std::uint32_t s = 99;
    for (auto& b : random) b = std::uint8_t((s = s * 1103515245u + 12345u) >> 24);
    LzwOptions tiny;
    tiny.subBlockSize = 1;
    LzwOptions fullTable;
    fullTable.clearWhenFull = false;  // the table stays full until the end
    LzwOptions noLeadingClear;
    noLeadingClear.leadingClear = false;
    const std::vector<Case> cases{
        {"single byte", Bytes{42}, {}},
        {"repeated byte (code defined by its own use)", Bytes(1000, 7), {}},
        {"runs, one-byte sub-blocks", runs, tiny},
        {"noise, grows to 12 bits and clears", noisy, {}},
        {"random, table full without clearing", random, fullTable},
        {"decoding starts cleared", runs, noLeadingClear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes lzw = designwriter::lzwEncode(c.data.data(), c.data.size(), c.options);
        const Decoded d = decode(lzw, c.data.size());
        EXPECT_EQ(d.result.status, LzwStatus::Ended);
        EXPECT_EQ(d.result.produced, c.data.size());
        EXPECT_TRUE(d.out == c.data);
        EXPECT_EQ(d.consumed, lzw.size());
    }
}

TEST(Lzw, StopsAfterTheTerminatorOfTheTrailingSubBlocks) {
    // After the end code the rest of the sub-blocks is skipped up to and
    // including a zero length; what follows belongs to the caller.
    Bytes data = designwriter::lzwPack({{256, 9}, {'x', 9}, {257, 9}});
    data.pop_back();  // drop the terminator, add trailing sub-blocks
    for (std::uint8_t b : {2, 0xAA, 0xBB, 1, 0xCC, 0, 0x55}) data.push_back(b);
    const Decoded d = decode(data, 1);
    EXPECT_EQ(d.result.status, LzwStatus::Ended);
    EXPECT_EQ(d.consumed, data.size() - 1);
}

TEST(Lzw, OutputPastTheBufferIsCountedButNotWritten) {
    const Bytes src(500, 3);
    const Bytes lzw = designwriter::lzwEncode(src.data(), src.size());
    Bytes out(100 + 16, 0xEE);  // guard bytes after the 100 the decoder may use
    ByteCursor in(lzw.data(), lzw.size());
    const LzwResult r = lzwDecode(in, out.data(), 100);
    EXPECT_EQ(r.status, LzwStatus::Ended);
    EXPECT_EQ(r.produced, 500u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(out[std::size_t(i)], 3);
    for (int i = 100; i < 116; ++i) ASSERT_EQ(out[std::size_t(i)], 0xEE);
}

TEST(Lzw, DamagedAndShortData) {
    struct Case {
        const char* name;
        Bytes data;
        LzwStatus status;
    };
    const std::vector<Case> cases{
        {"code beyond the next free one", designwriter::lzwPack({{256, 9}, {'a', 9}, {300, 9}}), LzwStatus::BadCode},
        {"next free code with no previous code", designwriter::lzwPack({{256, 9}, {258, 9}}), LzwStatus::BadCode},
        {"largest code right after a clear", designwriter::lzwPack({{'a', 9}, {256, 9}, {511, 9}}), LzwStatus::BadCode},
        {"no end code", designwriter::lzwPack({{256, 9}, {'a', 9}, {'b', 9}}), LzwStatus::OutOfData},
        {"empty", Bytes{}, LzwStatus::OutOfData},
        {"sub-block longer than the data", Bytes{200, 0x01, 0x00}, LzwStatus::OutOfData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.data, 16);
        EXPECT_EQ(d.result.status, c.status);
    }
}

}  // namespace
}  // namespace loom
