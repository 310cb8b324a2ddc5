#include "render/overlay/vector_render.h"

#include "core/parallel.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/overlay/vector_render_internal.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <new>

namespace loom {

VectorCanvas VectorCanvas::of(TN3D& doc) {
    VectorCanvas c;
    c.outputImage = &doc.outputImage;
    c.layerMask = doc.layerMask.isNull() ? nullptr : &doc.layerMask;
    c.layerMaskLimitsCover = doc.layerMaskLimitsCover;
    c.width = doc.width;
    c.height = doc.height;
    return c;
}

namespace detail {

int roundHalfUp(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::floor(v + 0.5);
    return int(std::clamp(r, -kPointLimit, kPointLimit));
}

QPointF safePoint(const QPointF& p) {
    // Subnormal coordinates are flushed to 0: they draw nothing different,
    // and Qt's curve stroker runs on them for minutes.
    auto pin = [](double v) { return std::isnormal(v) ? std::clamp(v, -kPointLimit, kPointLimit) : 0.0; };
    return QPointF(pin(p.x()), pin(p.y()));
}

int truncToInt(double v) {
    if (!std::isfinite(v)) return 0;
    return int(std::trunc(std::clamp(v, -2147483520.0, 2147483520.0)));
}

QPainterPath pathFromPoints(const std::vector<QPointF>& pts, int segments) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (segments < 1 || pts.size() < std::size_t(segments) * 3 + 1) return path;
    path.moveTo(safePoint(pts[0]));
    for (std::size_t i = 1; i < std::size_t(segments) * 3; i += 3)
        path.cubicTo(safePoint(pts[i]), safePoint(pts[i + 1]), safePoint(pts[i + 2]));
    return path;
}

QPainterPath pathFromPoints(const std::vector<QPoint>& pts, int segments) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (segments < 1 || pts.size() < std::size_t(segments) * 3 + 1) return path;
    path.moveTo(pts[0]);
    for (std::size_t i = 1; i < std::size_t(segments) * 3; i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
    return path;
}

double safePenWidth(double w) { return std::isfinite(w) && w > 0 ? std::min(w, kMaxPenWidth) : 0.0; }

const QImage& measuringDevice() {
    static const QImage device(1, 1, QImage::Format_Mono);
    return device;
}

QFont drawingFont(const QFont& f) {
    QFont g = f;
    if (g.pointSizeF() <= 0 && g.pixelSize() <= 0) g.setPointSize(1);
    return g;
}

void mergeLayerMask(const VectorCanvas& canvas, QImage& mask, bool layerMaskFlag) {
    if (!layerMaskFlag || !canvas.layerMaskLimitsCover || !canvas.layerMask || !isMask(*canvas.layerMask) ||
        canvas.layerMask->width() < mask.width() || canvas.layerMask->height() < mask.height())
        return;
    // mask |= ~layerMask can only free ink, so rows and bytes without ink
    // are left as they are: the same result as merging the whole picture.
    const QRect box = maskInkBounds(mask);
    if (box.isEmpty()) return;
    const int b0 = box.left() >> 3, b1 = box.right() >> 3;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        uchar* d = mask.scanLine(y);
        const uchar* s = canvas.layerMask->constScanLine(y);
        for (int b = b0; b <= b1; ++b) d[b] |= uchar(~s[b]);
    }
}

}  // namespace detail

using namespace detail;

