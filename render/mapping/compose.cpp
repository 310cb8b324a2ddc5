// Keeping a region's warped result in its box, and composing the box into the
// output picture with the smoothed edge, tone transfer and opacity.
#include "render/writable_bits.h"
#include "document/picture_util.h"
#include "core/parallel.h"
#include "core/mask_bits.h"
#include "document/data3d3.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/mapping.h"
#include "render/mapping/mapping_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace loom {

using namespace mapping;

namespace {

void clearBox(Data3D3& r) {
    r.boxX = r.boxY = r.boxWidth = r.boxHeight = 0;
    r.boxImage = QImage();
    r.boxVisitMask = QImage();
    r.boxCoverMask = QImage();
    r.boxBrightness.clear();
}

// Bounding box of the 0 bits of a mask within W x H, a byte at a time.
bool zeroBitBounds(const QImage& mask, int W, int H, int& x0, int& y0, int& x1, int& y1) {
    x0 = W, y0 = H, x1 = -1, y1 = -1;
    const int bytes = (W + 7) / 8;
    const uchar pad = maskPaddingBits(W);  // bits beyond W count as 1
    for (int y = 0; y < H; ++y) {
        const uchar* row = mask.constScanLine(y);
        int first = -1, last = -1;
        for (int k = 0; k < bytes; ++k) {
            const uchar b = k == bytes - 1 ? uchar(row[k] | pad) : row[k];
            if (b != 0xff) {
                first = k;
                break;
            }
        }
        if (first < 0) continue;
        for (int k = bytes - 1; k >= first; --k) {
            const uchar b = k == bytes - 1 ? uchar(row[k] | pad) : row[k];
            if (b != 0xff) {
                last = k;
                break;
            }
        }
        const uchar fb = first == bytes - 1 ? uchar(row[first] | pad) : row[first];
        const uchar lb = last == bytes - 1 ? uchar(row[last] | pad) : row[last];
        int fx = first * 8, lx = last * 8 + 7;
        while (fb & maskBitOf(fx)) ++fx;
        while (lb & maskBitOf(lx)) --lx;
        x0 = std::min(x0, fx), x1 = std::max(x1, lx);
        y0 = std::min(y0, y), y1 = y;
    }
    return x1 >= 0;
}

}  // namespace

bool storeBox(TN3D& doc, Data3D3& r, const QImage& work, int W, int H) {
    const QImage* visit = r.visitTarget;
    const QImage* cover = r.coverTarget;
    auto usable = [&](const QImage* m) {
        return m && !m->isNull() && m->depth() == 1 && m->width() >= W && m->height() >= H;
    };
    int x0, y0, x1, y1;
    if (W <= 0 || H <= 0 || !usable(visit) || !zeroBitBounds(*visit, W, H, x0, y0, x1, y1) || work.depth() != 32 ||
        work.width() < W || work.height() < H) {
        clearBox(r);
        return true;
    }
    const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    try {
        if (r.boxImage.width() != bw || r.boxImage.height() != bh || r.boxImage.format() != QImage::Format_ARGB32)
            r.boxImage = newPicture(bw, bh, QImage::Format_ARGB32);
        QImage visitCrop = makeMask(bw, bh, true);
        QImage coverCrop = makeMask(bw, bh, true);
        if (r.boxImage.isNull() || visitCrop.isNull() || coverCrop.isNull()) throw std::bad_alloc();
        // Every box pixel comes from the work picture, made opaque; rows are
        // independent.
        uchar* boxBits = writableBits(r.boxImage);
        const qsizetype boxBpl = r.boxImage.bytesPerLine();
        forRows(bh, bw, [&](std::int64_t yy) {
            const int y = int(yy);
            const std::uint32_t* src = reinterpret_cast<const std::uint32_t*>(work.constScanLine(y0 + y)) + x0;
            std::uint32_t* dst = reinterpret_cast<std::uint32_t*>(boxBits + y * boxBpl);
            int x = 0;
#if defined(__SSE2__)
            const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
            for (; x + 4 <= bw; x += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                                 _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), opaque));
#endif
            for (; x < bw; ++x) dst[x] = src[x] | 0xff000000u;
        });
        cropCopy(visitCrop, x0, y0, *visit);
        if (usable(cover)) cropCopy(coverCrop, x0, y0, *cover);
        r.boxVisitMask = visitCrop;
        r.boxCoverMask = coverCrop;
        r.boxX = x0, r.boxY = y0, r.boxWidth = bw, r.boxHeight = bh;
        r.boxBrightness.clear();
        const std::size_t pixels = std::size_t(W) * std::size_t(H);
        if (r.relief && r.reliefOn && !isPatterned(r) && doc.brightnessTable.size() == pixels) {
            // The last row and column are never read by the composition.
            r.boxBrightness.assign(std::size_t(bw) * bh, 0);
            for (int y = 0; y + 1 < bh; ++y)
                std::copy_n(doc.brightnessTable.begin() + std::ptrdiff_t(std::size_t(y0 + y) * W + x0), bw - 1,
                            r.boxBrightness.begin() + std::ptrdiff_t(std::size_t(y) * bw));
        }
    } catch (const std::bad_alloc&) {
        // A region without its box would vanish from the picture: the
        // shortage ends the render instead.
        clearBox(r);
        throw;
    }
    return true;
}

