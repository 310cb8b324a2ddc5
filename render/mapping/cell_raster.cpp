// Scan conversion of one mesh cell, its edge-line frame and the fold
// displacement of pattern coordinates.
#include "imaging/dib_buffer.h"
#include "render/mapping/mapping_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace loom::mapping {

CellRaster::CellRaster(const Limits& limits) : buffer_(new DibBuffer), limits_(limits) {}
CellRaster::~CellRaster() { delete buffer_; }

void CellRaster::setSpan(std::uint8_t* row, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, wx1_ - wx0_);
    if (from > to) return;
    // Partial first and last bytes bit by bit, whole bytes between at once.
    while (from <= to && (from & 7) != 0) setMaskBit(row, from), ++from;
    while (to >= from && (to & 7) != 7) setMaskBit(row, to), --to;
    if (from <= to) std::memset(row + (from >> 3), 0xff, std::size_t((to - from + 1) >> 3));
}

bool CellRaster::build(const Quad& q, int width, int height, int rowFrom, int rowTo) {
    bits_ = nullptr;
    wx0_ = 0, wx1_ = -1, wy0_ = 0, wy1_ = -1;
    const int bx0 = *std::min_element(q.x.begin(), q.x.end());
    const int bx1 = *std::max_element(q.x.begin(), q.x.end());
    const int by0 = *std::min_element(q.y.begin(), q.y.end());
    const int by1 = *std::max_element(q.y.begin(), q.y.end());
    // Only the picture and a one-pixel rim (for the neighbour tests of the
    // pattern footprint) are ever asked about.
    const int wx0 = std::max(bx0, -1), wx1 = std::min(bx1, width);
    const int wy0 = std::max({by0, -1, rowFrom}), wy1 = std::min({by1, height, rowTo});
    if (wx0 > wx1 || wy0 > wy1) return false;
    if (!buffer_->allocate(wx1 - wx0 + 1, wy1 - wy0 + 1, 1, limits_)) return false;
    std::lock_guard<std::mutex> guard(buffer_->mutex());
    std::uint8_t* bits = buffer_->lock();
    if (!bits) return false;
    wx0_ = wx0, wx1_ = wx1, wy0_ = wy0, wy1_ = wy1;
    rowSize_ = buffer_->rowSize();

    // Corners relative to the box's top-left corner, where the rounding rule
    // of the edges (truncation of non-negative values) is defined.
    int cx[4], cy[4];
    for (int k = 0; k < 4; ++k) cx[k] = q.x[k] - bx0, cy[k] = q.y[k] - by0;
    static constexpr int kEdges[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};  // AB, BC, CD, DA

    // Rows are independent in this scan conversion (edges set pixels per row,
    // spans read only their own row), so each row of the window is built
    // alone.
    for (int wy = wy0; wy <= wy1; ++wy) {
        const int y = wy - by0;
        int xs[8];
        int n = 0;
        for (const auto& e : kEdges) {
            const int x0 = cx[e[0]], y0 = cy[e[0]], x1 = cx[e[1]], y1 = cy[e[1]];
            if (x0 == x1) {
                if (y >= std::min(y0, y1) && y <= std::max(y0, y1)) xs[n++] = x0;
            } else if (y0 == y1) {
                if (y == y0) xs[n++] = x0, xs[n++] = x1;
            } else if (y >= std::min(y0, y1) && y <= std::max(y0, y1)) {
                xs[n++] = int(double(x0) + double(y - y0) * double(x1 - x0) / double(y1 - y0) + 0.5);
            }
        }
        // At most eight values: a plain insertion sort, then drop repeats
        // (a pixel set twice is one set pixel).
        for (int a = 1; a < n; ++a)
            for (int b = a; b > 0 && xs[b - 1] > xs[b]; --b) std::swap(xs[b - 1], xs[b]);
        n = int(std::unique(xs, xs + n) - xs);
        std::uint8_t* row = bits + std::size_t(wy - wy0) * rowSize_;
        const int off = bx0 - wx0;  // box column -> window column
        for (int k = 0; k < n; ++k) setSpan(row, xs[k] + off, xs[k] + off);
        if (y > 0 && y < by1 - by0 && n >= 2) {
            const int m = std::min(n, 4);
            if (m == 2 || m == 4) {
                setSpan(row, xs[0] + off, xs[1] + off);
                if (m == 4) setSpan(row, xs[2] + off, xs[3] + off);
            } else {
                int corner = -1;  // the last listed pixel that is a corner
                for (int k = 0; k < m; ++k)
                    for (int c = 0; c < 4; ++c)
                        if (xs[k] == cx[c] && y == cy[c]) corner = k;
                if (corner == 0)
                    setSpan(row, xs[1] + off, xs[2] + off);
                else if (corner == 2)
                    setSpan(row, xs[0] + off, xs[1] + off);
                else
                    setSpan(row, xs[0] + off, xs[2] + off);
            }
        }
        for (const auto& e : kEdges) {
            const int x0 = cx[e[0]], y0 = cy[e[0]], x1 = cx[e[1]], y1 = cy[e[1]];
            if (y0 == y1 && x0 != x1 && y == y0) setSpan(row, std::min(x0, x1) + 1 + off, std::max(x0, x1) - 1 + off);
        }
    }
    // The memory stays locked until the next build or the destructor; only
    // this cell's filler reads it.
    bits_ = bits;
    return true;
}

