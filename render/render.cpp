#include "render/render.h"

#include "render/writable_bits.h"
#include "core/mask_bits.h"
#include "core/parallel.h"
#include "document/picture_util.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/mapping.h"
#include "render/object_step.h"
#include "render/render_internal.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace loom {

namespace {

constexpr QRgb kOpaqueWhite = 0xFFFFFFFFu;
constexpr QRgb kOpaqueBlack = 0xFF000000u;

// Memory that cannot be had ends the render: leaving out the part that
// needed it would give a wrong picture, not a smaller one. render() turns
// the exception into its false result.
void needMemory(bool had) {
    if (!had) throw std::bad_alloc();
}

// A 32-bit view of `img` for pixel reads: the picture itself when it already
// is one, else a converted copy (an ARGB32 result never needs one).
QImage as32(const QImage& img) {
    if (img.isNull() || img.depth() == 32) return img;
    QImage converted = img.convertToFormat(QImage::Format_ARGB32);
    needMemory(!converted.isNull());
    return converted;
}

// A layer whose record stopped before its size takes no part in a render.
// A sized layer always has a caster mask: without one, its allocation
// failed. (Its shadow picture is made when it casts.)
bool layerUsable(const TLayer& layer) {
    if (layer.width <= 0 || layer.height <= 0) return false;
    needMemory(!layer.shadowCasterMask.isNull());
    return true;
}

// A layer read from a template gets its shadow picture when it first casts.
void ensureShadowImage(TLayer& layer) {
    if (layer.shadowImage.size() == QSize(layer.width, layer.height) && !layer.shadowImage.isNull()) return;
    QImage shadow = newPicture(layer.width, layer.height, QImage::Format_ARGB32);
    needMemory(!shadow.isNull());
    fillPicture(shadow, kOpaqueBlack);
    layer.shadowImage = std::move(shadow);
}

}  // namespace

namespace detail {

bool backgroundTest(QImage& backgroundMask, const QImage& src32, QRgb ref) {
    const int w = std::min(backgroundMask.width(), src32.width());
    const int h = std::min(backgroundMask.height(), src32.height());
    if (w <= 0 || h <= 0) return false;
    uchar* mbits = writableBits(backgroundMask);
    const qsizetype mbpl = backgroundMask.bytesPerLine();
    const uchar* sbits = src32.constBits();
    const qsizetype sbpl = src32.bytesPerLine();
    const QRgb refRgb = ref & 0x00FFFFFFu;
    // The same pass notes whether every pixel is opaque, which lets the start
    // picture be copied instead of painted.
    std::vector<char> rowOpaque(std::size_t(h), 0);
    forRows(h, w, [&](std::int64_t y) {
        const auto* s = reinterpret_cast<const QRgb*>(sbits + y * sbpl);
        uchar* m = mbits + y * mbpl;
        QRgb alpha = 0xFF000000u;
        int x = 0;
        // Eight pixels make one mask byte; a differing pixel clears its bit.
        for (; x + 8 <= w; x += 8) {
            uchar keep = 0;
            for (int b = 0; b < 8; ++b) {
                alpha &= s[x + b];
                keep |= uchar(((s[x + b] & 0x00FFFFFFu) == refRgb) << (7 - b));
            }
            m[x >> 3] &= keep;
        }
        for (; x < w; ++x) {
            alpha &= s[x];
            if ((s[x] & 0x00FFFFFFu) != refRgb) clearMaskBit(m, x);
        }
        rowOpaque[std::size_t(y)] = (alpha & 0xFF000000u) == 0xFF000000u;
    });
    return std::all_of(rowOpaque.begin(), rowOpaque.end(), [](char c) { return c != 0; });
}

bool shadowSettingsUsable(const TLayer& layer, ShadowSettings& out) {
    const double ox = layer.shadowOffsetX * layer.shadowScale;
    const double oy = layer.shadowOffsetY * layer.shadowScale;
    const float step = float(100.0 / layer.shadowZoom);
    const double f = layer.shadowStrength / -25500.0;
    if (layer.shadowZoom == 0 || !std::isfinite(step) || !std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(f))
        return false;
    // Offsets beyond any picture size shift everything out of sight; clamp so
    // the integer conversion stays defined.
    constexpr double kFar = 1 << 30;
    out.dx = int(std::clamp(std::trunc(ox), -kFar, kFar));
    out.dy = int(std::clamp(std::trunc(oy), -kFar, kFar));
    out.step = step;
    out.factor = f;
    out.blurRadius = std::max(0.0, 6.0 * double(layer.shadowBlur));
    return true;
}

namespace {

// Eight shadow pixels for each caster byte: a 0 bit casts (white).
struct ByteExpansion {
    QRgb px[256][8];
    ByteExpansion() {
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b) px[v][b] = ((v >> (7 - b)) & 1) ? kOpaqueBlack : kOpaqueWhite;
    }
};

// One shadow row at zoom 100: pixel x shows caster column x - dx, where -1
// lands on column 0 (x - dx + 0.5 truncates toward zero); anything else
// outside [0, cw) is black. Caster bits are expanded a byte at a time.
void unmagnifiedShadowRow(QRgb* d, int w, const uchar* c, int cw, qsizetype cbpl, int dx) {
    static const ByteExpansion table;
    auto casterBit = [&](std::int64_t sx) { return maskBit(c, int(sx)); };
    // Destination columns whose source lies in [0, cw).
    const std::int64_t xa = std::clamp<std::int64_t>(std::int64_t(dx), 0, w);
    const std::int64_t xb = std::clamp<std::int64_t>(std::int64_t(cw) + dx, 0, w);
    std::fill(d, d + w, kOpaqueBlack);
    if (dx - 1 >= 0 && dx - 1 < w && cw > 0) d[dx - 1] = casterBit(0) ? kOpaqueBlack : kOpaqueWhite;
    std::int64_t x = xa;
    for (; x + 8 <= xb; x += 8) {
        const std::int64_t sx = x - dx;
        const qsizetype k = qsizetype(sx >> 3);
        const int sh = int(sx & 7);
        unsigned v = unsigned(c[k]) << sh;
        if (sh && k + 1 < cbpl) v |= unsigned(c[k + 1]) >> (8 - sh);
        std::memcpy(d + x, table.px[v & 0xFF], sizeof(QRgb) * 8);
    }
    for (; x < xb; ++x) d[x] = casterBit(x - dx) ? kOpaqueBlack : kOpaqueWhite;
}

}  // namespace

