/*
 * Checks the bitmap class and the memory buffer for device-independent bitmaps without any picture
 * files: row sizes, refusals, palettes, conversion to QImage, row access, and drawing with
 * clipping. Most tests create a small bitmap, put known bytes into it and compare the result with
 * values worked out by hand. Rows are padded to four bytes, which explains the extra zeros in the
 * test data. Pixel rows can be read only between beginRowAccess and endRowAccess, and these calls
 * nest.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "imaging/dib_buffer.h"
#include "imaging/lt_bitmap.h"

using loom::DibBuffer;
using loom::LtBitmap;

// The default limits, passed as every caller passes its own.
const loom::Limits kLimits;
using loom::tagRGBQUAD;

// A row is rounded up to a multiple of 4 bytes: 301 pixels of 24 bits take 903 bytes and get 904,
// and 33 pixels of 1 bit take 5 bytes and get 8. Bitmap and buffer must agree on this.
TEST(LtBitmap, RowSizes) {
    struct Case {
        int width, bits, rowSize;
    };
    for (const Case c : {Case{300, 24, 900}, Case{301, 24, 904}, Case{5, 8, 8}, Case{10, 1, 4}, Case{33, 1, 8},
                         Case{3, 4, 4}, Case{3, 16, 8}, Case{1, 32, 4}}) {
        LtBitmap b(kLimits);
        ASSERT_TRUE(b.create(c.width, 2, c.bits)) << c.width << "x" << c.bits;
        EXPECT_EQ(b.rowSize(), c.rowSize) << c.width << "x" << c.bits;
        EXPECT_EQ(b.bitsPerPixel(), c.bits);
        EXPECT_EQ(b.width(), c.width);
        EXPECT_EQ(b.height(), 2);
        DibBuffer dib;
        ASSERT_TRUE(dib.allocate(c.width, 2, std::uint16_t(c.bits), kLimits));
        EXPECT_EQ(dib.rowSize(), c.rowSize);
    }
}

// A refused create leaves the bitmap without memory and with depth 0, and the report names the
// cause.
TEST(LtBitmap, CreateRefusals) {
    LtBitmap b(kLimits);
    const struct {
        int w, h, bits;
        const char* reason;
    } cases[] = {
        {0, 5, 8, "picture size 0 \u00d7 5 has no pixels"},
        {5, -1, 8, "picture size 5 \u00d7 -1 has no pixels"},
        {5, 5, 7, "unsupported depth of 7 bits per pixel"},
        {1 << 30, 1 << 30, 24, "1073741824 \u00d7 1073741824 exceeds the largest side 131072"},
        {5, 5, 0, "unsupported depth of 0 bits per pixel"},
    };
    for (const auto& c : cases) {
        loom::ReadReport report;
        EXPECT_FALSE(b.create(c.w, c.h, c.bits, nullptr, &report)) << c.w << " " << c.h << " " << c.bits;
        EXPECT_EQ(report.message(), c.reason);
        EXPECT_FALSE(b.isAllocated());
        EXPECT_EQ(b.bitsPerPixel(), 0);
        EXPECT_TRUE(b.toQImage().isNull());  // never allocated: no image
    }
    loom::Limits small;
    // The limit itself is allowed: 10 by 10 is exactly 100 pixels and passes, while 10 by 11 is
    // refused.
    small.maxPixels = 100;
    LtBitmap limited(loom::defaultToolkit(), small);
    EXPECT_TRUE(limited.create(10, 10, 24));
    loom::ReadReport report;
    EXPECT_FALSE(limited.create(10, 11, 24, nullptr, &report));
    EXPECT_EQ(report.message(), "10 \u00d7 11 exceeds [Limits] MaxPixels 100");
}

TEST(LtBitmap, PaletteEntriesChangeARangeAndNeedAnAllocatedBitmap) {
    std::array<tagRGBQUAD, 256> pal{};
    // The members are in the order blue, green, red, reserved, so {10, 20, 30, 0} has red 30.
    pal[5] = {1, 1, 1, 0};
    LtBitmap b{kLimits};
    ASSERT_TRUE(b.create(2, 1, 8, pal.data()));
    const tagRGBQUAD two[] = {{10, 20, 30, 0}, {40, 50, 60, 0}};
    b.setPaletteEntries(6, 2, two);
    std::array<tagRGBQUAD, 4> got{};
    // Reads entries 5 to 8, one before and one after the two that were changed.
    b.getPaletteEntries(5, 4, got.data());
    EXPECT_EQ(got[0].rgbBlue, 1);  // entries outside the range keep their colour
    EXPECT_EQ(got[1].rgbRed, 30);
    EXPECT_EQ(got[2].rgbGreen, 50);
    EXPECT_EQ(got[3].rgbBlue, 0);
    // Two pixels with the indexes 6 and 7, then two bytes of padding.
    const std::uint8_t row[] = {6, 7, 0, 0};
    b.putRows(row, sizeof row, 4, false);
    const QImage img = b.toQImage();
    EXPECT_EQ(img.pixel(0, 0), qRgb(30, 20, 10));
    EXPECT_EQ(img.pixel(1, 0), qRgb(60, 50, 40));

    // Without pixel memory neither call touches anything.
    LtBitmap none{kLimits};
    // No crash and no change is the expected result; keep starts with marked values so that a
    // write would show.
    none.setPaletteEntries(0, 2, two);
    std::array<tagRGBQUAD, 2> keep{};
    keep[0] = {9, 9, 9, 9};
    none.getPaletteEntries(0, 2, keep.data());
    EXPECT_EQ(keep[0].rgbRed, 9);
    EXPECT_EQ(keep[1].rgbRed, 0);
}

TEST(LtBitmap, ToQImageColours) {
    std::array<tagRGBQUAD, 256> pal{};
    pal[7] = {1, 2, 3, 0};
    pal[200] = {10, 20, 30, 0};
    LtBitmap b(kLimits);
    ASSERT_TRUE(b.create(3, 2, 8, pal.data()));
    const std::uint8_t rows[] = {7, 200, 7, 0, /**/ 200, 7, 0, 0};
    b.putRows(rows, sizeof rows, 4, false);
    QImage img = b.toQImage();
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.format(), QImage::Format_ARGB32);
    EXPECT_EQ(img.pixel(0, 0), qRgb(3, 2, 1));
    EXPECT_EQ(img.pixel(1, 0), qRgb(30, 20, 10));
    EXPECT_EQ(img.pixel(0, 1), qRgb(30, 20, 10));
    EXPECT_EQ(img.pixel(2, 1), qRgb(0, 0, 0));
    // The conversion must close the row access it may have used, or the row buffer would stay
    // behind.
    EXPECT_EQ(b.accessDepth(), 0);
    EXPECT_FALSE(b.hasRowBuffer());

    LtBitmap rgb(kLimits);
    ASSERT_TRUE(rgb.create(2, 2, 24));
    // With the bottom row first, the bytes 1 to 6 belong to row 1 and 7 to 12 to row 0.
    const std::uint8_t px[] = {1, 2, 3, 4, 5, 6, 0, 0, /**/ 7, 8, 9, 10, 11, 12, 0, 0};
    rgb.putRows(px, sizeof px, 8, true);  // bottom row first
    img = rgb.toQImage();
    EXPECT_EQ(img.format(), QImage::Format_ARGB32);
    EXPECT_EQ(img.pixel(0, 1), qRgb(3, 2, 1));
    EXPECT_EQ(img.pixel(1, 1), qRgb(6, 5, 4));
    EXPECT_EQ(img.pixel(0, 0), qRgb(9, 8, 7));
    EXPECT_EQ(img.pixel(1, 0), qRgb(12, 11, 10));

    // A 1-bit bitmap keeps its bits and takes its two palette colours.
    LtBitmap mono(kLimits);
    ASSERT_TRUE(mono.create(10, 2, 1));
    // Ten pixels use the first byte and the top two bits of the second, so the checks mask that
    // byte with 0xC0. Without a given palette, bit 1 is white and bit 0 black.
    const std::uint8_t bits[] = {0xA5, 0xC0, 0, 0, /**/ 0x00, 0x40, 0, 0};
    mono.putRows(bits, sizeof bits, 4, false);
    img = mono.toQImage();
    ASSERT_EQ(img.format(), QImage::Format_Mono);
    EXPECT_EQ(img.constScanLine(0)[0], 0xA5);
    EXPECT_EQ(img.constScanLine(0)[1] & 0xC0, 0xC0);
    EXPECT_EQ(img.constScanLine(1)[1] & 0xC0, 0x40);
    EXPECT_EQ(img.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(1, 0), qRgb(0, 0, 0));

    // 16- and 32-bit rows are read at their own pixel size.
    LtBitmap deep(kLimits);
    ASSERT_TRUE(deep.create(2, 1, 16));
    // The words are little-endian: 0x7C00 has the five red bits set and 0x03E0 the five green
    // ones. A full 31 must become 255.
    const std::uint8_t w16[] = {0x00, 0x7C, 0xE0, 0x03};  // red, green in 5-5-5
    deep.putRows(w16, sizeof w16, 4, false);
    img = deep.toQImage();
    EXPECT_EQ(img.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(img.pixel(1, 0), qRgb(0, 255, 0));
    ASSERT_TRUE(deep.create(1, 1, 32));
    // The fourth byte does not become the alpha value: the pixel is expected to be opaque.
    const std::uint8_t w32[] = {1, 2, 3, 4};
    deep.putRows(w32, sizeof w32, 4, false);
    EXPECT_EQ(deep.toQImage().pixel(0, 0), qRgb(3, 2, 1));
}

