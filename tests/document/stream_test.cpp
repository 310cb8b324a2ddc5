// Record transfer and compressed image blocks.
#include "document/stream.h"

#include "core/zbuffer.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

namespace loom {
namespace {

QImage sampleImage(int w, int h, QImage::Format format) {
    QImage argb(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(argb.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = qRgba(x * 7 + y, x * 3, 255 - y * 5, (x * 11 + y * 13) & 0xFF);
    }
    if (format == QImage::Format_ARGB32) return argb;
    if (format == QImage::Format_Mono) {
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
    const int used = (a.width() * a.depth() + 7) / 8;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(used)) != 0) return false;
    return true;
}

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
    EXPECT_EQ(w.bytes()[0], 0x34);
}

struct FormatCase {
    QImage::Format format;
    int width, height;
};

class ImageBlockRoundTrip : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageBlockRoundTrip, ReadsBackWhatWasWritten) {
    const FormatCase c = GetParam();
    const QImage source = sampleImage(c.width, c.height, c.format);
    ByteWriter w;
    writeImageBlock(w, source);
    w.u32(0xCAFEF00D);  // the block must end exactly where the next field begins
    ByteCursor in(w.bytes().data(), w.size());
    const QImage read = readImageBlock(in);
    ASSERT_FALSE(read.isNull());
    EXPECT_TRUE(sameRows(read, source));
    std::uint32_t sentinel = 0;
    ASSERT_TRUE(in.u32(sentinel));
    EXPECT_EQ(sentinel, 0xCAFEF00Du);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageBlockRoundTrip,
                         ::testing::Values(FormatCase{QImage::Format_Mono, 10, 3}, FormatCase{QImage::Format_Indexed8, 5, 4},
                                           FormatCase{QImage::Format_RGB32, 7, 5}, FormatCase{QImage::Format_ARGB32, 9, 6},
                                           FormatCase{QImage::Format_ARGB32_Premultiplied, 3, 2},
                                           FormatCase{QImage::Format_RGB16, 5, 3}, FormatCase{QImage::Format_RGB888, 5, 2}));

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
    ASSERT_EQ(inflateQt(in.current(), n, row, 1024), InflateError::None);
    EXPECT_EQ(row.size(), 4u);
}

// Hand-made blocks that must give a null picture; `consumed` is where the
// stream must stand afterwards (-1: at its end).
struct BadBlock {
    const char* name;
    std::vector<std::uint8_t> bytes;
    long consumed;
};

std::vector<std::uint8_t> block(std::int32_t w, std::int32_t h, std::int32_t format,
                                const std::vector<std::vector<std::uint8_t>>& payloads, std::uint32_t rowLength = 0) {
    ByteWriter out;
    out.i32(w);
    out.i32(h);
    out.i32(format);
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
        {"ends inside a row", [] { auto b = block(10, 2, 1, {packed(4)}, 4); b.push_back(9); return b; }(), -1},
    };
    for (const BadBlock& c : cases) {
        std::vector<std::uint8_t> bytes = c.bytes;
        const std::size_t blockSize = bytes.size();
        ByteCursor in(bytes.data(), bytes.size());
        EXPECT_TRUE(readImageBlock(in).isNull()) << c.name;
        if (c.consumed == -2) {
            EXPECT_EQ(in.offset(), blockSize) << c.name << ": the whole block is passed over";
        } else {
            EXPECT_TRUE(in.atEnd()) << c.name;
        }
    }
}

TEST(ImageBlock, LongerStreamThanTheRowIsAccepted) {
    // A writer whose rows expand past the row length: the extra bytes are
    // dropped, the picture stands.
    auto bytes = block(8, 1, 1, {packed(12, 0xF0)}, 4);
    ByteCursor in(bytes.data(), bytes.size());
    QImage image = readImageBlock(in);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.constScanLine(0)[0], 0xF0);
}

TEST(ImageBlock, TruncatedAnywhereGivesNullWithoutFault) {
    ByteWriter w;
    writeImageBlock(w, sampleImage(6, 5, QImage::Format_RGB32));
    writeImageBlock(w, sampleImage(6, 5, QImage::Format_ARGB32));
    const auto& full = w.bytes();
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        ByteCursor in(full.data(), cut);
        QImage first = readImageBlock(in);
        QImage second = readImageBlock(in);
        EXPECT_TRUE(second.isNull()) << "cut at " << cut;
    }
}

TEST(ColourRecords, ReadRgbAndOtherSpecsAndWindowsValues) {
    ByteWriter w;
    writeColourRecord(w, QColor(10, 20, 30, 40));
    writeColourRecord(w, QColor::fromHsv(200, 100, 50));
    writeColourRecord(w, QColor::fromCmyk(10, 20, 30, 40));
    writeColourRecord(w, QColor());
    w.append("\x01\x02\x03\xFF", 4);
    ByteCursor in(w.bytes().data(), w.size());
    QColor c;
    ASSERT_TRUE(readColourRecord(in, c));
    EXPECT_EQ(c, QColor(10, 20, 30, 40));
    ASSERT_TRUE(readColourRecord(in, c));
    EXPECT_EQ(c.spec(), QColor::Hsv);
    EXPECT_EQ(c.rgb(), QColor::fromHsv(200, 100, 50).rgb());
    ASSERT_TRUE(readColourRecord(in, c));
    EXPECT_EQ(c.spec(), QColor::Cmyk);
    EXPECT_EQ(c.rgb(), QColor::fromCmyk(10, 20, 30, 40).rgb());
    ASSERT_TRUE(readColourRecord(in, c));
    EXPECT_FALSE(c.isValid());
    ASSERT_TRUE(readWinColour(in, c));
    EXPECT_EQ(c, QColor(1, 2, 3));  // opaque, the high byte unused
    QColor keep(Qt::red);
    EXPECT_FALSE(readWinColour(in, keep));
    EXPECT_EQ(keep, QColor(Qt::red));
}

TEST(ImageBlock, NarrowerStoredRowsLeaveTheRestOfEachRowClear) {
    // 32-bit rows of width 4 are 16 bytes; a block that stores 8 of them
    // fills the front and the rest must not keep the allocator's leftovers.
    auto bytes = block(4, 3, 4, {packed(8), packed(8), packed(8)}, 8);
    { std::vector<std::uint8_t> dirty(3 * 16, 0xAB); }  // hand the allocator a dirty chunk
    ByteCursor in(bytes.data(), bytes.size());
    QImage image = readImageBlock(in);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.bytesPerLine(), 16);
    for (int y = 0; y < 3; ++y) {
        const std::uint8_t* row = image.constScanLine(y);
        for (int x = 0; x < 16; ++x) EXPECT_EQ(row[x], x < 8 ? 0x11 : 0) << "row " << y << " byte " << x;
    }
}

TEST(ColourRecords, RgbChannelsAreTheHighBytesOfTheWords) {
    // Words that are not multiples of 257: the 8-bit channel is the high
    // byte, not the word divided by 257 and rounded.
    ByteWriter w;
    w.i32(1);
    for (std::uint16_t v : {0x80FF, 0x00FF, 0x80FF, 0x017F, 0}) w.u16(v);  // alpha, red, green, blue, pad
    w.u16(0);
    ByteCursor in(w.bytes().data(), w.size());
    QColor c;
    ASSERT_TRUE(readColourRecord(in, c));
    EXPECT_EQ(c.red(), 0x00);
    EXPECT_EQ(c.green(), 0x80);
    EXPECT_EQ(c.blue(), 0x01);
    EXPECT_EQ(c.alpha(), 0x80);
}

}  // namespace
}  // namespace loom
