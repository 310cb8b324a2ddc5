// Record transfer and compressed image blocks.
#include "document/stream.h"

#include "core/zbuffer.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <zlib.h>

#include <functional>
#include <vector>

namespace loom {
namespace {

// Checks that plain records and compressed pictures survive the trip through a byte stream, and
// that damaged ones yield a null picture with the stream left where the next field starts. Good
// blocks come from sampleImage through writeImageBlock; bad ones are assembled by block and
// packed, or by damaging a good stream. Where it is not obvious whether damage matters,
// zlibReference decodes the same buffer with zlib alone and its verdict is the expected one. The
// last test holds scanning followed by decoding to the same results as reading in one go.
QImage sampleImage(int w, int h, QImage::Format format) {
    QImage argb(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(argb.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = qRgba(x * 7 + y, x * 3, 255 - y * 5, (x * 11 + y * 13) & 0xFF);
    }
    if (format == QImage::Format_ARGB32) return argb;
    if (format == QImage::Format_Mono) {
        // Filled by whole bytes up to bytesPerLine, so the padding bits hold data as well. A mono
        // row of 10 pixels has 4 bytes, of which only the first 10 bits are picture.
        QImage mono(w, h, QImage::Format_Mono);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < mono.bytesPerLine(); ++x) mono.scanLine(y)[x] = std::uint8_t(0x5A ^ (x * 31 + y));
        return mono;
    }
    return argb.convertToFormat(format);
}

// Bytes of the picture's rows up to its width, the part a block carries.
bool sameRows(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.format() != b.format()) return false;
    // Rounds the row's bits up to whole bytes: 10 mono pixels give (10 + 7) / 8 = 2 of the 4 bytes
    // in the row. The padding behind them is left out of the comparison.
    const int used = (a.width() * a.depth() + 7) / 8;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(used)) != 0) return false;
    return true;
}

// Three bytes are offered to a four-byte integer. The destination must keep its 77 and not take a
// partial value, while the count still tells how many bytes there were.
TEST(ReadRecord, ShortReadKeepsDestinationAndReportsCount) {
    const std::uint8_t bytes[] = {1, 2, 3};
    ByteCursor in(bytes, sizeof bytes);
    std::int32_t value = 77;
    std::size_t got = 99;
    EXPECT_FALSE(readRecord(in, value, 0, &got));
    EXPECT_EQ(value, 77);
    EXPECT_EQ(got, 3u);
    EXPECT_TRUE(in.failed());
}

// The byte written after the integer shows that the first read moved on by exactly four; had it
// moved further or less, 9 would not come back.
TEST(ReadRecord, CountZeroMeansTheTypesSize) {
    ByteWriter w;
    w.i32(-5);
    w.u8(9);
    ByteCursor in(w.bytes().data(), w.size());
    std::int32_t value = 0;
    std::size_t got = 0;
    ASSERT_TRUE(readRecord(in, value, 0, &got));
    EXPECT_EQ(value, -5);
    EXPECT_EQ(got, 4u);
    std::uint8_t b = 0;
    ASSERT_TRUE(readRecord(in, b));
    EXPECT_EQ(b, 9);
}

// Skipping 100 of 4 bytes succeeds, so a caller cannot use the result to learn that the stream has
// run out. The failure appears at the next read, and from then on skipping reports it too.
TEST(SkipBytes, PastTheEndIsNotAFailureButTheNextReadIs) {
    const std::uint8_t bytes[4] = {};
    ByteCursor in(bytes, sizeof bytes);
    EXPECT_TRUE(skipBytes(in, 100));
    std::uint8_t b;
    EXPECT_FALSE(in.u8(b));
    EXPECT_FALSE(skipBytes(in, 1));  // the stream has now reported a failure
}