void buildShadowImage(QImage& shadow, const QImage& caster, const ShadowSettings& s) {
    const int w = shadow.width();
    const int h = shadow.height();
    // The caster mask normally has the shadow picture's size; read only what it has.
    const int cw = std::min(w, caster.width());
    const int ch = std::min(h, caster.height());
    uchar* dbits = writableBits(shadow);
    const qsizetype dbpl = shadow.bytesPerLine();
    const uchar* cbits = caster.constBits();
    const qsizetype cbpl = caster.bytesPerLine();
    forRows(h, w, [&](std::int64_t y) {
        auto* d = reinterpret_cast<QRgb*>(dbits + y * dbpl);
        // The step and the offset sum stay in single precision, as the step
        // is kept; only the rounding half is added in double.
        // trunc(v) lies in [0, n) exactly when v lies in (-1, n).
        const double vy = double(float(y) * s.step + float(s.dy)) + 0.5;
        if (!(vy > -1.0 && vy < ch)) {
            std::fill(d, d + w, kOpaqueBlack);
            return;
        }
        const uchar* c = cbits + qsizetype(vy) * cbpl;
        if (s.step == 1.0f) {
            unmagnifiedShadowRow(d, w, c, cw, cbpl, s.dx);
            return;
        }
        for (int x = 0; x < w; ++x) {
            const double vx = double(float(x) * s.step - float(s.dx)) + 0.5;
            d[x] = (vx > -1.0 && vx < cw && !maskBit(c, int(vx))) ? kOpaqueWhite : kOpaqueBlack;
        }
    });
}

namespace {
bool isOpaqueShadow(const QImage& img) {
    const int w = img.width();
    const int h = img.height();
    for (int y = 0; y < h; ++y) {
        const auto* s = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QRgb acc = 0xFF000000u;
        for (int x = 0; x < w; ++x) acc &= s[x];
        if (acc != 0xFF000000u) return false;
    }
    return true;
}
}  // namespace

