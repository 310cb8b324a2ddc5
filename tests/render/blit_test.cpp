/*
 * Checks the one-bit mask operations and colour copies of the blit module by comparing them with
 * results worked out one pixel at a time. Masks come from fixed seeds; a test usually keeps the
 * untouched original, blits into a deep copy, and compares the two or a slow reference by bits
 * inside the width. Under SRCAND a 0 in the source clears the destination and a 1 keeps it, while
 * under MERGEPAINT a 0 sets it and a 1 keeps it. Much of the data is chosen so that row padding,
 * clipped edges or a wrong offset would show up in the result.
 */
#include "render/blit.h"

#include "core/mask_bits.h"
#include "core/parallel.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace loom;

namespace {

bool bit(const QImage& m, int x, int y) { return maskBit(m.constScanLine(y), x); }

void setBit(QImage& m, int x, int y, bool v) { putMaskBit(m.scanLine(y), x, v); }

// The same seed yields the same bits on each run, so a failing case can be repeated from its seed
// alone.
QImage randomMask(int w, int h, unsigned seed) {
    QImage m = makeMask(w, h, true);
    std::mt19937 rng(seed);
    // Whole rows, padding included: padding bits must never matter.
    for (int y = 0; y < h; ++y) {
        uchar* row = m.scanLine(y);
        for (int k = 0; k < m.bytesPerLine(); ++k) row[k] = uchar(rng());
    }
    return m;
}

// Bits inside the width, row by row, as '0'/'1' text: compares what carries
// meaning and prints readably on failure.
std::string bitsOf(const QImage& m) {
    std::string s;
    for (int y = 0; y < m.height(); ++y) {
        for (int x = 0; x < m.width(); ++x) s += bit(m, x, y) ? '1' : '0';
        s += '\n';
    }
    return s;
}

// The plain per-bit meaning of the offset AND.
QImage referenceAndAt(QImage d, int x0, int y0, const QImage& s) {
    // `d` arrives by value and the writes detach it, so the caller's picture stays as it was and
    // can still serve as the start of the tested blit.
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            const int dx = x0 + x, dy = y0 + y;
            // Clipping is per pixel: with d 37 wide and x0 = 32, source columns 0 to 4 land on 32
            // to 36 and the rest are dropped.
            if (dx < 0 || dy < 0 || dx >= d.width() || dy >= d.height()) continue;
            if (!bit(s, x, y)) setBit(d, dx, dy, false);
        }
    return d;
}

}  // namespace

// The one mask maker leaves no byte undefined: every bit, row padding
// included, is the fill value, for widths that end inside a byte, on a byte
// and on a word; refilling a mask that shares its pixels leaves the other
// picture as it was.
TEST(MakeMask, EveryByteIsTheFillValuePaddingIncluded) {
    for (const int width : {1, 7, 8, 9, 31, 32, 33, 70}) {
        for (const bool fill : {false, true}) {
            const QImage m = makeMask(width, 3, fill);
            ASSERT_EQ(m.format(), QImage::Format_Mono);
            ASSERT_EQ(m.colorTable(), (QVector<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)}));
            const uchar* bits = m.constBits();
            for (qsizetype k = 0; k < m.sizeInBytes(); ++k)
                ASSERT_EQ(bits[k], fill ? 0xFF : 0x00) << width << " " << fill << " byte " << k;
        }
    }
    EXPECT_TRUE(makeMask(0, 3).isNull());
    EXPECT_TRUE(makeMask(3, -1).isNull());

    const QImage kept = makeMask(13, 2, true);
    QImage shared = kept;
    // `shared` and `kept` use one pixel buffer until this write, so the fill has to detach first
    // or `kept` would turn to 0 as well.
    fillMask(shared, false);
    EXPECT_EQ(kept.constBits()[0], 0xFF);
    // A 13-wide row uses two bytes and is padded to four, so the last byte of the picture is pure
    // padding.
    EXPECT_EQ(shared.constBits()[shared.sizeInBytes() - 1], 0x00);
}