// The row buffer lives until the outermost access is closed, so an inner user cannot take it away
// from an outer one.
TEST(LtBitmap, NestedRowAccess) {
    LtBitmap b(kLimits);
    EXPECT_FALSE(b.beginRowAccess());
    ASSERT_TRUE(b.create(4, 3, 8));
    EXPECT_EQ(b.readRow(0), nullptr);  // access not open
    ASSERT_TRUE(b.beginRowAccess());
    ASSERT_TRUE(b.beginRowAccess());
    EXPECT_EQ(b.accessDepth(), 2);
    std::uint8_t* row = b.readRow(1);
    ASSERT_NE(row, nullptr);
    row[0] = 9;
    row[3] = 8;
    // Stores the changed row in the bitmap; the 9 is read back after the access has been closed
    // and reopened.
    b.writeRow(1);
    // The height is 3, so row 3 is the first one outside.
    EXPECT_EQ(b.readRow(3), nullptr);
    b.endRowAccess();
    EXPECT_TRUE(b.hasRowBuffer());
    EXPECT_EQ(b.readRow(1)[3], 8);
    b.endRowAccess();
    EXPECT_FALSE(b.hasRowBuffer());
    b.endRowAccess();  // not below zero
    EXPECT_EQ(b.accessDepth(), 0);
    ASSERT_TRUE(b.beginRowAccess());
    EXPECT_EQ(b.readRow(1)[0], 9);
    b.release();  // release closes an open access
    EXPECT_FALSE(b.hasRowBuffer());
    EXPECT_EQ(b.width(), 0);
}