namespace {

// The exponential blur the shadow has always had, made here so that every
// picture it needs is allocated, and checked, before any pixel is written:
// the image library's own (qt_blurImage) makes its scratch pictures itself
// and writes through them whether or not they could be had. The steps and
// their fixed-point arithmetic are the library's (12 bits for the blend
// factor, 10 for the channels), so the bytes are the same; a table test holds
// the two side by side.
constexpr int kBlurFactorBits = 12;
constexpr int kBlurChannelBits = 10;

// One pass along a line of n pixels `step` apart: forward from the first,
// then back from the last but one, the running sums carried over.
void blurLine(quint32* p, int n, qsizetype step, int alpha) {
    int zr = 0, zg = 0, zb = 0, za = 0;
    auto blend = [&](quint32& px) {
        constexpr int zp = kBlurChannelBits, ap = kBlurFactorBits;
        const int a = int((px >> 24) & 0xff) << zp, r = int((px >> 16) & 0xff) << zp;
        const int g = int((px >> 8) & 0xff) << zp, b = int(px & 0xff) << zp;
        za += alpha * (a - (za >> ap));
        zr += alpha * (r - (zr >> ap));
        zg += alpha * (g - (zg >> ap));
        zb += alpha * (b - (zb >> ap));
        constexpr unsigned top = 0xffu << (zp + ap);
        px = ((unsigned(za) & top) << 2) | ((unsigned(zr) & top) >> 6) | ((unsigned(zg) & top) >> 14) |
             ((unsigned(zb) & top) >> 22);
    };
    for (int i = 0; i < n; ++i) blend(p[qsizetype(i) * step]);
    for (int i = n - 2; i >= 0; --i) blend(p[qsizetype(i) * step]);
}

// Both passes over every row, then over every column, of a premultiplied
// picture, each line on its own so that the threads split them.
void exponentialBlur(QImage& img, double radius) {
    radius *= 0.5;  // two passes each way
    const double cutOff = 2.0 / 255.0;
    const int alpha = radius <= 1e-5 ? (1 << kBlurFactorBits) - 1
                                     : qRound((1 << kBlurFactorBits) * (1 - std::pow(cutOff, 1 / radius)));
    const int w = img.width(), h = img.height();
    uchar* bits = writableBits(img);
    const qsizetype step = img.bytesPerLine() / 4;
    auto* px = reinterpret_cast<quint32*>(bits);
    forRows(h, w, [&](std::int64_t y) {
        for (int k = 0; k < 2; ++k) blurLine(px + y * step, w, 1, alpha);
    });
    forRows(w, h, [&](std::int64_t x) {
        for (int k = 0; k < 2; ++k) blurLine(px + (h - 1) * step + x, h, -step, alpha);
    });
}

// Each pixel of the half-size picture is the rounded-down mean of the means
// of two pairs of pixels, channel by channel.
quint32 meanOf(quint32 a, quint32 b) { return (((a ^ b) & 0xfefefefeu) >> 1) + (a & b); }

}  // namespace

QImage blurShadow(const QImage& shadow, double radius) {
    const int w = shadow.width(), h = shadow.height();
    if (w <= 0 || h <= 0) return QImage();
    // The blur works on premultiplied pixels. The shadow picture is opaque,
    // so its bytes already are premultiplied and are copied as they are.
    QImage work;
    if (shadow.format() == QImage::Format_ARGB32 && isOpaqueShadow(shadow)) {
        work = newPicture(w, h, QImage::Format_ARGB32_Premultiplied);
        if (work.isNull()) return QImage();
        uchar* dst = writableBits(work);
        const qsizetype dbpl = work.bytesPerLine(), sbpl = shadow.bytesPerLine();
        const uchar* src = shadow.constBits();
        forRows(h, w, [&](std::int64_t y) { std::memcpy(dst + y * dbpl, src + y * sbpl, std::size_t(w) * 4); });
    } else {
        work = shadow.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (work.isNull()) return QImage();
    }
    // Wide blurs run on a picture of half the size, drawn back at twice it.
    qreal scale = 1;
    if (radius >= 4 && w >= 2 && h >= 2) {
        QImage half = newPicture(w / 2, h / 2, QImage::Format_ARGB32_Premultiplied);
        if (half.isNull()) return QImage();
        uchar* dst = writableBits(half);
        const qsizetype dbpl = half.bytesPerLine(), sbpl = work.bytesPerLine();
        const uchar* src = work.constBits();
        forRows(h / 2, w / 2, [&](std::int64_t y) {
            const auto* a = reinterpret_cast<const quint32*>(src + 2 * y * sbpl);
            const auto* b = reinterpret_cast<const quint32*>(src + (2 * y + 1) * sbpl);
            auto* d = reinterpret_cast<quint32*>(dst + y * dbpl);
            for (int x = 0; x < w / 2; ++x)
                d[x] = meanOf(meanOf(a[2 * x], a[2 * x + 1]), meanOf(b[2 * x], b[2 * x + 1]));
        });
        work = std::move(half);
        scale = 2;
        radius *= 0.5;
    }
    exponentialBlur(work, radius);

    QImage blurred = newPicture(w, h, QImage::Format_ARGB32);
    if (blurred.isNull()) return blurred;
    QPainter p(&blurred);
    if (!p.isActive()) return QImage();
    p.scale(scale, scale);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(0, 0), work.size()), work);
    p.end();
    return blurred;
}