TEST(BlitImageAt, SixteenWideSourceAtZeroUsesAllColumns) {
    QImage d = makeMask(24, 2, true);
    const QImage s = makeMask(16, 2, false);
    blitImageAt(d, 0, 0, s, SRCAND);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 24; ++x) EXPECT_EQ(bit(d, x, y), x >= 16) << x << "," << y;
}

TEST(BlitImageAt, ShiftedNarrowSourceClearsOnlyItsColumns) {
    QImage d = makeMask(16, 3, true);
    const QImage s = makeMask(5, 1, false);
    // Offset 3 plus width 5 ends exactly at column 8, so the cleared run is the tail of byte 0 and
    // must not spill into byte 1.
    blitImageAt(d, 3, 1, s, SRCAND);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(bit(d, x, y), !(y == 1 && x >= 3 && x <= 7)) << x << "," << y;
}

TEST(BlitImageAt, SourcePaddingBitsClearNothing) {
    // The source's padding bits are 0 on purpose; they lie beyond its width.
    for (int x0 : {0, 8, 3}) {
        QImage d = makeMask(40, 1, true);
        QImage s = makeMask(5, 1, true);
        s.scanLine(0)[0] = 0xF8;  // 5 free columns, 3 zero padding bits
        std::memset(s.scanLine(0) + 1, 0, size_t(s.bytesPerLine() - 1));
        blitImageAt(d, x0, 0, s, SRCAND);
        EXPECT_EQ(bitsOf(d), std::string(40, '1') + "\n") << "x0=" << x0;
    }
}

TEST(BlitImageAt, AlignedAndShiftedFormsMatchPerBitReference) {
    struct Case {
        int dw, dh, sw, sh, x0, y0;
    };
    // Each x0 is a multiple of 8, because the aligned form is called directly on all of these
    // cases. At (24, 7) the 13 columns end exactly at 37, while of the five rows only rows 7 and 8
    // exist in the destination.
    const Case cases[] = {
        {37, 9, 13, 5, 0, 0},  {37, 9, 13, 5, 8, 2}, {37, 9, 13, 5, 24, 7},  // last rows and bytes clipped
        {37, 9, 13, 5, 32, 0}, {65, 4, 65, 4, 0, 0}, {65, 4, 64, 3, 8, 1},   // word-sized runs
        {33, 6, 31, 6, 16, 0}, {70, 3, 9, 3, 40, 0}, {8, 2, 16, 2, 0, 0},    // source wider than dest
        {37, 9, 13, 5, 40, 0}, {37, 9, 13, 5, 0, 9},                         // entirely outside
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        // Source and destination get different seeds; with equal bits the AND would change nothing
        // and the case would prove little.
        const QImage d0 = randomMask(c.dw, c.dh, seed++);
        const QImage s = randomMask(c.sw, c.sh, seed++);
        const std::string want = bitsOf(referenceAndAt(d0, c.x0, c.y0, s));
        // The blits work in place, so each form needs its own deep copy of the same start picture.
        QImage a = d0.copy(), b = d0.copy(), viaApi = d0.copy();
        detail::maskAndAligned(a, c.x0, c.y0, s);
        detail::maskAndShifted(b, c.x0, c.y0, s);
        blitImageAt(viaApi, c.x0, c.y0, s, SRCAND);
        const std::string where = "case " + std::to_string(c.dw) + "x" + std::to_string(c.dh) + " <- " +
                                  std::to_string(c.sw) + "x" + std::to_string(c.sh) + " at " + std::to_string(c.x0) +
                                  "," + std::to_string(c.y0);
        EXPECT_EQ(bitsOf(a), want) << where;
        EXPECT_EQ(bitsOf(b), want) << where;
        EXPECT_EQ(bitsOf(viaApi), want) << where;
    }
}