TEST(WriteRecord, AppendsAndReportsCount) {
    ByteWriter w;
    std::uint16_t v = 0x1234;
    std::size_t written = 0;
    EXPECT_TRUE(writeRecord(w, v, 0, &written));
    EXPECT_EQ(written, 2u);
    ASSERT_EQ(w.size(), 2u);
    // The low byte of 0x1234 comes first, which fixes the byte order of the stream as
    // little-endian.
    EXPECT_EQ(w.bytes()[0], 0x34);
}

struct FormatCase {
    QImage::Format format;
    int width, height;
};

// Exists only to give the round-trip test its parameter; the formats and sizes are in the
// instantiation below the test.
class ImageBlockRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageBlockRoundTrip, ReadsBackWhatWasWritten) {
    const FormatCase c = GetParam();
    const QImage source = sampleImage(c.width, c.height, c.format);
    ByteWriter w;
    writeImageBlock(w, source);
    w.u32(0xCAFEF00D);  // the block must end exactly where the next field begins
    ByteCursor in(w.bytes().data(), w.size());
    const QImage read = readImageBlock(in, Limits{});
    ASSERT_FALSE(read.isNull());
    EXPECT_TRUE(sameRows(read, source));
    std::uint32_t sentinel = 0;
    ASSERT_TRUE(in.u32(sentinel));
    EXPECT_EQ(sentinel, 0xCAFEF00Du);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageBlockRoundTrip,
    ::testing::Values(FormatCase{QImage::Format_Mono, 10, 3}, FormatCase{QImage::Format_Indexed8, 5, 4},
                      FormatCase{QImage::Format_RGB32, 7, 5}, FormatCase{QImage::Format_ARGB32, 9, 6},
                      FormatCase{QImage::Format_ARGB32_Premultiplied, 3, 2}, FormatCase{QImage::Format_RGB16, 5, 3},
                      FormatCase{QImage::Format_RGB888, 5, 2}));

// Reads the header field by field to pin down the layout: width, height, format, row length, then
// for each row a size and a compressed stream. Ten mono pixels need 2 bytes, but QImage aligns
// rows to 32 bits, so the stored row length is 4.
TEST(ImageBlock, MonoWidthTenHasRowLengthFour) {
    ByteWriter w;
    writeImageBlock(w, sampleImage(10, 2, QImage::Format_Mono));
    ByteCursor in(w.bytes().data(), w.size());
    std::int32_t width, height, format;
    std::uint32_t rowLength;
    in.i32(width);
    in.i32(height);
    in.i32(format);
    in.u32(rowLength);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(rowLength, 4u);
    std::uint32_t n;
    ASSERT_TRUE(in.u32(n));
    std::vector<std::uint8_t> row;
    // Only the first of the two rows is expanded. Its 4 bytes show that the padding is stored
    // along with the pixels.
    ASSERT_EQ(inflateQt(in.current(), n, row, 1024), InflateError::None);
    EXPECT_EQ(row.size(), 4u);
}

// Hand-made blocks that must give a null picture; `consumed` is where the
// stream must stand afterwards (-1: at its end).
struct BadBlock {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // The table also uses -2, for the end of the block itself. No case names an offset as a plain
    // number.
    long consumed;
};

// Puts a block together without checking that its parts agree, so that each case can contradict
// itself in one place. Every payload is preceded by its size, whatever the header claims.
std::vector<std::uint8_t> block(std::int32_t w, std::int32_t h, std::int32_t format,
                                const std::vector<std::vector<std::uint8_t>>& payloads, std::uint32_t rowLength = 0) {
    ByteWriter out;
    out.i32(w);
    out.i32(h);
    out.i32(format);
    // Format 5 is QImage::Format_ARGB32. Its pixels are one stream for the whole picture, so no
    // row length is stored; other formats have one stream per row.
    if (format != 5) out.u32(rowLength);
    for (const auto& p : payloads) {
        out.u32(std::uint32_t(p.size()));
        out.append(p.data(), p.size());
    }
    return out.bytes();
}

std::vector<std::uint8_t> packed(std::size_t n, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> raw(n, fill);
    return deflateQt(raw.data(), raw.size());
}

