#include "vector/drawing_work.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loom {

namespace {

// The drawing pins coordinates here (and so does this estimate): a curve can
// be no larger than this on either axis.
constexpr double kPointLimit = 16777216.0;  // 2^24
// Qt's flattening splits a cubic at most nine times.
constexpr double kMaxLinesPerCubic = 512;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

double pinned(double v) { return std::isfinite(v) ? std::clamp(v, -kPointLimit, kPointLimit) : 0.0; }

// Lines of one cubic once flattened at `scale`. Qt splits until the control
// points lie within half a pixel of the chord; each split halves the chord
// and quarters the bulge, so a curve about d pixels across needs about
// 2 sqrt(d) lines. The box of the control points bounds d.
double cubicLines(const QPointF* p, double scale) {
    double x0 = pinned(p[0].x()), x1 = x0, y0 = pinned(p[0].y()), y1 = y0;
    for (int i = 1; i < 4; ++i) {
        x0 = std::min(x0, pinned(p[i].x()));
        x1 = std::max(x1, pinned(p[i].x()));
        y0 = std::min(y0, pinned(p[i].y()));
        y1 = std::max(y1, pinned(p[i].y()));
    }
    const double across = std::min(std::hypot(x1 - x0, y1 - y0) * scale, 2 * kPointLimit);
    return std::min(kMaxLinesPerCubic, 1 + std::ceil(2 * std::sqrt(across)));
}

// Lines of a whole path flattened once at `scale` (1 for the path itself).
std::uint64_t pathLines(const VectorObject& o, double scale) {
    if (!o.hasPathPoints()) return 0;
    double lines = 0;
    for (std::size_t k = 0; k < std::size_t(o.count); ++k) lines += cubicLines(&o.points[3 * k], scale);
    // A closed path with pen style 0 draws its first segment once more.
    if (o.closed) lines += cubicLines(&o.points[0], scale);
    return lines >= double(kSaturated) ? kSaturated : std::uint64_t(lines);
}

// How often the render flattens a path: its shape once (a stroke's outline
// twice over, both sides), once per region it is tested against, and twice
// more (clip and fill) for a gradient.
std::uint64_t passes(const VectorObject& o, int cutLayers, bool gradient) {
    std::uint64_t n = o.closed ? 1 : 2;
    n += std::uint64_t(std::clamp(cutLayers, 0, 8));
    if (gradient) n += 2;
    return n;
}

// The length the drawing measures a group's path by is a sum of chords of
// its curves, never longer than the control polygon.
double controlPolygonLength(const VectorObject& g) {
    if (!g.hasPathPoints()) return 0;
    double length = 0;
    for (std::size_t i = 0; i + 1 < g.points.size(); ++i) {
        const double d = std::hypot(g.points[i + 1].x() - g.points[i].x(), g.points[i + 1].y() - g.points[i].y());
        if (std::isfinite(d)) length += d;
    }
    return length;
}

// At least as many members as the drawing places along group g.
std::uint64_t memberCount(const VectorObject& g) {
    if (g.children.empty()) return 0;
    const double length = controlPolygonLength(g);
    if (!(length > 0)) return 0;
    const std::int64_t cap = kMaxMotiveMembers / std::max<std::int64_t>(1, std::int64_t(g.children.size()));
    auto capped = [cap](double v) -> std::int64_t {
        if (std::isnan(v) || v >= double(cap)) return cap;
        if (v < 1) return 1;
        return std::int64_t(std::trunc(v));
    };
    switch (g.repeatMode) {
    case 0: return std::uint64_t(capped(length / (g.motiveLength * g.motiveScale)));
    case 1: return std::uint64_t(std::clamp<std::int64_t>(g.repeatCount, 1, cap));
    case 2: return std::uint64_t(capped(length / g.spacing));
    default: return 0;
    }
}

}  // namespace

std::uint64_t drawingWork(const VectorObject& o) {
    if (o.isText()) return o.textBody ? std::uint64_t(o.textBody->characterCount()) : 0;
    const bool ownGradient = o.closed && o.gradientOn && !o.hasChildren();
    std::uint64_t work = times(pathLines(o, 1), passes(o, o.cutLayerCount, ownGradient));
    if (!o.hasChildren()) return work;

    // Members are the motives scaled about the group's centre and turned;
    // turning leaves their size alone.
    const double scale = std::isfinite(o.motiveScale) ? std::abs(o.motiveScale) : 0.0;
    const bool memberGradient = !o.closed && o.children.front()->gradientOn;
    std::uint64_t perPlacement = 0;
    for (const auto& child : o.children) {
        // Each member is a copy of its motive's points as well.
        const std::uint64_t copy = child->points.size();
        perPlacement = add(perPlacement,
                           add(copy, times(pathLines(*child, scale), passes(*child, o.cutLayerCount, memberGradient))));
    }
    return add(work, times(memberCount(o), perPlacement));
}

}  // namespace loom