// Drawing outside the target counts as success and changes nothing there; different depths are a
// failure.
TEST(LtBitmap, DrawAndFillClip) {
    LtBitmap dst(kLimits), src(kLimits);
    ASSERT_TRUE(dst.create(5, 4, 8));
    ASSERT_TRUE(src.create(3, 3, 8));
    src.fillRect(0, 0, 3, 3, 6);
    EXPECT_TRUE(dst.drawBitmap(3, 2, src));    // clipped at right and bottom
    EXPECT_TRUE(dst.drawBitmap(-2, -2, src));  // clipped at left and top
    EXPECT_TRUE(dst.drawBitmap(1 << 30, 0, src));
    dst.fillRect(1, 0, 3, 1, 4);
    // Right and bottom edges are exclusive: x from -100 to 1 leaves just column 0, and y from 3
    // leaves just the last row.
    dst.fillRect(-100, 3, 1, 1 << 30, 2);
    dst.fillRect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, 1);  // empty
    // The top row has a 6 from the copy at -2, -2, then two 4s from the fill of columns 1 and 2.
    // The 6s at the lower right come from the copy at 3, 2.
    const char* expected[] = {"64400", "00000", "00066", "20066"};
    ASSERT_TRUE(dst.beginRowAccess());
    for (int y = 0; y < 4; ++y) {
        const std::uint8_t* r = dst.readRow(y);
        std::string s;
        for (int x = 0; x < 5; ++x) s += char('0' + r[x]);
        EXPECT_EQ(s, expected[y]) << y;
    }
    dst.endRowAccess();

    LtBitmap other(kLimits);
    ASSERT_TRUE(other.create(2, 2, 24));
    EXPECT_FALSE(dst.drawBitmap(0, 0, other));      // depths differ
    // Red is in the lowest byte of such a value, so 0x00030201 is red 1, green 2, blue 3.
    other.fillRect(QRect(0, 0, 1, 2), 0x00030201);  // a Windows colour value
    EXPECT_EQ(other.toQImage().pixel(0, 1), qRgb(1, 2, 3));
    EXPECT_EQ(other.toQImage().pixel(1, 1), qRgb(0, 0, 0));
    LtBitmap empty(kLimits);
    EXPECT_TRUE(empty.drawBitmap(0, 0, src));

    LtBitmap m1(kLimits), m2(kLimits);
    ASSERT_TRUE(m1.create(12, 1, 1));
    ASSERT_TRUE(m2.create(3, 1, 1));
    // Three set bits drawn at x = 7 cross a byte border: pixel 7 is the lowest bit of byte 0, and
    // pixels 8 and 9 are the top two bits of byte 1.
    m2.fillRect(0, 0, 3, 1, 1);
    m1.drawBitmap(7, 0, m2);
    ASSERT_TRUE(m1.beginRowAccess());
    const std::uint8_t* r = m1.readRow(0);
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(r[1], 0xC0);
    m1.endRowAccess();
}