namespace {
EdgeLine lineThrough(int x1, int y1, int x2, int y2) {
    EdgeLine e;
    e.a = float(y1) - float(y2);
    e.b = float(x2) - float(x1);
    e.c = float(y2) * float(x1) - float(x2) * float(y1);
    e.length = std::sqrt(e.a * e.a + e.b * e.b);
    return e;
}
inline float distance(const EdgeLine& e, float x, float y) { return std::fabs(e.a * x + e.b * y + e.c) / e.length; }
}  // namespace

void CellFrame::set(const Quad& q) {
    ab = lineThrough(q.x[0], q.y[0], q.x[1], q.y[1]);
    bc = lineThrough(q.x[1], q.y[1], q.x[2], q.y[2]);
    cd = lineThrough(q.x[2], q.y[2], q.x[3], q.y[3]);
    da = lineThrough(q.x[3], q.y[3], q.x[0], q.y[0]);
    degenerate = ab.length == 0 || bc.length == 0 || cd.length == 0 || da.length == 0;
    const float mx = float(q.x[0] + q.x[1] + q.x[2] + q.x[3]) / 4;
    const float my = float(q.y[0] + q.y[1] + q.y[2] + q.y[3]) / 4;
    auto side = [&](const EdgeLine& e) { return e.a * mx + e.b * my + e.c < 0 ? -1.0f : 1.0f; };
    sAB = side(ab), sBC = side(bc), sCD = side(cd), sDA = side(da);
}

void CellFrame::uv(int x, int y, float& u, float& v) const {
    u = v = 0;
    if (degenerate) return;
    const float fx = float(x), fy = float(y);
    const float dDA = distance(da, fx, fy), dBC = distance(bc, fx, fy);
    const float dAB = distance(ab, fx, fy), dCD = distance(cd, fx, fy);
    const float du = dDA + dBC, dv = dAB + dCD;
    if (du == 0 || dv == 0) return;
    u = dDA / du;
    v = dAB / dv;
}

void CellFrame::uvSigned(float x, float y, float& u, float& v) const {
    u = v = 0;
    if (degenerate) return;
    const float dDA = sDA * (da.a * x + da.b * y + da.c) / da.length;
    const float dBC = sBC * (bc.a * x + bc.b * y + bc.c) / bc.length;
    const float dAB = sAB * (ab.a * x + ab.b * y + ab.c) / ab.length;
    const float dCD = sCD * (cd.a * x + cd.b * y + cd.c) / cd.length;
    const float du = dDA + dBC, dv = dAB + dCD;
    if (du == 0 || dv == 0 || !std::isfinite(du) || !std::isfinite(dv)) return;
    u = dDA / du;
    v = dAB / dv;
}

void foldDisplacement(const std::vector<FoldRecord>& folds, int i, int j, float u, float v, float& du, float& dv) {
    du = dv = 0;
    for (const FoldRecord& f : folds) {
        const bool rows = f.kind == 1 || f.kind == 2;
        if (!rows && f.kind != 3 && f.kind != 4) continue;
        // Kinds 3 and 4 are kinds 1 and 2 with the axes exchanged.
        const std::int64_t apexA = rows ? f.X : f.Y;  // along the displaced axis
        const std::int64_t apexB = rows ? f.Y : f.X;  // along the cell rows (columns)
        const std::int64_t a1 = rows ? f.x1 : f.y1, b1 = rows ? f.y1 : f.x1;
        const std::int64_t a2 = rows ? f.x2 : f.y2, b2 = rows ? f.y2 : f.x2;
        const int along = rows ? j : i;   // j for kinds 1 and 2
        const int across = rows ? i : j;  // compared with the fold line
        const float t = rows ? u : v;
        const bool before = f.kind == 1 || f.kind == 3;
        if (before ? !(along < apexB) : !(along > apexB)) continue;
        if (apexB == b1) continue;
        if (before && apexB == 0) continue;
        const float r = float(along - apexB);
        auto L = [&](float rr) { return float(apexA - a1) * rr / float(apexB - b1) + float(apexA); };
        auto M = [&](float rr) { return float(apexA - a2) * rr / float(apexB - b2) + float(apexA); };
        const float w = std::fabs(L(r) - M(r)) * t + std::fabs(L(r + 1) - M(r + 1)) * (1 - t);
        const float g =
            before ? std::sqrt(1 - float(along) / float(apexB)) : std::sqrt(float(along - apexB) / float(b1 - apexB));
        const float shift = g * w;
        const float line = L(r) * t + L(r + 1) * (1 - t);
        // A fold whose lines are parallel to the cell rows, or whose far point
        // lies on the wrong side of the apex, has no defined width or weight.
        if (!std::isfinite(shift) || !std::isfinite(line)) continue;
        float& d = rows ? du : dv;
        if (line <= float(across))
            d += shift;
        else
            d -= shift;
    }
}

}  // namespace loom::mapping