namespace mapping {

EdgeWeights buildEdgeWeights(const QImage& coverMask, int w, int h) {
    EdgeWeights m;
    m.width = w, m.height = h;
    if (w <= 0 || h <= 0 || coverMask.isNull() || coverMask.width() < w || coverMask.height() < h) return m;
    m.weight.assign(std::size_t(w) * h, 0);
    m.inside.assign(std::size_t(w) * h, 0);
    // Rows are independent here.
    forRows(h, w, [&](std::int64_t yy) {
        const int y = int(yy);
        const uchar* row = coverMask.constScanLine(y);
        std::uint8_t* weight = &m.weight[std::size_t(y) * w];
        std::uint8_t* inside = &m.inside[std::size_t(y) * w];
        for (int x = 0; x < w; x += 8) {
            const std::uint8_t out = row[x >> 3];
            if (out == 0xff) continue;
            for (int b = 0; b < 8 && x + b < w; ++b)
                if (!((out >> (7 - b)) & 1)) weight[x + b] = 255, inside[x + b] = 1;
        }
    });
    if (w < 3 || h < 3) return m;
    m.smoothed = true;

    auto in = [&](int x, int y) { return m.inside[std::size_t(y) * w + x] != 0; };
    auto wt = [&](int x, int y) -> std::uint8_t& { return m.weight[std::size_t(y) * w + x]; };
    auto inBox = [&](int x, int y) { return x >= 0 && x < w && y >= 0 && y < h; };
    // Pixels P + k d (k = 1..9) counted while outside and guarded (their
    // neighbour on the guard side g inside).
    auto run = [&](int px, int py, int dx, int dy, int gx, int gy) {
        int n = 0;
        for (int k = 1; k <= 9; ++k) {
            const int qx = px + k * dx, qy = py + k * dy;
            if (!inBox(qx, qy) || in(qx, qy)) break;
            if (!inBox(qx + gx, qy + gy) || !in(qx + gx, qy + gy)) break;
            ++n;
        }
        return n;
    };
    auto ramp = [&](int px, int py, int dx, int dy, int n, bool keepSmaller) {
        const int step = 256 / (n + 2);
        for (int k = 0; k <= n; ++k) {
            std::uint8_t& v = wt(px + k * dx, py + k * dy);
            const int value = (k + 1) * step;
            if (keepSmaller && v != 0 && v < value) return;
            v = std::uint8_t(value);
        }
    };

    // Pass 1: top and bottom rows, ramps along the row.
    for (int side = 0; side < 2; ++side) {
        const int y = side == 0 ? 0 : h - 1, gy = side == 0 ? 1 : -1;
        for (int x = 1; x <= w - 2; ++x) {
            if (in(x, y) || !in(x, y + gy)) continue;
            if (in(x - 1, y) && !in(x + 1, y))
                ramp(x, y, 1, 0, run(x, y, 1, 0, 0, gy), false);
            else if (in(x + 1, y) && !in(x - 1, y))
                ramp(x, y, -1, 0, run(x, y, -1, 0, 0, gy), false);
        }
    }
    // Pass 2: left and right columns, ramps along the column.
    for (int side = 0; side < 2; ++side) {
        const int x = side == 0 ? 0 : w - 1, gx = side == 0 ? 1 : -1;
        for (int y = 1; y <= h - 2; ++y) {
            if (in(x, y) || !in(x + gx, y)) continue;
            if (in(x, y + 1) && !in(x, y - 1))
                ramp(x, y, 0, -1, run(x, y, 0, -1, gx, 0), false);
            else if (in(x, y - 1) && !in(x, y + 1))
                ramp(x, y, 0, 1, run(x, y, 0, 1, gx, 0), false);
        }
    }
    // Passes 3 and 4 look only at outside pixels with an inside neighbour
    // both across (left or right) and along (above or below); the others
    // are passed over eight at a time, in the same row-major order.
    const int rowBytes = (w + 7) / 8;
    std::vector<std::uint8_t> candidates(std::size_t(rowBytes) * std::size_t(h), 0);
    forRows(h - 2, w, [&](std::int64_t yy) {
        const int y = int(yy) + 1;
        // Inside bits, most significant bit first, 0 past the width.
        auto insideByte = [&](int row, int g) -> unsigned {
            if (g < 0 || g >= rowBytes) return 0u;
            unsigned v = std::uint8_t(~coverMask.constScanLine(row)[g]);
            if (g == rowBytes - 1 && (w & 7)) v &= 0xffu << (8 - (w & 7));
            return v & 0xffu;
        };
        std::uint8_t* out = &candidates[std::size_t(y) * rowBytes];
        for (int g = 0; g < rowBytes; ++g) {
            const unsigned here = insideByte(y, g);
            if (here == 0xff) continue;
            const unsigned left = ((here >> 1) | (insideByte(y, g - 1) << 7)) & 0xffu;
            const unsigned right = ((here << 1) | (insideByte(y, g + 1) >> 7)) & 0xffu;
            const unsigned upDown = insideByte(y - 1, g) | insideByte(y + 1, g);
            unsigned c = ~here & (left | right) & upDown & 0xffu;
            if (g == 0) c &= 0x7fu;  // column 0 is not looked at
            out[g] = std::uint8_t(c);
        }
        // Column w - 1 is not looked at either.
        const int last = w - 1;
        out[last >> 3] &= std::uint8_t(~(0x80u >> (last & 7)));
    });
    auto forCandidates = [&](auto&& body) {
        for (int y = 1; y <= h - 2; ++y) {
            const std::uint8_t* row = &candidates[std::size_t(y) * rowBytes];
            for (int g = 0; g < rowBytes; ++g) {
                const unsigned c = row[g];
                if (!c) continue;
                for (int b = 0; b < 8; ++b)
                    if ((c >> (7 - b)) & 1) body(g * 8 + b, y);
            }
        }
    };
    // Pass 3: holes and notches.
    forCandidates([&](int x, int y) {
        const bool L = in(x - 1, y), R = in(x + 1, y), U = in(x, y - 1), D = in(x, y + 1);
        const int count = L + R + U + D;
        if (count == 4) {
            wt(x, y) = 25;
        } else if (count == 3) {
            const int dx = !L ? -1 : !R ? 1 : 0;
            const int dy = dx != 0 ? 0 : (!U ? -1 : 1);
            const int n = dx != 0 ? std::max(run(x, y, dx, 0, 0, 1), run(x, y, dx, 0, 0, -1))
                                  : std::max(run(x, y, 0, dy, -1, 0), run(x, y, 0, dy, 1, 0));
            ramp(x, y, dx, dy, n, false);
        }
    });
    // Pass 4: concave corners; the longer run wins, the horizontal one on a
    // tie, and a ramp gives way to a smaller weight already laid.
    forCandidates([&](int x, int y) {
        const bool L = in(x - 1, y), R = in(x + 1, y), U = in(x, y - 1), D = in(x, y + 1);
        if (L + R + U + D != 2 || L == R || U == D) return;
        const int hdx = L ? 1 : -1;  // away from the horizontal inside neighbour
        const int vdy = U ? 1 : -1;  // away from the vertical inside neighbour
        const int nh = run(x, y, hdx, 0, 0, -vdy);
        const int nv = run(x, y, 0, vdy, -hdx, 0);
        if (nh >= nv)
            ramp(x, y, hdx, 0, nh, true);
        else
            ramp(x, y, 0, vdy, nv, true);
    });
    return m;
}

}  // namespace mapping