void darkenByShadow(QImage& output, const QImage& backgroundMask, const QImage& caster, const QImage& blurred,
                    double factor) {
    const int w = std::min({output.width(), backgroundMask.width(), caster.width(), blurred.width()});
    const int h = std::min({output.height(), backgroundMask.height(), caster.height(), blurred.height()});
    if (w <= 0 || h <= 0) return;
    uchar* obits = writableBits(output);
    const qsizetype obpl = output.bytesPerLine();
    const uchar* bgbits = backgroundMask.constBits();
    const qsizetype bgbpl = backgroundMask.bytesPerLine();
    const uchar* cbits = caster.constBits();
    const qsizetype cbpl = caster.bytesPerLine();
    const uchar* blbits = blurred.constBits();
    const qsizetype blbpl = blurred.bytesPerLine();
    auto channel = [factor](int b, int c) {
        const double v = std::trunc((b * factor + 1.0) * c);
        return int(std::clamp(v, 0.0, 255.0));
    };
    forRows(h, w, [&](std::int64_t y) {
        auto* o = reinterpret_cast<QRgb*>(obits + y * obpl);
        const uchar* bg = bgbits + y * bgbpl;
        const uchar* cs = cbits + y * cbpl;
        const auto* bl = reinterpret_cast<const QRgb*>(blbits + y * blbpl);
        for (int x0 = 0; x0 < w; x0 += 8) {
            // Pixels qualify where the background bit is 0 and the caster bit is 1.
            const uchar candidates = uchar(~bg[x0 >> 3] & cs[x0 >> 3]);
            if (candidates == 0) continue;
            const int end = std::min(w, x0 + 8);
            for (int x = x0; x < end; ++x) {
                if (!((candidates >> (7 - (x - x0))) & 1)) continue;
                const QRgb b = bl[x];
                if (b == 0) continue;
                if ((b & 0x00FFFFFFu) == 0) {
                    // Reached by no light: every channel keeps its value.
                    o[x] |= 0xFF000000u;
                    continue;
                }
                const QRgb c = o[x];
                o[x] =
                    qRgba(channel(qRed(b), qRed(c)), channel(qGreen(b), qGreen(c)), channel(qBlue(b), qBlue(c)), 255);
            }
        }
    });
}

}  // namespace detail