TEST(ImageBlock, FailuresGiveNullPictures) {
    auto damaged = packed(4);
    damaged[damaged.size() - 2] ^= 0xFF;  // breaks the checksum
    auto truncated = packed(64);
    truncated.resize(truncated.size() - 3);
    // Sizes here are chosen against what the header asks for. A 2 x 2 ARGB picture takes 16 bytes,
    // so 15 is one short; a mono row of 10 pixels takes 4, so a stream of 3 is too short and a
    // stated row length of 8 too wide.
    const std::vector<BadBlock> cases = {
        {"argb with zero area", block(0, 5, 5, {packed(0)}), -2},
        {"argb expands short", block(2, 2, 5, {packed(15)}), -2},
        {"argb truncated stream", block(4, 4, 5, {truncated}), -2},
        {"argb size beyond limits", block(1 << 20, 1 << 20, 5, {packed(4)}), -2},
        {"argb negative size", block(-3, 2, 5, {packed(4)}), -2},
        {"row shorter than row length", block(10, 1, 1, {packed(3)}, 4), -2},
        {"row length wider than picture", block(10, 1, 1, {packed(8)}, 8), -2},
        {"damaged row", block(10, 2, 1, {damaged, packed(4)}, 4), -2},
        {"height zero", block(10, 0, 1, {}, 4), -2},
        {"unknown format", block(4, 1, 77, {packed(4)}, 4), -2},
        {"picture too large to create", block((1 << 17) + 1, 2, 3, {packed(4), packed(4)}, 4), -2},
        {"ends inside the size", {1, 0, 0, 0, 2}, -1},
        {"ends inside a row",
         [] {
             // The first row is whole. The single byte after it is a quarter of the second row's
             // size word, so the stream runs out there.
             auto b = block(10, 2, 1, {packed(4)}, 4);
             b.push_back(9);
             return b;
         }(),
         -1},
    };
    for (const BadBlock& c : cases) {
        std::vector<std::uint8_t> bytes = c.bytes;
        const std::size_t blockSize = bytes.size();
        ByteCursor in(bytes.data(), bytes.size());
        EXPECT_TRUE(readImageBlock(in, Limits{}).isNull()) << c.name;
        if (c.consumed == -2) {
            EXPECT_EQ(in.offset(), blockSize) << c.name << ": the whole block is passed over";
        } else {
            EXPECT_TRUE(in.atEnd()) << c.name;
        }
    }
}

// Not the same as the refused case with row length 8. There the header claims rows wider than the
// picture's; here the header's 4 is right and only the stream yields more, 12 bytes.
TEST(ImageBlock, LongerStreamThanTheRowIsAccepted) {
    // A writer whose rows expand past the row length: the extra bytes are
    // dropped, the picture stands.
    auto bytes = block(8, 1, 1, {packed(12, 0xF0)}, 4);
    ByteCursor in(bytes.data(), bytes.size());
    QImage image = readImageBlock(in, Limits{});
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.constScanLine(0)[0], 0xF0);
}

// The two blocks cover both layouts, one stream per row and one for the whole picture. Every cut
// falls before the end of the second block, so that one is always null; the first may well be
// complete, and so it is not checked.
TEST(ImageBlock, TruncatedAnywhereGivesNullWithoutFault) {
    ByteWriter w;
    writeImageBlock(w, sampleImage(6, 5, QImage::Format_RGB32));
    writeImageBlock(w, sampleImage(6, 5, QImage::Format_ARGB32));
    const auto& full = w.bytes();
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        ByteCursor in(full.data(), cut);
        QImage first = readImageBlock(in, Limits{});
        QImage second = readImageBlock(in, Limits{});
        EXPECT_TRUE(second.isNull()) << "cut at " << cut;
    }
}