namespace {

inline std::uint32_t rgb(int r, int g, int b) {
    return 0xff000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}
inline int ch(std::uint32_t p, int shift) { return int((p >> shift) & 0xff); }

// Where one box row lands in the output: box column x is output column
// bx + x, and only the box columns [x0, x1) lie inside the picture (and,
// when the layer mask limits, inside the mask's width). `layer` is the layer
// mask's row under the box row, null when the mask limits nothing.
struct RowPlace {
    int bx = 0;
    int x0 = 0, x1 = 0;
    const uchar* layer = nullptr;
    bool allows(int x) const { return !layer || maskBit(layer, bx + x); }
};

// Relighting kernel: output row `out` (the whole row) takes box row `box`
// where cover row `cover` has a 0 bit, as a linear burn by the grey light
// level; with `brightness` (the relief's row of the box, null without relief
// and on the box's last row) the relief brightness follows, except in the
// box's last column. `width` is the box width.
void relightRow(std::uint32_t* out, const std::uint32_t* box, const uchar* cover, int width, const RowPlace& at,
                const std::int32_t* brightness) {
    for (int x = at.x0; x < at.x1; ++x) {
        if (maskBit(cover, x) || !at.allows(x)) continue;
        const int X = at.bx + x;
        const std::uint32_t bp = box[x], op = out[X];
        int c[3];
        for (int k = 0; k < 3; ++k) {
            const int shift = 16 - 8 * k;
            c[k] = std::clamp(ch(bp, shift) + ch(op, shift) - 255, 0, 255);
        }
        if (brightness && x < width - 1) {
            const double F = brightness[x] / 100.0;
            for (int& v : c) v = roundChannel(v * F);
        }
        out[X] = rgb(c[0], c[1], c[2]);
    }
}

// The tone transfer: the light level of the tone source at a document pixel
// scales the box colour there. Pixels the source does not have keep theirs.
struct ToneTransfer {
    const QImage* source = nullptr;
    int x0 = 0, y0 = 0;  // document position of the source's (0, 0)
    bool usable = false;
    float gain = 1, t = 0;
    float factor(int X, int Y) const {
        const int sx = X - x0, sy = Y - y0;
        if (!usable || sx < 0 || sy < 0 || sx >= source->width() || sy >= source->height()) return 1.0f;
        const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(source->constScanLine(sy))[sx];
        const float l = float(ch(p, 16) + ch(p, 8) + ch(p, 0)) / 3.0f;
        return ((l * (1.0f / 128.0f) * gain * t + 10.0f) - t) / 10.0f;
    }
    std::uint32_t apply(std::uint32_t q, int X, int Y) const {
        const float T = factor(X, Y);
        return rgb(roundChannel(ch(q, 16) * T), roundChannel(ch(q, 8) * T), roundChannel(ch(q, 0) * T));
    }
};

// What the rows of a patterned box share: its edge weights, the colour an
// edge pixel blends toward, the opacity and the tone transfer.
struct PatternBlend {
    const EdgeWeights& map;
    const QImage& box;
    int bw = 0, bh = 0;
    bool full = true;  // opacity 100: the box replaces the picture
    double opacity = 100;
    bool tone = false;
    ToneTransfer toneTransfer;