namespace {

// True when some bit of the mask inside its width is 0.
bool hasMarks(const QImage& m) {
    const int w = m.width();
    const int full = w / 8;
    const uchar tail = uchar(0xFF00u >> (w & 7));  // the meaningful bits of a last partial byte
    for (int y = 0; y < m.height(); ++y) {
        const uchar* row = m.constScanLine(y);
        for (int k = 0; k < full; ++k)
            if (row[k] != 0xFF) return true;
        if ((w & 7) && (row[full] & tail) != tail) return true;
    }
    return false;
}

bool everyPixelOpaque(const QImage& img) {
    const int w = img.width();
    for (int y = 0; y < img.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QRgb acc = 0xFF000000u;
        for (int x = 0; x < w; ++x) acc &= p[x];
        if (acc != 0xFF000000u) return false;
    }
    return true;
}

void castLayerShadow(TN3D& doc, TLayer& layer) {
    detail::ShadowSettings s;
    if (!detail::shadowSettingsUsable(layer, s)) return;
    ensureShadowImage(layer);
    if (!hasMarks(layer.shadowCasterMask) && everyPixelOpaque(doc.outputImage)) {
        // Nothing casts: the shadow picture is all black, its blur has red,
        // green and blue exactly 0, and the darkening would only set alpha
        // to 255, which every pixel already has. The blur is skipped.
        layer.shadowImage.fill(kOpaqueBlack);
        return;
    }
    detail::buildShadowImage(layer.shadowImage, layer.shadowCasterMask, s);
    const QImage blurred = detail::blurShadow(layer.shadowImage, s.blurRadius);
    needMemory(!blurred.isNull());
    detail::darkenByShadow(doc.outputImage, *doc.backgroundMask, layer.shadowCasterMask, blurred, s.factor);
}

// One region of the layer: warp it when dirty, compose its box and record what
// it covers and what casts a shadow.
struct RegionStepContext {
    const RenderOptions& options;
    RenderReport* report;
};

void noteVanished(const RegionStepContext& ctx, const TN3D& doc, const TLayer& layer, const Data3D3& r,
                  const WarpResult& result) {
    if (!ctx.report || r.dirty || r.boxWidth > 0 || (result.skippedCells == 0 && !result.refused)) return;
    int layerIndex = -1, regionIndex = -1;
    for (std::size_t i = 0; i < doc.layers.size(); ++i)
        if (doc.layers[i].get() == &layer) layerIndex = int(i);
    for (std::size_t k = 0; k < layer.mappings.size(); ++k)
        if (layer.mappings[k].get() == &r) regionIndex = int(k);
    const QString why = result.refused ? QStringLiteral("cells cover the picture too often")
                                       : QStringLiteral("%1 cells with unusable corners").arg(result.skippedCells);
    ctx.report->vanished << QStringLiteral("layer %1 region %2: %3").arg(layerIndex).arg(regionIndex).arg(why);
}

void regionStep(TN3D& doc, TLayer& layer, Data3D3& r, int W, int H, const RegionStepContext& step) {
    QImage& cover = *doc.coverMask;
    r.drawnThisPass = true;
    fillMask(*doc.itemCoverMask, true);
    fillMask(*doc.itemVisitMask, true);
    r.coverTarget = doc.itemCoverMask.get();
    r.visitTarget = doc.itemVisitMask.get();

    if (r.dirty) {
        interpolateMesh(r, true);
        const WarpResult result = renderMapping(doc, r, doc.workImage, W, H, WarpMode::Parallel, step.options.quality);
        noteVanished(step, doc, layer, r, result);
    }
    const bool limitCover = doc.layerMaskLimitsCover && layer.layerMaskOn;
    const bool patterned = isPatterned(r);
    if (!r.dirty) {
        composeBox(doc, r, doc.outputImage, W, H, r.toneMode, r.toneAmount, layer.layerMaskOn);
        blitImageAt(cover, r.boxX, r.boxY, r.boxCoverMask, SRCAND);
        if (limitCover) blitImage(cover, doc.layerMask, MERGEPAINT);
        if (patterned) {
            if (r.shadowFromVisitMask) {
                blitImageAt(layer.shadowCasterMask, r.boxX, r.boxY, r.boxVisitMask, SRCAND);
            } else {
                blitImageAt(layer.shadowCasterMask, r.boxX, r.boxY, r.boxCoverMask, SRCAND);
                if (limitCover) blitImage(layer.shadowCasterMask, doc.layerMask, MERGEPAINT);
            }
        }
    } else if (limitCover) {
        // No usable mesh: nothing is composed, only the merge-paints apply.
        blitImage(cover, doc.layerMask, MERGEPAINT);
        if (patterned && !r.shadowFromVisitMask) blitImage(layer.shadowCasterMask, doc.layerMask, MERGEPAINT);
    }
    // The links point at masks that live only for this render.
    r.coverTarget = nullptr;
    r.visitTarget = nullptr;
}

void releaseWorkMasks(TN3D& doc) {
    doc.coverMask.reset();
    doc.backgroundMask.reset();
    doc.itemCoverMask.reset();
    doc.itemVisitMask.reset();
}

bool makeWorkMasks(TN3D& doc, int W, int H) {
    for (auto* m : {&doc.coverMask, &doc.backgroundMask, &doc.itemCoverMask, &doc.itemVisitMask}) {
        *m = std::make_unique<QImage>(makeMask(W, H, true));
        if ((*m)->isNull()) return false;
    }
    return true;
}

// Puts the start picture into outputImage. An opaque source of the output's
// size is copied row by row (the same bytes the painter's source-over gives);
// anything else is painted.
bool startCoversAll(const QImage& out, const QImage& src32, bool srcOpaque) {
    return srcOpaque && src32.size() == out.size() && src32.format() == QImage::Format_ARGB32;
}

void paintStartPicture(QImage& out, const QImage& src32, bool srcOpaque) {
    if (startCoversAll(out, src32, srcOpaque)) {
        const qsizetype n = qsizetype(out.width()) * 4;
        uchar* obits = writableBits(out);
        const qsizetype obpl = out.bytesPerLine();
        const uchar* sbits = src32.constBits();
        const qsizetype sbpl = src32.bytesPerLine();
        forRows(out.height(), out.width(),
                [&](std::int64_t y) { std::memcpy(obits + y * obpl, sbits + y * sbpl, size_t(n)); });
        return;
    }
    blitImage(out, src32, SRCCOPY);
}

}  // namespace

