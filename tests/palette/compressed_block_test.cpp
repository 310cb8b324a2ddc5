/*
 * Checks how a block of known unpacked size is read from a cursor into a caller's buffer. Packing
 * 2 starts with a 32-bit stored length: below the buffer size it announces a zlib stream,
 * otherwise raw bytes follow. A block that is cut short makes the read fail, but a damaged stream
 * whose bytes are all present still counts as read. The cursor position is checked too, since
 * later data is read from there.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "palette/palette.h"
#include "core/byte_writer.h"

using Bytes = loom::ByteWriter;

namespace {

// len goes in as the buffer's capacity, the worst case from compressBound, and comes back as the
// bytes used, to which the vector is then trimmed.
std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& in) {
    uLongf len = compressBound(uLong(in.size()));
    std::vector<std::uint8_t> out(len);
    compress(out.data(), &len, in.data(), uLong(in.size()));
    out.resize(len);
    return out;
}

// Repeats 1 to 7, never 0, so bytes left unwritten in a zeroed buffer show up, and the short
// period compresses well.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 7 + 1);
    return v;
}

}  // namespace

TEST(CompressedBlock, Packings) {
    const auto data = pattern(64);
    const auto packed = zlibCompress(data);
    // The zlib case needs this: a stored length of 64 or more would be taken as raw data.
    ASSERT_LT(packed.size(), data.size());

    struct Case {
        const char* name;
        Bytes block;
        int packing;
        bool ok;
        std::size_t left;
    };
    std::vector<Case> cases;
    cases.push_back({"raw", Bytes().append(data).u8(0xEE), 0, true, 1});
    cases.push_back({"unknown packing reads raw", Bytes().append(data), 7, true, 0});
    cases.push_back({"zlib", Bytes().u32(std::uint32_t(packed.size())).append(packed).u8(0xEE), 2, true, 1});
    cases.push_back({"stored length equal to size is raw", Bytes().u32(64).append(data), 2, true, 0});
    // The 1000 only selects the raw path; the amount read is the buffer's 64 bytes, so the final
    // byte stays in the cursor.
    cases.push_back({"stored length above size is raw", Bytes().u32(1000).append(data).u8(1), 2, true, 1});
    for (auto& c : cases) {
        std::vector<std::uint8_t> buf(64, 0);
        auto in = c.block.cursor();
        EXPECT_EQ(loom::readCompressedBlock(in, buf.data(), buf.size(), c.packing), c.ok) << c.name;
        EXPECT_EQ(buf, data) << c.name;
        EXPECT_EQ(in.remaining(), c.left) << c.name;
    }
}

TEST(CompressedBlock, Failures) {
    std::vector<std::uint8_t> buf(64, 0);
    {  // packing 1 fails without consuming anything
        Bytes b;
        b.append(pattern(64));
        auto in = b.cursor();
        EXPECT_FALSE(loom::readCompressedBlock(in, buf.data(), buf.size(), 1));
        EXPECT_EQ(in.offset(), 0u);
    }
    for (int packing : {0, 2}) {  // short reads
        Bytes b;
        // 30 is below 64, so the compressed path is taken and finds 10 of the 30 bytes; packing 0
        // finds 10 of 64.
        if (packing == 2) b.u32(30);
        b.zeros(10);
        auto in = b.cursor();
        EXPECT_FALSE(loom::readCompressedBlock(in, buf.data(), buf.size(), packing)) << packing;
    }
    {  // length field itself cut
        Bytes b;
        b.append({1, 0});
        auto in = b.cursor();
        EXPECT_FALSE(loom::readCompressedBlock(in, buf.data(), buf.size(), 2));
    }
}

TEST(CompressedBlock, DamagedStreamStillSucceeds) {
    // Half a stream inflates what it can; the rest of the buffer stays zero.
    const auto data = pattern(4096);
    auto packed = zlibCompress(data);
    packed.resize(packed.size() / 2);
    Bytes b;
    // The length is taken after the cut, so the block itself is complete and only the zlib stream
    // inside it ends early.
    b.u32(std::uint32_t(packed.size())).append(packed);
    std::vector<std::uint8_t> buf(4096, 0);
    auto in = b.cursor();
    EXPECT_TRUE(loom::readCompressedBlock(in, buf.data(), buf.size(), 2));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(buf.back(), 0);

    // Garbage and a stream that would overflow the buffer: never written past.
    Bytes g;
    // Length 8 is below the buffer's 16, so these bytes go to zlib, which rejects the header
    // before producing output.
    g.u32(8).append({1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<std::uint8_t> small(16, 0);
    auto gin = g.cursor();
    EXPECT_TRUE(loom::readCompressedBlock(gin, small.data(), small.size(), 2));
    EXPECT_EQ(small, std::vector<std::uint8_t>(16, 0));

    const auto big = zlibCompress(pattern(1000));
    Bytes o;
    o.u32(std::uint32_t(big.size())).append(big);
    // The 1000 bytes pack to fewer than 100, so they are inflated; output must fill index 99 and
    // leave the 0xCC from index 100 on.
    std::vector<std::uint8_t> guarded(100 + 8, 0xCC);
    std::fill(guarded.begin(), guarded.begin() + 100, 0);
    auto oin = o.cursor();
    EXPECT_TRUE(loom::readCompressedBlock(oin, guarded.data(), 100, 2));
    EXPECT_EQ(guarded[99], pattern(100)[99]);
    EXPECT_EQ(guarded[100], 0xCC);
}