TEST(DibBuffer, AllocateLockRelease) {
    DibBuffer d;
    EXPECT_EQ(d.lock(), nullptr);
    ASSERT_TRUE(d.allocate(10, 3, 1, kLimits));
    EXPECT_EQ(d.rowSize(), 4);
    ASSERT_TRUE(d.allocate(10, 3, 24, kLimits));
    EXPECT_EQ(d.rowSize(), 32);
    // 10 pixels of 24 bits take 30 bytes, padded to 32, and three rows make 96.
    EXPECT_EQ(d.byteSize(), 96u);
    {
        // The buffer's mutex is held from before lock until after unlock.
        std::lock_guard<std::mutex> guard(d.mutex());
        std::uint8_t* p = d.lock();
        ASSERT_NE(p, nullptr);
        for (std::size_t i = 0; i < d.byteSize(); ++i) EXPECT_EQ(p[i], 0);
        d.unlock();
    }
    // A failed allocation also gives up the memory held before.
    EXPECT_FALSE(d.allocate(0, 3, 24, kLimits));
    EXPECT_FALSE(d.hasMemory());
    EXPECT_FALSE(d.allocate(1 << 30, 1 << 30, 32, kLimits));
    ASSERT_TRUE(d.allocate(1, 1, 8, kLimits));
    d.releaseMemory();
    EXPECT_EQ(d.lock(), nullptr);
}