    bool flag(int x, int y) const { return map.inside[std::size_t(y) * bw + x] != 0; }
    std::uint32_t boxPixel(int x, int y) const {
        return reinterpret_cast<const std::uint32_t*>(box.constScanLine(y))[x];
    }
    // The box colour an edge pixel blends toward: an inside neighbour.
    std::uint32_t edgeSource(int x, int y) const {
        const bool border = x == 0 || y == 0 || x == bw - 1 || y == bh - 1;
        if (!border) {
            if (flag(x - 1, y)) return boxPixel(x - 1, y);
            if (flag(x + 1, y)) return boxPixel(x + 1, y);
            if (flag(x, y + 1)) return boxPixel(x, y + 1);
            if (flag(x, y - 1)) return boxPixel(x, y - 1);
            return boxPixel(x, y);
        }
        if (y == 0 && flag(x, 1)) return boxPixel(x, 1);
        if (y == bh - 1 && flag(x, bh - 2)) return boxPixel(x, bh - 2);
        if (x == 0 && flag(1, y)) return boxPixel(1, y);
        if (x == bw - 1 && flag(bw - 2, y)) return boxPixel(bw - 2, y);
        return boxPixel(x, y);
    }
};

// Pattern kernel: output row `out` (the whole row, document row Y) takes box
// row `box` (box row y) through the edge weights' rows of the box row: edge
// pixels (weight strictly between 0 and 255) blend the picture with an
// inside neighbour's colour, inside pixels take the box colour, both toned
// and at the opacity. `weight` and `inside` are null when the map has none;
// the box width is the blend's.
void patternRow(std::uint32_t* out, const std::uint32_t* box, const std::uint8_t* weight, const std::uint8_t* inside,
                int y, int Y, const RowPlace& at, const PatternBlend& p) {
    const bool full = p.full, tone = p.tone;
    const double opacity = p.opacity;
    for (int x = at.x0; x < at.x1; ++x) {
        if (!at.allows(x)) continue;
        const int X = at.bx + x;
        const int wgt = weight ? weight[x] : 0;
        const std::uint32_t op = out[X];
        if (p.map.smoothed && wgt > 0 && wgt < 255) {
            std::uint32_t q = p.edgeSource(x, y);
            if (tone) q = p.toneTransfer.apply(q, X, Y);
            int c[3];
            for (int k = 0; k < 3; ++k) {
                const int shift = 16 - 8 * k;
                const int oc = ch(op, shift);
                const int e = roundChannel(double(oc) * wgt / 255.0 + double((255 - wgt) * ch(q, shift)) / 255.0);
                c[k] = full ? e : roundChannel(double(e - oc) / 100.0 * opacity + oc);
            }
            out[X] = rgb(c[0], c[1], c[2]);
        } else if (inside && inside[x]) {
            const std::uint32_t bp = box[x];
            if (full && !tone) {
                out[X] = bp | 0xff000000u;
            } else if (full) {
                out[X] = p.toneTransfer.apply(bp, X, Y);
            } else {
                int c[3];
                for (int k = 0; k < 3; ++k) {
                    const int shift = 16 - 8 * k;
                    const int oc = ch(op, shift);
                    c[k] = roundChannel(double(ch(bp, shift) - oc) / 100.0 * opacity + oc);
                }
                out[X] = rgb(c[0], c[1], c[2]);
            }
        }
    }
}

// The tone source of a patterned box: the layer composite or the base
// picture for a positive tone mode, the output itself otherwise. A picture
// stored with 8 or 24 bits still gives its tone: the part under the box is
// read through a 32-bit copy kept in `copy`.
ToneTransfer toneTransferFor(TN3D& doc, const QImage& out, const QRect& box, int toneMode, int toneAmount,
                             QImage& copy) {
    ToneTransfer tt;
    tt.source = &out;
    if (toneMode >= 1) {
        tt.source = doc.layerComposite ? doc.layerComposite.get() : &doc.baseImage;
        if (!tt.source->isNull() && tt.source->depth() != 32) {
            const QRect part = box & tt.source->rect();
            if (!part.isEmpty()) {
                copy = tt.source->copy(part).convertToFormat(QImage::Format_ARGB32);
                tt.x0 = part.x(), tt.y0 = part.y();
            }
            tt.source = &copy;
        }
    }
    tt.usable = tt.source && !tt.source->isNull() && tt.source->depth() == 32;
    tt.gain = float(std::abs(toneMode) - 50) / 50.0f + 1.0f;
    tt.t = float(toneAmount) / 10.0f;
    return tt;
}

}  // namespace