// A stored row length below the picture's is accepted, unlike one above it. Here 8 of 16 bytes are
// stored, so bytes 0 to 7 read 0x11 and bytes 8 to 15 must read 0.
TEST(ImageBlock, NarrowerStoredRowsLeaveTheRestOfEachRowClear) {
    // 32-bit rows of width 4 are 16 bytes; a block that stores 8 of them
    // fills the front and the rest must not keep the allocator's leftovers.
    auto bytes = block(4, 3, 4, {packed(8), packed(8), packed(8)}, 8);
    { std::vector<std::uint8_t> dirty(3 * 16, 0xAB); }  // hand the allocator a dirty chunk
    ByteCursor in(bytes.data(), bytes.size());
    QImage image = readImageBlock(in, Limits{});
    ASSERT_FALSE(image.isNull());
    // The loop below reads 16 bytes from each row, so it depends on this width.
    ASSERT_EQ(image.bytesPerLine(), 16);
    for (int y = 0; y < 3; ++y) {
        const std::uint8_t* row = image.constScanLine(y);
        for (int x = 0; x < 16; ++x) EXPECT_EQ(row[x], x < 8 ? 0x11 : 0) << "row " << y << " byte " << x;
    }
}

// zlib alone, as the reference for a compressed buffer: the stream must end
// properly (checksum included) and give at least `expected` bytes, of which
// the first `expected` are the result; the size word is not consulted.
bool zlibReference(const std::vector<std::uint8_t>& buffer, std::size_t expected, std::vector<std::uint8_t>& out) {
    // The first four bytes are the size word, so a buffer of four or fewer has no stream to
    // decode.
    if (buffer.size() <= 4) return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    std::vector<std::uint8_t> all(expected + 65536);
    zs.next_in = const_cast<Bytef*>(buffer.data() + 4);
    zs.avail_in = uInt(buffer.size() - 4);
    std::size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        // zlib needs free output space to make progress. With the buffer exactly full it would
        // report an error that says nothing about the stream, so the buffer grows first.
        if (produced == all.size()) all.resize(all.size() * 2);
        zs.next_out = all.data() + produced;
        zs.avail_out = uInt(all.size() - produced);
        rc = ::inflate(&zs, Z_NO_FLUSH);
        produced = all.size() - zs.avail_out;
        // Leaves on the proper end of the stream and on an error alike. Input that is cut short
        // ends here too, because zlib reports a buffer error once it can get no further.
        if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced < expected) return false;
    out.assign(all.begin(), all.begin() + std::ptrdiff_t(expected));
    return true;
}