std::vector<QPoint> buildPointArray(const VectorObject& o, bool memberForm) {
    if (o.isText()) return std::vector<QPoint>(5);
    if (!o.hasPathPoints()) return {};
    const std::size_t n = std::size_t(o.count);
    const bool closingCopy = o.closed && o.penStyle == 0;
    const bool extra = memberForm ? o.closed != 0 : closingCopy;
    std::vector<QPoint> pts(extra ? 3 * n + 4 : 3 * n + 1);
    const QPointF* src = o.points.data();
    QPoint* dst = pts.data();
    auto convert = [&](std::int64_t i) { dst[i] = QPoint(roundHalfUp(src[i].x()), roundHalfUp(src[i].y())); };
    // Each entry is independent; threads only pay off for long paths. The
    // unit here is a point (one rounding each), not a pixel of a row kernel.
    constexpr std::int64_t kMinParallelPoints = 16384;
    const std::int64_t total = std::int64_t(3 * n + 1);
    parallelFor(0, total, Grain{total, kMinParallelPoints}, convert);
    if (closingCopy)
        for (std::size_t j = 0; j < 4; ++j) pts[3 * n + j] = pts[j];
    return pts;
}

void setUpPen(const VectorObject& o, QPen& pen) {
    if (o.roundEnds) {
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
    } else {
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::BevelJoin);
    }
    switch (o.penStyle) {
    case 0: pen.setStyle(Qt::SolidLine); break;
    case 1: pen.setStyle(Qt::DashLine); break;
    case 2: pen.setStyle(Qt::DotLine); break;
    case 3: pen.setStyle(Qt::DashDotLine); break;
    case 4: pen.setStyle(Qt::DashDotDotLine); break;
    case 5: {
        const double count = std::isfinite(o.dashCount) ? std::clamp(std::trunc(o.dashCount), 0.0, 6.0) : 0.0;
        const int k = int(count);
        const double w = safePenWidth(o.penWidth);
        QVector<qreal> pattern;
        double sum = 0;
        for (int i = 0; i < k; ++i) {
            double d = o.dashes[std::size_t(i)];
            if (!std::isfinite(d)) d = 0;
            const double v = d * w;
            double e;
            if (i % 2 == 0)
                e = o.roundEnds ? (v > w ? v - w : 1.0) : v;
            else
                e = o.roundEnds ? v + w : v;
            // Negative or absurd lengths are damage; they are kept in range so
            // the dasher always advances.
            e = std::clamp(e, 0.0, kMaxPenWidth);
            pattern.append(e);
            sum += e;
        }
        // Qt wants pairs: an odd list gets the gap Qt would add itself.
        if (pattern.size() % 2) {
            pattern.append(1.0);
            sum += 1.0;
        }
        if (pattern.isEmpty() || !(sum > 0))
            pen.setStyle(Qt::SolidLine);  // nothing to repeat: draw the line whole
        else
            pen.setDashPattern(pattern);
        break;
    }
    default: pen.setStyle(Qt::SolidLine); break;
    }
}