std::optional<RenderQuality> parseRenderQuality(const QString& word) {
    if (word == QLatin1String("exact")) return RenderQuality::Exact;
    if (word == QLatin1String("fine")) return RenderQuality::Fine;
    return std::nullopt;
}

const char* renderQualityName(RenderQuality quality) { return quality == RenderQuality::Fine ? "fine" : "exact"; }

bool render(TN3D& doc, bool full) {
    (void)full;
    return render(doc, RenderOptions{});
}

namespace {

bool renderLayers(TN3D& doc, const RenderOptions& options, RenderReport* report) {
    const RegionStepContext step{options, report};
    const int W = doc.width;
    const int H = doc.height;
    if (W <= 0 || H <= 0) return true;  // nothing to draw

    // Scratch pictures. Without them no honest picture can be made, so
    // the output is dropped rather than left holding an older result.
    if (doc.workImage.size() != QSize(W, H) || doc.workImage.format() != QImage::Format_ARGB32) {
        // The warp may leave pixels of the new picture unwritten; white, as a
        // freshly sized document has it, keeps every render's bytes the same.
        doc.workImage = newPicture(W, H, QImage::Format_ARGB32);
        if (!doc.workImage.isNull()) fillPicture(doc.workImage, kOpaqueWhite);
    }
    if (doc.workImage.isNull() || !makeWorkMasks(doc, W, H)) {
        releaseWorkMasks(doc);
        doc.outputImage = QImage();
        return false;
    }

    // Plain background is exactly the base picture's corner colour.
    const QRgb ref = doc.baseImage.isNull() ? kOpaqueWhite : as32(doc.baseImage).pixel(0, 0);
    const QImage src32 = as32(doc.layerComposite ? *doc.layerComposite : doc.baseImage);
    const bool srcOpaque = detail::backgroundTest(*doc.backgroundMask, src32, ref);

    // The start picture: the layer composite, the base picture, or white.
    if (doc.outputImage.size() != QSize(W, H) || doc.outputImage.format() != QImage::Format_ARGB32)
        doc.outputImage = newPicture(W, H, QImage::Format_ARGB32);
    if (doc.outputImage.isNull()) {
        releaseWorkMasks(doc);
        return false;
    }
    const bool start = (doc.layerComposite || doc.showBaseImage) && !src32.isNull();
    const bool startOpaque = srcOpaque && src32.format() == QImage::Format_ARGB32;
    // An opaque start picture of the output's size is copied over every
    // pixel, so the white beneath it need not be laid first.
    if (!(start && startCoversAll(doc.outputImage, src32, startOpaque))) fillPicture(doc.outputImage, kOpaqueWhite);
    if (start) paintStartPicture(doc.outputImage, src32, startOpaque);

    // Every layer's caster mask starts all 1. Layers of the document's size
    // share one such mask until something casts into theirs, so layers that
    // cast nothing cost no memory of their own.
    QImage allSetCaster;

    // The layers in list order; each leaves its cover in backgroundMask for
    // the shadows of the layers above it.
    for (std::size_t i = 0; i < doc.layers.size(); ++i) {
        if (!doc.layers[i]) continue;
        TLayer& layer = *doc.layers[i];
        if (!layer.visible || !layerUsable(layer)) continue;
        fillMask(*doc.coverMask, true);
        if (layer.shadowCasterMask.size() == QSize(W, H) && layer.shadowCasterMask.format() == QImage::Format_Mono) {
            if (allSetCaster.isNull()) allSetCaster = makeMask(W, H, true);
        }
        if (!allSetCaster.isNull() && layer.shadowCasterMask.size() == allSetCaster.size() &&
            layer.shadowCasterMask.format() == QImage::Format_Mono) {
            layer.shadowCasterMask = allSetCaster;
        } else {
            fillMask(layer.shadowCasterMask, true);
        }
        for (auto& r : layer.mappings)
            if (r) r->drawnThisPass = false;

        ObjectStepContext ctx{doc, layer, int(i), W, H, *doc.coverMask, layer.shadowCasterMask, ref, {}};
        ctx.runRegionStep = [&](int k) {
            if (k < 0 || std::size_t(k) >= layer.mappings.size() || !layer.mappings[std::size_t(k)]) return;
            Data3D3& r = *layer.mappings[std::size_t(k)];
            if (!r.drawnThisPass) regionStep(doc, layer, r, W, H, step);
        };
        runLayerObjectSteps(ctx);

        for (auto& r : layer.mappings)
            if (r && !r->drawnThisPass) regionStep(doc, layer, *r, W, H, step);

        if (layer.shadowOn) castLayerShadow(doc, layer);
        blitImage(*doc.backgroundMask, *doc.coverMask, SRCAND);
    }

    releaseWorkMasks(doc);
    return true;
}

}  // namespace