// Damaged and odd streams must come out as zlib alone makes them, whichever
// decoder settles them: truncated anywhere, trailing bytes, a size word
// larger, smaller or zero, a stream longer or shorter than the picture,
// flipped bits anywhere (header, data, checksum), a wrong checksum.
TEST(ImageBlock, EveryDamagedStreamEndsAsZlibAloneEndsIt) {
    // 37 x 23 pixels of 4 bytes are 3404 bytes. Rows of 32-bit pixels have no padding, so the
    // picture is one unbroken run that can be compressed and compared in a single piece.
    const QImage picture = sampleImage(37, 23, QImage::Format_ARGB32);
    const std::size_t bytes = std::size_t(picture.sizeInBytes());
    const std::vector<std::uint8_t> good = deflateQt(picture.constBits(), bytes);
    const std::vector<std::uint8_t> longer = [&] {
        std::vector<std::uint8_t> raw(picture.constBits(), picture.constBits() + bytes);
        // A hundred bytes of 7 follow the picture's own. The stream is valid, and its first 3404
        // bytes are still the picture.
        raw.resize(bytes + 100, 7);
        return deflateQt(raw.data(), raw.size());
    }();
    // One byte less than the picture needs, in a stream that is otherwise sound, so only the
    // length can be the ground for refusing it.
    const std::vector<std::uint8_t> shorter = deflateQt(picture.constBits(), bytes - 1);
    using Damage = std::function<std::vector<std::uint8_t>()>;
    std::vector<std::pair<std::string, Damage>> cases = {
        {"whole", [&] { return good; }},
        {"trailing bytes",
         [&] {
             auto b = good;
             b.insert(b.end(), {1, 2, 3, 4, 5});
             return b;
         }},
        {"size word larger",
         [&] {
             auto b = good;
             b[0] = 0x7F;
             return b;
         }},
        {"size word zero",
         [&] {
             auto b = good;
             b[0] = b[1] = b[2] = b[3] = 0;
             return b;
         }},
        {"longer stream", [&] { return longer; }},
        {"shorter stream", [&] { return shorter; }},
        {"checksum wrong",
         [&] {
             auto b = good;
             b.back() ^= 0x01;
             return b;
         }},
        {"checksum cut",
         [&] {
             auto b = good;
             b.resize(b.size() - 2);
             return b;
         }},
        {"only the size word", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 4); }},
    };
    for (std::size_t cut : {5u, 6u, 20u, 100u}) {
        if (cut < good.size())
            cases.push_back({"cut at " + std::to_string(cut), [&, cut] {
                                 // The cut is captured by value because the function runs after
                                 // this loop has ended; a reference would be dangling by then. The
                                 // same holds for i and bit below.
                                 return std::vector<std::uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(cut));
                             }});
    }
    // Starts behind the size word, at the first byte of the zlib header, and then takes every 37th
    // byte: 4, 41, 78 and so on through the stream.
    for (std::size_t i = 4; i < good.size(); i += 37) {
        for (int bit : {0, 5}) {
            cases.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(i), [&, i, bit] {
                                 auto b = good;
                                 b[i] ^= std::uint8_t(1 << bit);
                                 return b;
                             }});
        }
    }
    int accepted = 0, refused = 0;
    for (const auto& [name, damage] : cases) {
        const std::vector<std::uint8_t> buffer = damage();
        ByteWriter w;
        // Written by hand because the damaged buffer has to go in as it is. There is no row
        // length, as the format is ARGB32.
        w.i32(picture.width());
        w.i32(picture.height());
        w.i32(QImage::Format_ARGB32);
        w.u32(std::uint32_t(buffer.size()));
        w.append(buffer.data(), buffer.size());
        ByteCursor in(w.bytes().data(), w.size());
        const QImage got = readImageBlock(in, Limits{});
        // Holds for refused buffers as well: the stored size, not the outcome of decoding, decides
        // where the next field begins.
        EXPECT_EQ(in.offset(), w.size()) << name;
        std::vector<std::uint8_t> expected;
        if (zlibReference(buffer, bytes, expected)) {
            ++accepted;
            ASSERT_FALSE(got.isNull()) << name;
            EXPECT_EQ(std::memcmp(got.constBits(), expected.data(), bytes), 0) << name;
        } else {
            ++refused;
            EXPECT_TRUE(got.isNull()) << name;
        }
    }
    // Shows that both branches were really taken. zlib accepts the whole stream, the trailing
    // bytes, both altered size words and the longer stream, five in all. The cases outside the bit
    // flips give at most eight refusals, so some flips must be refused too.
    EXPECT_GT(accepted, 3);
    EXPECT_GT(refused, 10);
}