TEST(BlitImageAt, ShiftedFormMatchesReferenceAtEveryBitOffset) {
    unsigned seed = 100;
    for (int x0 = 1; x0 < 20; ++x0) {
        for (int sw : {1, 7, 9, 23}) {
            const QImage d0 = randomMask(29, 4, seed++);
            // Five source rows placed at row 1 of a four-row destination also clip the last two
            // rows.
            const QImage s = randomMask(sw, 5, seed++);
            QImage d = d0.copy();
            blitImageAt(d, x0, 1, s, SRCAND);
            EXPECT_EQ(bitsOf(d), bitsOf(referenceAndAt(d0, x0, 1, s))) << "x0=" << x0 << " sw=" << sw;
            // The shifted form leaves the bits beyond the destination's width
            // as they were (the byte-wise form may combine them).
            if (x0 % 8 == 0) continue;
            // 29 & 7 is 5, and 0xFF >> 5 is 0x07: the low three bits of byte 3, which stand for
            // columns 29 to 31 just past the width.
            const uchar keep = uchar(0xFFu >> (29 & 7));
            for (int y = 0; y < 4; ++y) EXPECT_EQ(d.constScanLine(y)[3] & keep, d0.constScanLine(y)[3] & keep);
        }
    }
}

TEST(BlitImage, MergePaintWithAllOnesChangesNothingAndAllZerosSetsEverything) {
    const QImage d0 = randomMask(45, 7, 7);
    QImage d = d0.copy();
    blitImage(d, makeMask(45, 7, true), MERGEPAINT);
    EXPECT_EQ(bitsOf(d), bitsOf(d0));
    // This runs on the result of the first call, which is still equal to d0, so the random bits
    // must all end up as 1.
    blitImage(d, makeMask(45, 7, false), MERGEPAINT);
    EXPECT_EQ(bitsOf(d), bitsOf(makeMask(45, 7, true)));
}

TEST(BlitImage, SrcAndCombinesBytesAndSkipsRowsTheSourceLacks) {
    const QImage d0 = randomMask(77, 6, 11);
    // The width of 77 ends five bits into a byte, and the source is two rows shorter, so rows 4
    // and 5 must keep d0.
    const QImage s = randomMask(77, 4, 12);
    QImage d = d0.copy();
    blitImage(d, s, SRCAND);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 77; ++x) EXPECT_EQ(bit(d, x, y), y < 4 ? (bit(d0, x, y) && bit(s, x, y)) : bit(d0, x, y));
}

TEST(BlitImage, NarrowerSourceChangesOnlyTheColumnsItHas) {
    // Its padding is garbage on purpose: it must not reach the destination.
    QImage s = makeMask(10, 3, false);
    // The fill starts at byte 1, which also holds the real columns 8 and 9. The two bits must
    // therefore be cleared after it, since 0x5A would leave column 9 at 1. Only row 1 is repaired
    // because only row 1 is checked.
    for (int y = 0; y < 3; ++y) std::memset(s.scanLine(y) + 1, 0x5A, size_t(s.bytesPerLine() - 1));
    setBit(s, 8, 1, false);
    setBit(s, 9, 1, false);
    QImage d = makeMask(200, 3, true);
    blitImage(d, s, SRCAND);
    for (int x = 0; x < 200; ++x) EXPECT_EQ(bit(d, x, 1), x >= 10) << x;
    QImage m = makeMask(200, 3, false);
    blitImage(m, s, MERGEPAINT);
    for (int x = 0; x < 200; ++x) EXPECT_EQ(bit(m, x, 1), x < 10) << x;
}

TEST(BlitImage, NullOrUnsupportedInputsLeaveTheDestination) {
    const QImage d0 = randomMask(20, 3, 3);
    QImage d = d0.copy();
    // These calls return true although they draw nothing, so the result does not tell a caller
    // whether pixels changed.
    EXPECT_TRUE(blitImage(d, QImage(), SRCAND));
    EXPECT_TRUE(blitImageAt(d, 0, 0, QImage(), SRCAND));
    // An all-zero source would set every bit under MERGEPAINT, so an accidental draw could not go
    // unnoticed.
    EXPECT_TRUE(blitImageAt(d, 0, 0, makeMask(20, 3, false), MERGEPAINT));  // no offset form of this op
    QImage colour(20, 3, QImage::Format_ARGB32);
    colour.fill(0u);
    EXPECT_TRUE(blitImage(d, colour, SRCAND));
    EXPECT_EQ(bitsOf(d), bitsOf(d0));
}