namespace {

// Draws the glyphs of text object o run by run; each run is composited at its
// end and the mask made free again.
void drawText(const VectorCanvas& canvas, VectorObject& o, QImage& mask, bool layerMaskFlag) {
    if (!o.textBody) return;
    ensureFontSubstitutions();
    TextBody& body = *o.textBody;
    std::vector<TextChar*> chars;
    for (std::size_t li = 0; li < body.lines.size(); ++li)
        for (auto& c : body.lines[li]->characters) {
            chars.push_back(c.get());
        }
    if (chars.empty()) return;

    double x = o.origin.x(), y = o.origin.y();
    std::size_t line = 0;
    const bool onPath = body.followedPath != nullptr;

    // A mask of the document's own always takes a painter unless memory runs
    // out, and a text drawn without one would be missing.
    auto painterFor = [&](QPainter& p) {
        if (!p.begin(&mask)) throw std::bad_alloc();
        p.setPen(QPen(QColor(0, 0, 0), 1.0));
        p.setBrush(Qt::NoBrush);
    };
    QPainter painter;
    painterFor(painter);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        TextChar& c = *chars[i];
        const QFont font = drawingFont(c.font);
        const QString s(QChar(c.code()));
        const QFontMetrics fm(font, &const_cast<QImage&>(measuringDevice()));
        const QRect bounds = fm.boundingRect(s);
        const double W = bounds.width(), H = bounds.height(), A = fm.ascent();
        if (c.isLineBreak()) {
            if (line + 1 < body.lines.size()) ++line;
            x = o.origin.x();
            y += double(c.lineSpacing) * body.lines[line]->height;
        } else {
            const double xPrev = x;
            x += double(c.charSpacing) * W;
            painter.setFont(font);
            if (onPath) {
                if (c.placed) {
                    const double px = c.placement[0], py = c.placement[1];
                    const double tx = std::clamp(c.placement[2], -1.0, 1.0), ty = c.placement[3];
                    // The placement is in picture coordinates already, like
                    // the extent the run is composited in; taking the text's
                    // origin off it as well would move the glyphs away from
                    // their path (and usually out of that extent).
                    const double a = c.advance * double(c.charSpacing);
                    const QRectF box(double(float(px - a / 2)), double(float(py - A)), a, A);
                    double angle = std::acos(tx) * 180.0 / M_PI;
                    if (ty < 0) angle = 360.0 - angle;
                    painter.save();
                    painter.translate(px, py);
                    painter.rotate(angle);
                    painter.translate(-px, -py);
                    painter.drawText(box, s, QTextOption());
                    painter.restore();
                }
            } else {
                const QRectF box(xPrev, y - H, x - xPrev, H);
                if (c.escapement != 0) {
                    painter.save();
                    painter.translate(o.rotationCentre);
                    painter.rotate(-o.angle);
                    painter.translate(-o.rotationCentre);
                    painter.drawText(box, s, QTextOption());
                    painter.restore();
                } else {
                    painter.drawText(box, s, QTextOption());
                }
            }
        }
        const bool runEnds = i + 1 == chars.size() || chars[i + 1]->colour != c.colour;
        if (runEnds) {
            painter.end();
            mergeLayerMask(canvas, mask, layerMaskFlag);
            compositeThroughMask(canvas, mask, c.colour, o.opacity, &o, nullptr, nullptr);
            mask.fill(1);
            if (i + 1 < chars.size()) painterFor(painter);
        }
    }
    if (painter.isActive()) painter.end();
}

}  // namespace

void drawObjectMask(const VectorCanvas& canvas, VectorObject& o, QImage& mask, QRgb referenceColour,
                    const std::vector<QPoint>& points, bool layerMaskFlag, bool alternative) {
    (void)referenceColour;
    (void)alternative;
    if (!isMask(mask)) return;
    if (o.attachedText) return;  // the text along it is drawn instead
    if (o.type == kTextType || o.type == kLabelType) {
        if (o.labelFont.pointSizeF() == 0) o.labelFont.setPointSize(1);
    }
    if (o.type == kPathType && o.count >= 1 && points.size() >= std::size_t(o.count) * 3 + 1) {
        QPen pen(QColor(0, 0, 0));
        pen.setWidthF(safePenWidth(o.penWidth));
        setUpPen(o, pen);
        const QPainterPath path = pathFromPoints(points, o.count);
        QPainter p(&mask);
        if (!p.isActive()) throw std::bad_alloc();
        if (o.closed) {
            // Filling the area with ink is the same as filling it free on the
            // inverted mask and inverting back, without two passes over it.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0));
            p.drawPath(path);
        } else if (o.lineEndMode >= 1 && o.lineEnds) {
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            drawLineEnds(p, o, canvas.width, canvas.height);
        } else {
            // Includes line-end modes above 1, which have no arrowhead style:
            // they are drawn as the plain line.
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        }
    } else if (o.type == kTextType) {
        drawText(canvas, o, mask, layerMaskFlag);
    }
    mergeLayerMask(canvas, mask, layerMaskFlag);
}

void drawObjectMask(TN3D& doc, VectorObject& o, QImage& mask, QRgb referenceColour, const std::vector<QPoint>& points,
                    bool layerMaskFlag, bool alternative) {
    drawObjectMask(VectorCanvas::of(doc), o, mask, referenceColour, points, layerMaskFlag, alternative);
}

}  // namespace loom