// The same for the rows of a mask: one damaged row nulls the picture, rows
// longer than the row length are accepted, as zlib alone decides.
TEST(ImageBlock, DamagedRowsEndAsZlibAloneEndsThem) {
    const QImage mask = sampleImage(70, 9, QImage::Format_Mono);
    const std::uint32_t rowLength = std::uint32_t(mask.bytesPerLine());
    // Row -1 does not exist, so the first round damages nothing and its pictures must all be
    // accepted.
    for (int damagedRow = -1; damagedRow < mask.height(); ++damagedRow) {
        for (int kind = 0; kind < 4; ++kind) {
            ByteWriter w;
            w.i32(mask.width());
            w.i32(mask.height());
            w.i32(QImage::Format_Mono);
            w.u32(rowLength);
            bool allGood = true;
            for (int y = 0; y < mask.height(); ++y) {
                std::vector<std::uint8_t> row(mask.constScanLine(y), mask.constScanLine(y) + rowLength);
                // Lengthened before compression, so the stream itself is valid and just expands to
                // more than a row. The other three kinds damage the stream after compression.
                if (y == damagedRow && kind == 3) row.resize(row.size() + 3, 0xAB);  // longer row
                std::vector<std::uint8_t> packed = deflateQt(row.data(), row.size());
                // The middle of the stream behind the four-byte size word: with 30 bytes, 30 / 2 +
                // 2 = 17, which is 4 plus half of the remaining 26. Inside this loop the vector's
                // name hides the helper function packed.
                if (y == damagedRow && kind == 0) packed[packed.size() / 2 + 2] ^= 0x40;
                if (y == damagedRow && kind == 1) packed.resize(packed.size() - 1);
                if (y == damagedRow && kind == 2) packed.back() ^= 1;
                std::vector<std::uint8_t> out;
                allGood = zlibReference(packed, rowLength, out) && allGood;
                w.u32(std::uint32_t(packed.size()));
                w.append(packed.data(), packed.size());
            }
            ByteCursor in(w.bytes().data(), w.size());
            const QImage got = readImageBlock(in, Limits{});
            EXPECT_EQ(in.offset(), w.size());
            // One refused row is enough to lose the whole picture, and no other reason for losing
            // it is accepted.
            EXPECT_EQ(got.isNull(), !allGood) << damagedRow << " " << kind;
            if (!got.isNull()) {
                EXPECT_TRUE(sameRows(got, mask) || kind == 3) << damagedRow;
            }
        }
    }
}

// Scanning a block and decoding it later is reading it: same cursor
// movement and the same picture, for whole, empty and damaged blocks.
TEST(ImageBlock, ScanThenDecodeIsRead) {
    std::vector<ByteWriter> blocks(5);
    writeImageBlock(blocks[0], sampleImage(33, 7, QImage::Format_ARGB32));
    writeImageBlock(blocks[1], sampleImage(33, 7, QImage::Format_Mono));
    writeImageBlock(blocks[2], QImage());
    writeImageBlock(blocks[3], sampleImage(9, 4, QImage::Format_Indexed8));
    blocks[4] = blocks[1];
    // The last four bytes are the checksum of the last row, so this flip leaves the block's sizes
    // and layout intact and is found only by decoding.
    blocks[4].bytes()[blocks[4].size() - 3] ^= 0x10;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t cut : {std::size_t(0), std::size_t(3), std::size_t(40)}) {
            std::vector<std::uint8_t> bytes = blocks[i].bytes();
            // Keeps the subtraction below from wrapping and leaves at least one byte to read.
            if (cut >= bytes.size()) continue;
            bytes.resize(bytes.size() - cut);
            ByteCursor a(bytes.data(), bytes.size()), b(bytes.data(), bytes.size());
            const QImage read = readImageBlock(a, Limits{});
            const ImageBlockPlan plan = scanImageBlock(b, Limits{});
            EXPECT_EQ(a.offset(), b.offset()) << i << " " << cut;
            EXPECT_EQ(a.failed(), b.failed()) << i << " " << cut;
            // The block starts at offset 0, so its length and the cursor's position after the scan
            // are the same number.
            EXPECT_EQ(plan.length, b.offset()) << i;
            const QImage decoded = decodeImageBlock(plan);
            EXPECT_EQ(read, decoded) << i << " " << cut;
            // Only a picture that decodes has a size to compare with the plan's; for a null one
            // the plan's figure stands on both sides.
            EXPECT_EQ(plan.bytes(), std::uint64_t(decoded.isNull() ? plan.bytes() : decoded.sizeInBytes())) << i;
            // Holds in one direction only. A block whose header is in order can get another kind
            // of plan and still decode to a null picture when its stream is damaged.
            if (plan.kind == ImageBlockPlan::Kind::Null) {
                EXPECT_TRUE(decoded.isNull()) << i;
            }
        }
    }
}

}  // namespace
}  // namespace loom