bool render(TN3D& doc, const RenderOptions& options, RenderReport* report) {
    try {
        if (renderLayers(doc, options, report)) return true;
    } catch (const std::bad_alloc&) {}
    releaseWorkMasks(doc);
    for (auto& lp : doc.layers)
        if (lp)
            for (auto& r : lp->mappings)
                if (r) r->coverTarget = r->visitTarget = nullptr;
    doc.outputImage = QImage();
    return false;
}

bool composeLayerImages(TN3D& doc, bool renderAfter) {
    doc.layerComposite.reset();
    try {
        for (auto& lp : doc.layers) {
            if (!lp) continue;
            const TLayer& layer = *lp;
            // A layer that holds a picture starts the composite even when the
            // stored picture is empty: the render then tests the composite, not
            // the base picture, for plain background.
            if (!layer.visible || !layer.layerImage) continue;
            if (!doc.layerComposite) {
                if (doc.baseImage.isNull()) break;  // no size to build a composite at
                // The base picture is ARGB32 by the document's rules; anything
                // else (the painter cannot draw onto indexed pictures) starts as
                // an ARGB32 copy.
                const bool is32 = doc.baseImage.depth() == 32;
                QImage start;
                if (doc.showBaseImage) {
                    start = is32 ? copyPicture(doc.baseImage) : as32(doc.baseImage);
                } else {
                    start = newPicture(doc.baseImage.width(), doc.baseImage.height(),
                                       is32 ? doc.baseImage.format() : QImage::Format_ARGB32);
                    if (!start.isNull()) fillPicture(start, kOpaqueWhite);
                }
                needMemory(!start.isNull());
                doc.layerComposite = std::make_unique<QImage>(std::move(start));
            }
            if (layer.layerImage->isNull()) continue;
            // The composite is a 32-bit picture of its own, which a painter
            // always takes unless memory runs out.
            QPainter p(doc.layerComposite.get());
            needMemory(p.isActive());
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.drawImage(QPoint(0, 0), *layer.layerImage);
        }
    } catch (const std::bad_alloc&) {
        doc.layerComposite.reset();
        return false;
    }
    if (renderAfter) render(doc, true);
    return true;
}

}  // namespace loom
