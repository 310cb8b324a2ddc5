// Mesh interpolation: the non-key points of a region's mesh from cubic
// Hermite splines through the key lattice, rows first, then columns, then
// (smooth) columns again with tangents spread across all columns.
#include "document/data3d3.h"
#include "render/geometry.h"
#include "render/mapping.h"
#include "render/mapping/mapping_internal.h"

#include <atomic>
#include <new>
#include <vector>

namespace loom {

namespace {

// Guards against re-entry on one thread. Per thread, not per process:
// requests rendered side by side on several threads of one process must not
// see each other's interpolation as busy (the loser would skip its mesh).
thread_local bool gInterpolating = false;

// Clears the busy flag on every way out.
struct BusyGuard {
    ~BusyGuard() { gInterpolating = false; }
};

// The three interpolated quantities of a node.
inline double& component(MeshNode& n, int c) { return c == 0 ? n.x : c == 1 ? n.y : n.depth; }

// Knot positions `pos` (increasing grid positions) with their values; fills
// `segs` with the spline's segments.
void buildSpline(const std::vector<int>& pos, const std::vector<double>& values, std::vector<HermiteSegment>& segs) {
    const int n = int(pos.size()) - 1;
    segs.assign(std::size_t(n), HermiteSegment{});
    for (int k = 0; k < n; ++k) {
        segs[k].y0 = values[k];
        segs[k].y1 = values[k + 1];
        segs[k].h = pos[k + 1] - pos[k];
    }
    Spline s{n, segs.data()};
    splineTangents(s);
}

// Evaluates the spline at every grid position strictly between its knots.
template <typename Store>
void evaluateBetween(const std::vector<int>& pos, const std::vector<HermiteSegment>& segs, Store store) {
    for (std::size_t k = 0; k < segs.size(); ++k) {
        const int p0 = pos[k], p1 = pos[k + 1];
        for (int p = p0 + 1; p < p1; ++p) store(p, segs[k].valueAt(double(p - p0) / double(p1 - p0)));
    }
}

}  // namespace

namespace mapping {
bool interpolationBusy() { return gInterpolating; }
}  // namespace mapping

void interpolateMesh(Data3D3& r, bool smooth) {
    r.dirty = true;
    const int cols = r.xUnitCount, rows = r.yUnitCount;
    if (cols <= 0 || rows <= 0 || r.meshPoints.size() < std::size_t(cols) * std::size_t(rows)) return;
    if (gInterpolating) return;
    gInterpolating = true;
    BusyGuard guard;
    try {
        std::vector<int> keyRows, keyCols;
        for (int y = 0; y < rows; ++y)
            if (r.node(0, y)->keyFlag) keyRows.push_back(y);
        for (int x = 0; x < cols; ++x)
            if (r.node(x, 0)->keyFlag) keyCols.push_back(x);
        if (keyRows.size() < 2 || keyCols.size() < 2) return;

        std::vector<double> values;
        std::vector<HermiteSegment> segs;
        // Rows: along each key row, through its key points.
        for (int y : keyRows)
            for (int c = 0; c < 3; ++c) {
                values.clear();
                for (int x : keyCols) values.push_back(component(*r.node(x, y), c));
                buildSpline(keyCols, values, segs);
                evaluateBetween(keyCols, segs, [&](int x, double v) { component(*r.node(x, y), c) = v; });
            }
        // Columns: along each key column, through its key points.
        for (int x : keyCols)
            for (int c = 0; c < 3; ++c) {
                values.clear();
                for (int y : keyRows) values.push_back(component(*r.node(x, y), c));
                buildSpline(keyRows, values, segs);
                evaluateBetween(keyRows, segs, [&](int y, double v) { component(*r.node(x, y), c) = v; });
            }
        if (!smooth) return;

        // Tangents of the key columns' segments, spread along the rows to
        // every column; columns outside the key columns keep tangent 0.
        const std::size_t segCount = keyRows.size() - 1;
        // tangent[c][s][x]: m0 (start) and m1 (end) of segment s in column x.
        std::vector<double> m0(3 * segCount * std::size_t(cols), 0.0), m1(3 * segCount * std::size_t(cols), 0.0);
        auto at = [&](std::vector<double>& t, int c, std::size_t s, int x) -> double& {
            return t[(std::size_t(c) * segCount + s) * std::size_t(cols) + std::size_t(x)];
        };
        for (int x : keyCols)
            for (int c = 0; c < 3; ++c) {
                values.clear();
                for (int y : keyRows) values.push_back(component(*r.node(x, y), c));
                buildSpline(keyRows, values, segs);
                for (std::size_t s = 0; s < segCount; ++s) {
                    at(m0, c, s, x) = segs[s].m0;
                    at(m1, c, s, x) = segs[s].m1;
                }
            }
        for (int c = 0; c < 3; ++c)
            for (std::size_t s = 0; s < segCount; ++s)
                for (std::vector<double>* t : {&m0, &m1}) {
                    values.clear();
                    for (int x : keyCols) values.push_back(at(*t, c, s, x));
                    buildSpline(keyCols, values, segs);
                    evaluateBetween(keyCols, segs, [&](int x, double v) { at(*t, c, s, x) = v; });
                }
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < 3; ++c)
                for (std::size_t s = 0; s < segCount; ++s) {
                    const int y0 = keyRows[s], y1 = keyRows[s + 1];
                    HermiteSegment seg;
                    seg.y0 = component(*r.node(x, y0), c);
                    seg.y1 = component(*r.node(x, y1), c);
                    seg.m0 = at(m0, c, s, x);
                    seg.m1 = at(m1, c, s, x);
                    seg.h = y1 - y0;
                    hermiteSetup(seg);
                    for (int y = y0 + 1; y < y1; ++y)
                        component(*r.node(x, y), c) = seg.valueAt(double(y - y0) / double(y1 - y0));
                }
    } catch (const std::bad_alloc&) {
        // A half-interpolated mesh would warp wrongly: the shortage goes on
        // to the render (the guard clears the flag).
        throw;
    }
}

}  // namespace loom