TEST(BlitImage, SrcCopyStretchesASmallerPictureOverTheWhole) {
    QImage s(2, 2, QImage::Format_ARGB32);
    const QRgb c[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(9, 9, 9)};
    s.setPixel(0, 0, c[0]);
    s.setPixel(1, 0, c[1]);
    s.setPixel(0, 1, c[2]);
    s.setPixel(1, 1, c[3]);
    QImage d(6, 4, QImage::Format_ARGB32);
    d.fill(0xFFFFFFFFu);
    blitImage(d, s, SRCCOPY);
    // Each source pixel fills a block 3 wide and 2 high, with no blending at the borders. For (4,
    // 1) the index is (1 / 2) * 2 + 4 / 3 = 1, the green pixel.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(d.pixel(x, y), c[(y / 2) * 2 + x / 3]) << x << "," << y;
}

TEST(BlitImage, SameSizedOpaqueCopyIsExact) {
    QImage s(13, 5, QImage::Format_ARGB32);
    std::mt19937 rng(5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) s.setPixel(x, y, 0xFF000000u | (rng() & 0xFFFFFFu));
    QImage d(13, 5, QImage::Format_ARGB32);
    // The destination starts fully transparent, so a pixel the copy missed differs in alpha even
    // where the source happens to be black.
    d.fill(0u);
    blitImage(d, s, SRCCOPY);
    EXPECT_EQ(d, s);
}

TEST(BlitImage, OneThreadAndManyGiveTheSameBytes) {
    const QImage d0 = randomMask(1001, 333, 21);
    const QImage s = randomMask(1001, 333, 22);
    auto run = [&](int threads) {
        setThreadCount(threads);
        QImage a = d0.copy(), b = d0.copy(), c = d0.copy();
        blitImage(a, s, SRCAND);
        blitImage(b, s, MERGEPAINT);
        blitImageAt(c, 5, 7, s, SRCAND);
        return std::vector<QImage>{a, b, c};
    };
    const auto one = run(1);
    const auto many = run(8);
    // Restored only after both runs, so that the count of 8 does not carry over into later tests.
    setThreadCount(0);
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << i;
}

TEST(CropCopy, MaskCropIsExactAtAnyOffset) {
    const QImage s = randomMask(50, 20, 31);
    // Every offset within a byte, crops that end inside and at the source's
    // last byte, and crops starting left of it (those columns keep the
    // destination).
    for (int x0 = -9; x0 <= 17; ++x0)
        for (int width : {19, 7, 33, 50 - std::max(x0, 0)}) {
            QImage d = makeMask(width, 7, true);
            // Here the offset is a position in the source, unlike blitImageAt, where it is a
            // position in the destination. With x0 = -9, column 8 has no source and stays 1, and
            // column 9 receives source column 0.
            cropCopy(d, x0, 5, s);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < width; ++x) {
                    const bool expect = x0 + x < 0 || x0 + x >= 50 ? true : bit(s, x0 + x, 5 + y);
                    ASSERT_EQ(bit(d, x, y), expect) << x0 << " " << width << ":" << x << "," << y;
                }
        }
}

TEST(CropCopy, PartsOutsideTheSourceKeepTheDestination) {
    const QImage s = makeMask(10, 10, false);
    QImage d = makeMask(8, 8, true);
    // Only source columns and rows 6 to 9 exist, so a 4 x 4 block lands at the destination's
    // origin and the rest keeps its 1 bits.
    cropCopy(d, 6, 6, s);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(bit(d, x, y), !(x < 4 && y < 4)) << x << "," << y;
}

TEST(CropCopy, ColourPicturesAreCopiedUnscaled) {
    QImage s(10, 10, QImage::Format_ARGB32);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) s.setPixel(x, y, qRgb(x * 20, y * 20, 7));
    QImage d(3, 2, QImage::Format_ARGB32);
    d.fill(0u);
    cropCopy(d, 4, 6, s);
    EXPECT_EQ(d, s.copy(4, 6, 3, 2));
}
