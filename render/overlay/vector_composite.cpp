#include "render/overlay/vector_render.h"

#include "core/mask_bits.h"
#include "core/parallel.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/overlay/vector_render_internal.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <new>

namespace loom {

using namespace detail;

IntRect textExtent(const VectorObject& t) {
    const TextBody* body = t.textBody.get();
    if (body && body->followedPath) {
        const double m = body->lines.empty() ? 0.0 : 3.0 * body->lines.front()->height;
        const auto& f = body->followedPath->frame;
        return {truncToInt(f[0] - m), truncToInt(f[1] - m), truncToInt(f[2] + m), truncToInt(f[3] + m)};
    }
    if (t.angle == 0 || t.points.size() < 4)
        return {truncToInt(t.frame[0]), truncToInt(t.frame[1]), truncToInt(t.frame[2]), truncToInt(t.frame[3])};
    double x0 = t.points[0].x(), x1 = x0, y0 = t.points[0].y(), y1 = y0;
    for (int i = 1; i < 4; ++i) {
        x0 = std::min(x0, t.points[std::size_t(i)].x());
        x1 = std::max(x1, t.points[std::size_t(i)].x());
        y0 = std::min(y0, t.points[std::size_t(i)].y());
        y1 = std::max(y1, t.points[std::size_t(i)].y());
    }
    return {truncToInt(x0), truncToInt(y0), truncToInt(x1), truncToInt(y1)};
}

void fillGradient(QPainter& painter, const VectorObject& g, const std::vector<QPointF>& points, int count, int left,
                  int top, int right, int bottom) {
    if (g.count < 1 || count < 1 || std::size_t(count) > points.size() || g.gradientColours.empty()) return;
    const int segments = std::min<std::int64_t>(g.count, (std::int64_t(count) - 1) / 3);
    QPainterPath path = pathFromPoints(points, segments);
    QPainterPath clip;
    clip.addRect(QRectF(left, top, double(right) - left, double(bottom) - top));
    path = path.intersected(clip);
    if (path.isEmpty()) return;

    // A table with one colour uses it at both ends.
    const std::uint32_t a = g.gradientColours[0];
    const std::uint32_t b = g.gradientColours.size() > 1 ? g.gradientColours[1] : a;
    const int alpha = int(std::trunc(std::clamp(double(g.opacity) * 2.55, 0.0, 255.0)));
    QColor ca(int(a >> 16 & 0xFF), int(a >> 8 & 0xFF), int(a & 0xFF), alpha);
    QColor cb(int(b >> 16 & 0xFF), int(b >> 8 & 0xFF), int(b & 0xFF), alpha);

    const double l = g.frame[0], t = g.frame[1], r = g.frame[2], bt = g.frame[3];
    const double mx = (l + r) / 2, my = (t + bt) / 2;
    QPointF s, f;
    const int kind = g.gradientKind, dir = g.gradientDirection;
    if (kind == 0 || kind == 1) {
        switch (dir) {
        case 0:
            s = {l, my};
            f = {r, my};
            break;
        case 1:
            s = {l, t};
            f = {r, bt};
            break;
        case 2:
            s = {mx, t};
            f = {mx, bt};
            break;
        case 3:
            s = {r, t};
            f = {l, bt};
            break;
        default: return;
        }
    } else if (kind == 2) {
        switch (dir) {
        case 0:
            s = {l, t};
            f = {r, bt};
            break;
        case 1:
            s = {r, t};
            f = {l, bt};
            break;
        case 2:
            s = {r, bt};
            f = {l, t};
            break;
        case 3:
            s = {l, bt};
            f = {r, t};
            break;
        default: return;
        }
    } else if (kind == 3) {
        if (dir != 0) return;
        const QPointF centre((std::int64_t(left) + right) / 2, (std::int64_t(top) + bottom) / 2);
        QRadialGradient radial(centre, double((std::int64_t(bottom) - top) / 2), centre);
        radial.setColorAt(0, ca);
        radial.setColorAt(1, cb);
        painter.setPen(Qt::NoPen);
        painter.fillPath(path, QBrush(radial));
        return;
    } else {
        return;
    }
    QLinearGradient linear(s, f);
    linear.setColorAt(0, ca);
    if (kind == 1) {
        linear.setColorAt(0.5, cb);
        linear.setColorAt(1, ca);
    } else {
        linear.setColorAt(1, cb);
    }
    painter.setPen(Qt::NoPen);
    painter.fillPath(path, QBrush(linear));
}

namespace {

// Bounding box of the control points, from the fixed start values: the box
// never reaches left of or above 59999, nor right of or below 0.
void frameFromPoints(VectorObject& g) {
    double l = 59999, t = 59999, r = 0, b = 0;
    const std::size_t n = std::min(g.points.size(), std::size_t(std::max(g.count, 0)) * 3 + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const QPointF p = safePoint(g.points[i]);
        l = std::min(l, p.x());
        t = std::min(t, p.y());
        r = std::max(r, p.x());
        b = std::max(b, p.y());
    }
    g.frame = {l, t, r, b};
}

void paintGradientOf(QPainter& painter, VectorObject& g, const std::vector<QPointF>& pts) {
    frameFromPoints(g);
    const int count = int(std::min<std::size_t>(pts.size(), std::size_t(std::max(g.count, 0)) * 3 + 4));
    fillGradient(painter, g, pts, count, truncToInt(g.frame[0]), truncToInt(g.frame[1]), truncToInt(g.frame[2]),
                 truncToInt(g.frame[3]));
}

// One band of columns [x0, x1] over rows [y0, y1]: every ink pixel of the
// mask takes src blended by p percent. The mask byte is tested before any
// arithmetic, so free areas cost one compare per eight pixels.
template <typename SourceRow>
void blendBand(uchar* outBits, qsizetype outStride, const QImage& mask, int x0, int x1, int y0, int y1, double p,
               int srcOffset, SourceRow&& sourceRow) {
    for (int y = y0; y <= y1; ++y) {
        const uchar* m = mask.constScanLine(y);
        QRgb* o = reinterpret_cast<QRgb*>(outBits + qsizetype(y) * outStride);
        const QRgb* src = sourceRow(y);
        int x = x0;
        while (x <= x1) {
            const uchar byte = m[x >> 3];
            if (byte == 0xFF) {
                x = (x | 7) + 1;
                continue;
            }
            if (!(byte & maskBitOf(x))) {
                const QRgb old = o[x];
                const QRgb s = src[x - srcOffset];
                auto blend = [p](int oldc, int srcc) {
                    const double v = oldc + (srcc - oldc) / 100.0 * p + 0.5;
                    if (!(v >= 0)) return 0;  // NaN-safe
                    return v > 255 ? 255 : int(v);
                };
                o[x] =
                    qRgba(blend(qRed(old), qRed(s)), blend(qGreen(old), qGreen(s)), blend(qBlue(old), qBlue(s)), 255);
            }
            ++x;
        }
    }
}

// The smallest box inside (x0, y0)-(x1, y1) holding every ink bit of the
// mask; empty when there is none. Free stretches are passed over a machine
// word at a time from both ends of each row.
QRect inkBounds(const QImage& mask, int x0, int y0, int x1, int y1) {
    int left = x1 + 1, right = x0 - 1, top = -1, bottom = -1;
    const int b0 = x0 >> 3, b1 = x1 >> 3;
    const uchar firstMask = uchar(0xFF >> (x0 & 7));
    const uchar lastMask = uchar(0xFF << (7 - (x1 & 7)));
    constexpr std::uint64_t kFree = ~std::uint64_t(0);
    for (int y = y0; y <= y1; ++y) {
        const uchar* row = mask.constScanLine(y);
        auto inkIn = [&](int b) {
            uchar m = 0xFF;
            if (b == b0) m &= firstMask;
            if (b == b1) m &= lastMask;
            return uchar(~row[b] & m);
        };
        auto freeWord = [&](int b) {
            std::uint64_t w;
            std::memcpy(&w, row + b, 8);
            return w == kFree;
        };
        // Edge bytes are tested alone (they are masked); inner ones by words.
        int first = -1;
        if (inkIn(b0)) first = b0;
        for (int b = b0 + 1; first < 0 && b < b1;) {
            if (b + 8 <= b1 && freeWord(b)) {
                b += 8;
                continue;
            }
            if (row[b] != 0xFF) first = b;
            ++b;
        }
        if (first < 0 && b1 > b0 && inkIn(b1)) first = b1;
        if (first < 0) continue;
        int last = first;
        if (b1 > first && inkIn(b1)) {
            last = b1;
        } else {
            for (int b = b1 - 1; b > first;) {
                if (b - 8 > first && freeWord(b - 7)) {
                    b -= 8;
                    continue;
                }
                if (row[b] != 0xFF) {
                    last = b;
                    break;
                }
                --b;
            }
        }
        left = std::min(left, first * 8 + std::countl_zero(inkIn(first)));
        right = std::max(right, last * 8 + 7 - std::countr_zero(inkIn(last)));
        if (top < 0) top = y;
        bottom = y;
    }
    if (top < 0) return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

void compositeThroughMask(const VectorCanvas& canvas, const QImage& mask, const QColor& colour, int opacity,
                          const VectorObject* extent, VectorObject* gradient, const std::vector<QPoint>* points) {
    if (!canvas.outputImage || canvas.outputImage->isNull() || !isMask(mask)) return;
    QImage& out = *canvas.outputImage;
    if (out.format() != QImage::Format_ARGB32 && out.format() != QImage::Format_RGB32) return;
    const int w = std::min({canvas.width, out.width(), mask.width()});
    const int h = std::min({canvas.height, out.height(), mask.height()});
    if (w <= 0 || h <= 0) return;

    IntRect r{0, 0, canvas.width - 1, canvas.height - 1};
    if (extent) r = textExtent(*extent);
    const int x0 = std::max(r.x0, 0), y0 = std::max(r.y0, 0);
    const int x1 = std::min(r.x1, w - 1), y1 = std::min(r.y1, h - 1);
    if (x0 > x1 || y0 > y1) return;

    // Only the ink matters: find its bounds first, so that the blend, the
    // threads and any gradient picture cover that box and not the picture.
    const QRect inkBox = inkBounds(mask, x0, y0, x1, y1);

    QImage gradientImage;
    QPoint gradientOrigin;
    if (gradient) {
        const bool own = gradient->gradientOn && !gradient->hasChildren();
        const bool members = !gradient->closed && gradient->hasChildren() && gradient->children.front()->gradientOn;
        if (own || members) {
            // The gradient picture starts white everywhere; it is only ever
            // read under the ink, so only that box of it is made.
            const QRect box = inkBox.isEmpty() ? QRect(0, 0, 1, 1) : inkBox;
            gradientImage = QImage(box.width(), box.height(), QImage::Format_ARGB32);
            // Without it the object would be missing or wrongly coloured:
            // the shortage ends the render.
            if (gradientImage.isNull()) throw std::bad_alloc();
            gradientImage.fill(0xFFFFFFFFu);
            gradientOrigin = box.topLeft();
            QPainter painter(&gradientImage);
            if (!painter.isActive()) throw std::bad_alloc();
            painter.translate(-box.left(), -box.top());
            painter.setPen(Qt::NoPen);
            if (own) {
                std::vector<QPointF> pts;
                if (points) {
                    pts.reserve(points->size());
                    for (const QPoint& q : *points) pts.emplace_back(q);
                }
                paintGradientOf(painter, *gradient, pts);
            } else {
                VectorObjectList list = expandMotives(*gradient);
                for (auto& m : list) {
                    m->opacity = gradient->opacity;
                    paintGradientOf(painter, *m, m->points);
                }
            }
        }
    }
    if (inkBox.isEmpty()) return;

    const QRgb flat = qRgb(colour.red(), colour.green(), colour.blue());
    const double p = opacity;
    const QImage* gi = gradientImage.isNull() ? nullptr : &gradientImage;
    std::vector<QRgb> flatRow;
    if (!gi) flatRow.assign(std::size_t(inkBox.right()) + 1, flat);
    const int srcOffset = gi ? gradientOrigin.x() : 0;
    auto sourceRow = [&](int y) -> const QRgb* {
        return gi ? reinterpret_cast<const QRgb*>(gi->constScanLine(y - gradientOrigin.y())) : flatRow.data();
    };
    // Columns are split into bands of 64 (whole mask bytes) handed out
    // statically; each band writes only its own pixels, so any thread count
    // gives the same bytes.
    // Detach once here: the workers only touch raw rows.
    uchar* outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    constexpr int kBand = 64;
    const int bx0 = inkBox.left(), bx1 = inkBox.right(), by0 = inkBox.top(), by1 = inkBox.bottom();
    const int firstBand = bx0 / kBand, lastBand = bx1 / kBand;
    auto runBand = [&](std::int64_t band) {
        const int cx0 = std::max(bx0, int(band) * kBand);
        const int cx1 = std::min(bx1, int(band) * kBand + kBand - 1);
        blendBand(outBits, outStride, mask, cx0, cx1, by0, by1, p, srcOffset, sourceRow);
    };
    // Small boxes (text runs, small shapes) are not worth waking the workers
    // for; the bands are the same either way. The items are whole column
    // bands, so a box needs more pixels than a row loop's kMinParallelPixels
    // before there are enough bands to share.
    constexpr std::int64_t kMinParallelBoxPixels = 1 << 18;
    const std::int64_t boxPixels = std::int64_t(bx1 - bx0 + 1) * (by1 - by0 + 1);
    parallelFor(firstBand, std::int64_t(lastBand) + 1, Grain{boxPixels, kMinParallelBoxPixels}, runBand);
}

QRect maskInkBounds(const QImage& mask) {
    if (!isMask(mask)) return QRect();
    return inkBounds(mask, 0, 0, mask.width() - 1, mask.height() - 1);
}

void compositeThroughMask(TN3D& doc, const QImage& mask, const QColor& colour, int opacity, const VectorObject* extent,
                          VectorObject* gradient, const std::vector<QPoint>* points) {
    compositeThroughMask(VectorCanvas::of(doc), mask, colour, opacity, extent, gradient, points);
}

}  // namespace loom
