// Arrowheads of open paths and the repetition of motive groups along a path.
#include "render/overlay/vector_render.h"

#include "render/overlay/vector_render_internal.h"
#include "vector/drawing_work.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <optional>

namespace loom {

using namespace detail;

namespace {

double dist(const QPointF& a, const QPointF& b) { return std::hypot(b.x() - a.x(), b.y() - a.y()); }

struct Segments {
    std::vector<QPointF> pts;  // 3n+1
    int n() const { return pts.empty() ? 0 : int((pts.size() - 1) / 3); }
    QPointF at(int k, double t) const {
        const std::size_t i = std::size_t(k) * 3;
        return bezierPoint(pts[i], pts[i + 1], pts[i + 2], pts[i + 3], t);
    }
};

// The first curve point, walking from the start, at least r from P.
std::optional<QPointF> searchFromStart(const Segments& s, const QPointF& P, double r) {
    for (int k = 0; k < s.n(); ++k) {
        for (double t = 0.01; t < 1; t += 0.01) {
            if (dist(s.at(k, t), P) > r) {
                if (t == 0 || t >= 1) return std::nullopt;
                QPointF last = s.at(k, t);
                for (double u = t - 0.01; u < t; u += 0.001) {
                    last = s.at(k, u);
                    if (dist(last, P) >= r) return last;
                }
                return last;
            }
        }
    }
    return std::nullopt;
}

// The same from the end point E backwards.
std::optional<QPointF> searchFromEnd(const Segments& s, const QPointF& E, double r) {
    for (int k = s.n() - 1; k >= 0; --k) {
        for (double t = 0.99; t >= 0; t -= 0.01) {
            if (dist(s.at(k, t), E) > r) {
                if (t == 0 || t >= 1) return std::nullopt;
                // The fine walk reaches 0.1 back towards E but never past the
                // segment's end: beyond t = 1 the cubic runs on past E, and a
                // point out there would put the head's base behind its tip.
                QPointF last = s.at(k, t);
                for (double u = std::min(t + 0.1, 1.0); u >= t; u -= 0.001) {
                    last = s.at(k, u);
                    if (dist(last, E) >= r) return last;
                }
                return last;
            }
        }
    }
    return std::nullopt;
}

// Half-width factor of a head: (trunc(b) / 2, integer division) / trunc(h).
// A head shorter than one pixel has no width rather than a division by zero.
double headWidthFactor(double b, double h) {
    const double tb = std::trunc(std::clamp(std::isfinite(b) ? b : 0.0, -1e15, 1e15));
    const double th = std::trunc(std::clamp(std::isfinite(h) ? h : 0.0, -1e15, 1e15));
    if (th == 0) return 0;
    return double(std::int64_t(tb) / 2) / th;
}

void headCorners(const QPointF& T, const QPointF& B, double k, QPointF& c1, QPointF& c2) {
    const double dx = T.x() - B.x(), dy = T.y() - B.y();
    c1 = QPointF(B.x() + k * dy, B.y() - k * dx);
    c2 = QPointF(B.x() - k * dy, B.y() + k * dx);
}

void drawOpenHead(QPainter& p, const QPointF& T, const QPointF& B, double k, double R, bool round) {
    QPointF c1, c2;
    headCorners(T, B, k, c1, c2);
    p.save();
    QPen pen(QColor(0, 0, 0), safePenWidth(R));
    pen.setStyle(Qt::SolidLine);
    pen.setCapStyle(round ? Qt::RoundCap : Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF line[3] = {safePoint(c1), safePoint(T), safePoint(c2)};
    p.drawPolyline(line, 3);
    p.restore();
}

void drawFilledHead(QPainter& p, const QPointF& T, const QPointF& B, double k) {
    QPointF c1, c2;
    headCorners(T, B, k, c1, c2);
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    const QPointF poly[4] = {safePoint(c1), safePoint(T), safePoint(c2), safePoint(B)};
    p.drawPolygon(poly, 4, Qt::WindingFill);
    p.restore();
}

QPainterPath pathOf(const Segments& s) { return pathFromPoints(s.pts, s.n()); }

// Cuts the path at X: the index of the segment that now starts at the cut,
// or nothing when no segment comes within the 4 x 4 square about X.
std::optional<int> cutAt(Segments& s, const QPointF& X) {
    const QRectF square(X.x() - 2, X.y() - 2, 4, 4);
    int j = -1;
    // The path of segments 0..j as separate sub-paths meets the square first
    // at the first segment that meets it on its own: crossings and start
    // points count per segment, and the odd-even fill of all sub-paths can
    // only contain the centre once one of them does.
    for (int k = 0; k < s.n(); ++k) {
        QPainterPath one;
        const std::size_t i = std::size_t(k) * 3;
        one.moveTo(safePoint(s.pts[i]));
        one.cubicTo(safePoint(s.pts[i + 1]), safePoint(s.pts[i + 2]), safePoint(s.pts[i + 3]));
        if (one.intersects(square)) {
            j = k;
            break;
        }
    }
    if (j < 0) return std::nullopt;

    double d[101];
    int m = 0;
    for (int i = 0; i <= 100; ++i) {
        d[i] = dist(s.at(j, i / 100.0), X);
        if (d[i] < d[m]) m = i;
    }
    double s0;
    if (m > 0 && m < 100 && d[m + 1] > d[m - 1])
        s0 = (m - 1) / 100.0;
    else if (m == 100)
        s0 = 0.99;
    else
        s0 = m / 100.0;
    double best = 0, bestT = s0;
    for (int i = 0; i <= 100; ++i) {
        const double t = s0 + i / 1000.0;
        const double e = dist(s.at(j, t), X);
        if (i == 0 || e < best) {
            best = e;
            bestT = t;
        }
    }
    const double t = bestT;
    if (t == 0) return j;
    if (t == 1) return j + 1;
    const std::size_t i = std::size_t(j) * 3;
    const QPointF P0 = s.pts[i], P1 = s.pts[i + 1], P2 = s.pts[i + 2], P3 = s.pts[i + 3];
    const QPointF C = s.at(j, t);
    QPointF a[4], b[4];
    if (P1 == P0 && P2 == P3) {
        a[0] = P0;
        a[1] = P0;
        a[2] = C;
        a[3] = C;
        b[0] = C;
        b[1] = C;
        b[2] = P3;
        b[3] = P3;
    } else {
        const double u = 1 - t;
        a[0] = P0;
        a[1] = u * P0 + t * P1;
        a[2] = u * u * P0 + 2 * t * u * P1 + t * t * P2;
        a[3] = C;
        b[0] = C;
        b[1] = u * u * P1 + 2 * t * u * P2 + t * t * P3;
        b[2] = u * P2 + t * P3;
        b[3] = P3;
    }
    std::vector<QPointF> out;
    out.reserve(s.pts.size() + 3);
    out.insert(out.end(), s.pts.begin(), s.pts.begin() + std::ptrdiff_t(i));
    out.insert(out.end(), a, a + 4);
    out.insert(out.end(), b + 1, b + 4);
    out.insert(out.end(), s.pts.begin() + std::ptrdiff_t(i) + 4, s.pts.end());
    s.pts = std::move(out);
    return j + 1;
}

void keepFrom(Segments& s, int first) {
    s.pts.erase(s.pts.begin(), s.pts.begin() + std::ptrdiff_t(first) * 3);
    if (s.pts.size() < 4) s.pts.clear();
}

void keepBefore(Segments& s, int end) {
    s.pts.resize(std::size_t(end) * 3 + 1);
    if (s.pts.size() < 4) s.pts.clear();
}

}  // namespace

void drawLineEnds(QPainter& painter, const VectorObject& o, int docWidth, int docHeight) {
    if (!o.lineEnds || !o.hasPathPoints()) return;
    const LineEndStyle& style = *o.lineEnds;
    const double R = style.size * o.penWidth;
    const double h = style.lengthFactor * R;
    const double b = style.widthFactor * R;
    const double k = headWidthFactor(b, h);

    Segments s;
    s.pts.reserve(o.points.size());
    for (const QPointF& p : o.points) s.pts.push_back(safePoint(p));
    const int n = s.n();
    const QPointF P = s.pts.front();
    const QPointF E = s.pts.back();

    if (style.kind == 0) {
        painter.drawPath(pathOf(s));
        QPointF Q = searchFromStart(s, P, R).value_or(s.pts[3]);
        const double lq = dist(Q, P);
        if (!(lq > 0) || !std::isfinite(lq)) return;  // no direction for a head
        const QPointF B = P + h * (Q - P) / lq;
        const bool startDrawn = !(P.x() < 0 && B.x() < 0) && !(P.y() < 0 && B.y() < 0);
        if (startDrawn) drawOpenHead(painter, P, B, k, R, o.roundEnds);
        if (!style.bothEnds || !startDrawn) return;
        const QPointF Q2 = searchFromEnd(s, E, R).value_or(s.pts[std::size_t(3 * n - 3)]);
        const double le = dist(Q2, E);
        if (!(le > 0) || !std::isfinite(le)) return;
        const QPointF B2 = E + h * (Q2 - E) / le;
        if ((E.x() < 0 && B2.x() < 0) || (E.y() < 0 && B2.y() < 0)) return;
        if (std::abs(E.x() - B2.x()) > docWidth || std::abs(E.y() - B2.y()) > docHeight) return;
        drawOpenHead(painter, E, B2, k, R, o.roundEnds);
        return;
    }

    const std::optional<QPointF> Bs = searchFromStart(s, P, h);
    const std::optional<QPointF> Be = style.bothEnds ? searchFromEnd(s, E, h) : std::nullopt;
    const double le = dist(E, P);
    const QPointF u = le > 0 && std::isfinite(le) ? (E - P) / le : QPointF(0, 0);
    if (!Bs) {
        // No curve point is far enough out: the heads lie along the chord.
        if (n >= 1) {
            drawFilledHead(painter, P, P + h * u, k);
            if (style.bothEnds) drawFilledHead(painter, E, E - h * u, k);
        }
        return;
    }
    const std::optional<int> cut = cutAt(s, *Bs);
    if (!cut) return;
    keepFrom(s, *cut);
    bool drawLine = true;
    if (style.bothEnds) {
        std::optional<int> cutEnd = Be && !s.pts.empty() ? cutAt(s, *Be) : std::nullopt;
        if (cutEnd)
            keepBefore(s, *cutEnd);
        else
            drawLine = false;
    }
    if (drawLine && !s.pts.empty()) {
        painter.save();
        painter.setBrush(QColor(255, 255, 255));
        painter.drawPath(pathOf(s));
        painter.restore();
    }
    drawFilledHead(painter, P, *Bs, k);
    if (style.bothEnds) {
        // Without a base point on the curve the end head lies along the
        // chord, as both heads do when the start has none.
        drawFilledHead(painter, E, Be ? *Be : E - h * u, k);
    }
}

VectorObjectList expandMotives(VectorObject& g) {
    VectorObjectList result;
    BezierPointList list;
    list.sample(g);
    const double L = list.pathLength();
    const std::int64_t cap = kMaxMotiveMembers / std::max<std::int64_t>(1, std::int64_t(g.children.size()));
    auto capped = [cap](double v) -> std::int64_t {
        if (std::isnan(v) || v >= double(cap)) return cap;
        if (v < 1) return std::int64_t(1);
        return std::int64_t(std::trunc(v));
    };
    std::int64_t c;
    switch (g.repeatMode) {
    case 0:
        c = capped(L / (g.motiveLength * g.motiveScale));
        g.repeatCount = std::int32_t(c);
        g.spacing = L / double(c);
        break;
    case 1:
        c = std::clamp<std::int64_t>(g.repeatCount, 1, cap);
        g.spacing = L / double(c);
        break;
    case 2:
        c = capped(L / g.spacing);
        g.repeatCount = std::int32_t(c);
        break;
    default: return result;  // no rule for the count: no motives
    }
    if (!(L > 0) || g.children.empty()) return result;

    const auto& placements = list.placeMotives(g, int(c));
    const std::vector<QPointF>& cp = list.controlPoints();
    auto pointAndAngle = [&](int segment, double t, QPointF& pos, double& angle) {
        if (t <= 0) t = 0.001;
        if (t >= 1) t = 0.999;
        const std::size_t i = std::size_t(segment) * 3;
        pos = bezierPoint(cp[i], cp[i + 1], cp[i + 2], cp[i + 3], t);
        const QPointF d = bezierUnitTangent(cp[i], cp[i + 1], cp[i + 2], cp[i + 3], t);
        angle = std::atan2(d.y(), d.x());
    };
    std::vector<QPointF> positions;
    std::vector<double> angles;
    positions.reserve(std::size_t(c));
    angles.reserve(std::size_t(c));
    QPointF pos;
    double angle;
    pointAndAngle(0, 0.001, pos, angle);
    positions.push_back(pos);
    angles.push_back(angle);
    for (const auto& seg : placements)
        for (const PathSample& pl : seg->records) {
            if (std::int64_t(positions.size()) >= c) break;
            pointAndAngle(pl.segment, pl.t, pos, angle);
            positions.push_back(pos);
            angles.push_back(angle);
        }

    const QPointF centre = g.motiveCentre;
    const double scale = g.motiveScale;
    VectorObjectList scaled;
    scaled.reserve(g.children.size());
    for (const auto& child : g.children) {
        auto copy = child->clone(child->ownerTag);
        for (QPointF& p : copy->points) p = (p - centre) * scale + centre;
        copy->hidden = child->hidden;
        scaled.push_back(std::move(copy));
    }
    result.reserve(positions.size() * scaled.size());
    for (std::size_t m = 0; m < positions.size(); ++m) {
        const double ca = std::cos(angles[m]), sa = std::sin(angles[m]);
        const QPointF at = positions[m];
        for (const auto& child : scaled) {
            auto copy = child->clone(child->ownerTag);
            for (QPointF& p : copy->points) {
                const QPointF moved = p + (at - centre);
                const double dx = moved.x() - at.x(), dy = moved.y() - at.y();
                p = QPointF(at.x() + ca * dx - sa * dy, at.y() + sa * dx + ca * dy);
            }
            copy->hidden = child->hidden;
            result.push_back(std::move(copy));
        }
    }
    return result;
}

}  // namespace loom