void composeBox(TN3D& doc, Data3D3& r, QImage& out, int W, int H, int toneMode, int toneAmount, bool layerMaskOn,
                WarpMode mode) {
    const int bw = r.boxWidth, bh = r.boxHeight, bx = r.boxX, by = r.boxY;
    if (bw <= 0 || bh <= 0) return;
    if (r.boxImage.width() != bw || r.boxImage.height() != bh || r.boxImage.depth() != 32) return;
    if (r.boxCoverMask.width() != bw || r.boxCoverMask.height() != bh || r.boxCoverMask.depth() != 1) return;
    if (out.isNull() || out.depth() != 32) return;
    W = std::min(W, out.width());
    H = std::min(H, out.height());
    const QImage& lm = doc.layerMask;
    // A document without its mask limits nothing.
    const bool limit = layerMaskOn && !lm.isNull() && lm.depth() == 1;
    const uchar* lmBits = limit ? lm.constBits() : nullptr;
    const qsizetype lmBpl = limit ? lm.bytesPerLine() : 0;
    const int lmW = limit ? lm.width() : 0, lmH = limit ? lm.height() : 0;
    // The box columns inside the picture (and the layer mask) are the same
    // for every row; a row outside the picture or below the mask has none.
    RowPlace place;
    place.bx = bx;
    place.x0 = std::max(0, -bx);
    place.x1 = int(std::clamp<std::int64_t>(std::int64_t(W) - bx, 0, bw));
    if (limit) place.x1 = std::min(place.x1, int(std::clamp<std::int64_t>(std::int64_t(lmW) - bx, 0, bw)));
    auto placeOf = [&](int Y, RowPlace& at) {
        if (Y < 0 || Y >= H || (limit && Y >= lmH) || place.x0 >= place.x1) return false;
        at = place;
        if (limit) at.layer = lmBits + Y * lmBpl;
        return true;
    };
    // Rows of the box are independent: each output pixel reads only itself,
    // the box and the tone source at the same place.
    uchar* const outBits = writableBits(out);
    const qsizetype outBpl = out.bytesPerLine();
    auto outRow = [&](int Y) { return reinterpret_cast<std::uint32_t*>(outBits + Y * outBpl); };
    auto boxRow = [&](int y) { return reinterpret_cast<const std::uint32_t*>(r.boxImage.constScanLine(y)); };
    auto eachRow = [&](auto&& row) {
        if (mode == WarpMode::Sequential) {
            for (int y = 0; y < bh; ++y) row(y);
        } else {
            forRows(bh, bw, [&](std::int64_t y) { row(int(y)); });
        }
    };

    try {
        if (!isPatterned(r)) {
            // Relighting: a linear burn by the grey light level, then the
            // relief brightness kept in the box.
            const bool relief = r.relief && r.reliefOn && r.boxBrightness.size() == std::size_t(bw) * bh;
            eachRow([&](int y) {
                RowPlace at;
                if (!placeOf(by + y, at)) return;
                const std::int32_t* brightness =
                    relief && y < bh - 1 ? r.boxBrightness.data() + std::size_t(y) * bw : nullptr;
                relightRow(outRow(by + y), boxRow(y), r.boxCoverMask.constScanLine(y), bw, at, brightness);
            });
            return;
        }

        const EdgeWeights map = buildEdgeWeights(r.boxCoverMask, bw, bh);
        const bool full = r.patternOpacity == 100;
        const bool tone = full && toneMode != 0;
        QImage toneCopy;
        const PatternBlend blend{
            map,
            r.boxImage,
            bw,
            bh,
            full,
            r.patternOpacity,
            tone,
            tone ? toneTransferFor(doc, out, QRect(bx, by, bw, bh), toneMode, toneAmount, toneCopy) : ToneTransfer{}};
        eachRow([&](int y) {
            RowPlace at;
            if (!placeOf(by + y, at)) return;
            const std::size_t row = std::size_t(y) * bw;
            patternRow(outRow(by + y), boxRow(y), map.weight.empty() ? nullptr : map.weight.data() + row,
                       map.inside.empty() ? nullptr : map.inside.data() + row, y, by + y, at, blend);
        });
    } catch (const std::bad_alloc&) {
        // A region composed in part, or not at all, would be missing from the
        // picture: the shortage goes on to the render.
        throw;
    }
}

}  // namespace loom
