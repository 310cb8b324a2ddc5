#include "render/blit.h"

#include "render/writable_bits.h"
#include "core/mask_bits.h"
#include "core/parallel.h"

#include <QPainter>

#include <algorithm>
#include <cstring>
#include <new>

namespace loom {

namespace {

constexpr int kWord = sizeof(std::uint64_t);

// D &= S over n bytes, a machine word at a time.
inline void andRow(uchar* d, const uchar* s, int n) {
    int k = 0;
    for (; k + kWord <= n; k += kWord) {
        std::uint64_t a, b;
        std::memcpy(&a, d + k, kWord);
        std::memcpy(&b, s + k, kWord);
        a &= b;
        std::memcpy(d + k, &a, kWord);
    }
    for (; k < n; ++k) d[k] &= s[k];
}

// D |= ~S over n bytes.
inline void mergePaintRow(uchar* d, const uchar* s, int n) {
    int k = 0;
    for (; k + kWord <= n; k += kWord) {
        std::uint64_t a, b;
        std::memcpy(&a, d + k, kWord);
        std::memcpy(&b, s + k, kWord);
        a |= ~b;
        std::memcpy(d + k, &a, kWord);
    }
    for (; k < n; ++k) d[k] |= uchar(~s[k]);
}

// Byte k of source row `row` with the bits beyond the source width forced to
// 1, so padding never clears anything.
inline uchar sourceByte(const uchar* row, int k, int lastByte, uchar padMask) {
    return k == lastByte ? uchar(row[k] | padMask) : row[k];
}

// Rows of S that land inside D for a vertical offset y0.
struct RowSpan {
    int first = 0, last = 0;  // source rows [first, last)
};
inline RowSpan rowSpan(int y0, int srcH, int dstH) {
    RowSpan r;
    r.first = std::max(0, -y0);
    r.last = std::min(srcH, dstH - y0);
    if (r.last < r.first) r.last = r.first;
    return r;
}

}  // namespace

bool blitImage(QImage& dst, const QImage& src, std::uint32_t op) {
    if (src.isNull() || src.width() <= 0 || src.height() <= 0) return true;
    if (dst.isNull() || dst.width() <= 0 || dst.height() <= 0) return true;

    if (op == SRCCOPY) {
        QPainter p(&dst);
        // A 32-bit picture always takes a painter unless memory runs out; a
        // copy left undone would leave the old pixels in place.
        if (!p.isActive() && dst.depth() == 32) throw std::bad_alloc();
        if (!p.isActive()) return true;
        p.drawImage(QRect(0, 0, dst.width(), dst.height()), src, QRect(0, 0, src.width(), src.height()));
        return true;
    }
    if (op != SRCAND && op != MERGEPAINT) return true;
    if (!isMask(dst) || !isMask(src)) return true;

    const int rows = std::min(dst.height(), src.height());
    // A source narrower than the destination combines only as far as its
    // width reaches, and its bits past the width (padding of no defined
    // value) count as neutral: 1 for AND, and 1 (NOT gives 0) for merge-paint.
    const bool narrow = src.width() < dst.width();
    const int bytes = narrow ? (src.width() + 7) / 8 : (dst.width() + 7) / 8;
    const uchar pad = narrow ? maskPaddingBits(src.width()) : uchar(0);
    const int full = pad ? bytes - 1 : bytes;
    // Detach once here, not per row inside the parallel loop.
    uchar* dbits = writableBits(dst);
    const qsizetype dbpl = dst.bytesPerLine();
    const uchar* sbits = src.constBits();
    const qsizetype sbpl = src.bytesPerLine();
    if (op == SRCAND) {
        forRows(rows, dst.width(), [&](std::int64_t y) {
            uchar* d = dbits + y * dbpl;
            const uchar* s = sbits + y * sbpl;
            andRow(d, s, full);
            if (pad) d[full] &= uchar(s[full] | pad);
        });
    } else {
        forRows(rows, dst.width(), [&](std::int64_t y) {
            uchar* d = dbits + y * dbpl;
            const uchar* s = sbits + y * sbpl;
            mergePaintRow(d, s, full);
            if (pad) d[full] |= uchar(~(s[full] | pad));
        });
    }
    return true;
}

namespace detail {

void maskAndAligned(QImage& dst, int x0, int y0, const QImage& src) {
    const RowSpan rs = rowSpan(y0, src.height(), dst.height());
    if (rs.first >= rs.last || x0 >= dst.width()) return;
    const int srcBytes = (src.width() + 7) / 8;
    const int dstBytes = (dst.width() + 7) / 8;
    const int lastByte = srcBytes - 1;
    const uchar pad = maskPaddingBits(src.width());
    const int byteOff = x0 / 8;  // floor for negative x0 (x0 is a multiple of 8)
    // Source bytes k whose destination byte byteOff + k lies in D's row.
    const int kFirst = std::max(0, -byteOff);
    const int kLast = std::min(srcBytes, dstBytes - byteOff);
    if (kFirst >= kLast) return;

    uchar* dbits = writableBits(dst);
    const qsizetype dbpl = dst.bytesPerLine();
    const uchar* sbits = src.constBits();
    const qsizetype sbpl = src.bytesPerLine();
    forRows(rs.last - rs.first, src.width(), [&](std::int64_t i) {
        const std::int64_t y = rs.first + i;
        const uchar* s = sbits + y * sbpl;
        uchar* d = dbits + (y0 + y) * dbpl;
        // Full bytes a word at a time; the padded last byte on its own.
        const int fullEnd = (kLast - 1 == lastByte && pad) ? kLast - 1 : kLast;
        andRow(d + byteOff + kFirst, s + kFirst, fullEnd - kFirst);
        for (int k = fullEnd; k < kLast; ++k) d[byteOff + k] &= sourceByte(s, k, lastByte, pad);
    });
}

void maskAndShifted(QImage& dst, int x0, int y0, const QImage& src) {
    const RowSpan rs = rowSpan(y0, src.height(), dst.height());
    if (rs.first >= rs.last || x0 >= dst.width()) return;
    const int srcW = src.width();
    const int dstW = dst.width();
    const int srcBytes = (srcW + 7) / 8;
    const int lastByte = srcBytes - 1;
    const uchar pad = maskPaddingBits(srcW);
    // floor division / modulo so that negative offsets clip like positive ones
    const int byteOff = x0 >= 0 ? x0 / 8 : -((-x0 + 7) / 8);
    const int shift = x0 - byteOff * 8;  // 0..7
    const int dstBytes = (dstW + 7) / 8;
    // Bits of D's last byte that lie inside the width may be cleared; the
    // others are kept as they are.
    const uchar dstLastKeep = maskPaddingBits(dstW);

    uchar* dbits = writableBits(dst);
    const qsizetype dbpl = dst.bytesPerLine();
    const uchar* sbits = src.constBits();
    const qsizetype sbpl = src.bytesPerLine();
    forRows(rs.last - rs.first, src.width(), [&](std::int64_t i) {
        const std::int64_t y = rs.first + i;
        const uchar* s = sbits + y * sbpl;
        uchar* d = dbits + (y0 + y) * dbpl;
        auto clearBits = [&](int j, uchar clear) {
            if (j < 0 || j >= dstBytes || clear == 0) return;
            if (j == dstBytes - 1) clear &= uchar(~dstLastKeep);
            d[j] &= uchar(~clear);
        };
        for (int k = 0; k < srcBytes; ++k) {
            const uchar marks = uchar(~sourceByte(s, k, lastByte, pad));  // 1 = clear in D
            if (marks == 0) continue;
            const int j = byteOff + k;
            clearBits(j, uchar(marks >> shift));
            if (shift) clearBits(j + 1, uchar(marks << (8 - shift)));
        }
    });
}

}  // namespace detail

bool blitImageAt(QImage& dst, int x0, int y0, const QImage& src, std::uint32_t op) {
    if (op != SRCAND) return true;
    if (!isMask(dst) || !isMask(src) || src.width() <= 0 || src.height() <= 0) return true;
    if (x0 % 8 == 0)
        detail::maskAndAligned(dst, x0, y0, src);
    else
        detail::maskAndShifted(dst, x0, y0, src);
    return true;
}

bool cropCopy(QImage& dst, int x0, int y0, const QImage& src) {
    if (src.isNull() || dst.isNull() || dst.width() <= 0 || dst.height() <= 0) return true;
    if (!isMask(dst) || !isMask(src)) {
        QPainter p(&dst);
        // A 32-bit picture always takes a painter unless memory runs out; a
        // copy left undone would leave the old pixels in place.
        if (!p.isActive() && dst.depth() == 32) throw std::bad_alloc();
        if (!p.isActive()) return true;
        p.drawImage(QPoint(0, 0), src, QRect(x0, y0, dst.width(), dst.height()));
        return true;
    }
    // Mask crop: only the part of the rectangle that lies inside S is copied.
    const int xFirst = std::max(0, -x0);
    const int xLast = std::min(dst.width(), src.width() - x0);
    const int yFirst = std::max(0, -y0);
    const int yLast = std::min(dst.height(), src.height() - y0);
    if (xFirst >= xLast || yFirst >= yLast) return true;
    uchar* dbits = writableBits(dst);
    const qsizetype dbpl = dst.bytesPerLine();
    const uchar* sbits = src.constBits();
    const qsizetype sbpl = src.bytesPerLine();
    const bool aligned = ((x0 + xFirst) & 7) == 0 && (xFirst & 7) == 0;
    for (int y = yFirst; y < yLast; ++y) {
        const uchar* s = sbits + qsizetype(y0 + y) * sbpl;
        uchar* d = dbits + qsizetype(y) * dbpl;
        int x = xFirst;
        if (aligned) {
            const int whole = (xLast - xFirst) / 8;
            std::memcpy(d + xFirst / 8, s + (x0 + xFirst) / 8, size_t(whole));
            x += whole * 8;
        } else {
            // Up to the first whole destination byte bit by bit, then each
            // destination byte from the two source bytes it straddles (both
            // inside the row, as all eight source columns are).
            for (; x < xLast && (x & 7) != 0; ++x) putMaskBit(d, x, maskBit(s, x0 + x));
            const int shift = (x0 + x) & 7;
            for (; x + 8 <= xLast; x += 8) {
                const int sx = x0 + x;
                const uchar* p = s + (sx >> 3);
                d[x >> 3] = shift == 0 ? p[0] : uchar((p[0] << shift) | (p[1] >> (8 - shift)));
            }
        }
        for (; x < xLast; ++x) putMaskBit(d, x, maskBit(s, x0 + x));
    }
    return true;
}

}  // namespace loom
