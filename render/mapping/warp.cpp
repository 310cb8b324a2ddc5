// The warp: every mesh cell of a region receives one unit square of pattern
// space, shaded pixel by pixel, into the work picture.
//
// Cells run in a fixed order (column i outer, row j inner) and the first cell
// that reaches a pixel owns it. What a cell writes for a pixel depends only
// on the cell, the pixel and the cell's own running footprint extents, so the
// parallel warp first settles ownership in cell order and then fills the
// cells side by side, each over its own pixels in row-major order, with the
// fast cell fill below; the result is the same bytes as the plain sequential
// warp, which keeps the pixel-by-pixel code as the reference.
#include "render/writable_bits.h"
#include "document/picture_util.h"
#include "core/parallel.h"
#include "document/data3d3.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/image_helpers.h"
#include "render/mapping.h"
#include "render/mapping/mapping_internal.h"

#include <QGraphicsBlurEffect>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace loom {

using namespace mapping;

namespace {

// Every picture the warp makes for itself is needed: a region warped
// without it would come out wrong, so memory that cannot be had ends the
// render (std::bad_alloc) instead of leaving the region out.
void needMemory(bool had) {
    if (!had) throw std::bad_alloc();
}

// Pattern and relief coordinates beyond this are treated as unusable: they
// come from scales or folds that no real template produces, and keeping them
// small keeps the footprint arithmetic far from overflow.
constexpr std::int64_t kCoordLimit = std::int64_t(1) << 30;

// Footprints up to this many distinct pattern pixels are summed directly;
// larger ones use the summed-area tables. Both give the same integers.
constexpr std::int64_t kDirectSumArea = 64;

// Summed-area tables are exact in 32-bit modular arithmetic while every
// rectangle sum stays below 2^32: 255 x area < 2^32.
constexpr std::int64_t kTableMaxArea = 16'000'000;

// Mesh corners beyond this many pixels from the origin are not drawn: the
// cell rasteriser and the edge lines work in int and float, which are exact
// for corner coordinates and their differences up to here.
constexpr double kCornerLimit = double(1 << 24);

// The fine sampler weighs footprints of up to this many pattern pixels along
// each axis (and kDirectSumArea in all) pixel by pixel, and larger ones as
// whole rectangles (direct or summed-area sums, which give the same
// integers).
constexpr std::int64_t kFineTaps = 16;

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
inline std::int64_t positiveMod(std::int64_t a, std::int64_t b) {
    const std::int64_t m = a % b;
    return m < 0 ? m + b : m;
}

// Truncation toward zero with a range guard.
inline bool toCoord(double v, std::int64_t& out) {
    if (!(std::fabs(v) < double(kCoordLimit))) return false;  // also NaN
    out = std::int64_t(v);
    return true;
}

// The prepared pattern copy with what the sampler needs to read it fast.
struct PatternSource {
    QImage image;  // 32-bit: ARGB32 premultiplied or RGB32
    int w = 0, h = 0;
    std::vector<std::uint8_t> keyed;  // 1 where the pixel matches a key colour
    // Lazily built summed-area tables (R, G, B of unkeyed pixels and their
    // count), (w + 1) x (h + 1) each, modulo 2^32.
    std::once_flag tableOnce;
    std::vector<std::uint32_t> table;
    bool tableOk = false;

    // Row access without a library call per row: the sampler reads rows for
    // every pixel.
    const uchar* bits = nullptr;
    qsizetype bpl = 0;
    void setImage(const QImage& img) {
        image = img;
        w = image.width();
        h = image.height();
        bits = image.constBits();
        bpl = image.bytesPerLine();
    }
    const std::uint32_t* row(int y) const { return reinterpret_cast<const std::uint32_t*>(bits + y * bpl); }

    void buildTable() {
        if (std::int64_t(w) * h > kTableMaxArea) return;
        const std::size_t tw = std::size_t(w) + 1, th = std::size_t(h) + 1;
        table.assign(tw * th * 4, 0);
        for (int y = 0; y < h; ++y) {
            const std::uint32_t* src = row(y);
            const std::uint8_t* key = keyed.empty() ? nullptr : keyed.data() + std::size_t(y) * w;
            std::uint32_t acc[4] = {0, 0, 0, 0};
            std::uint32_t* above = &table[(std::size_t(y) * tw) * 4];
            std::uint32_t* cur = &table[(std::size_t(y + 1) * tw) * 4];
            for (int x = 0; x < w; ++x) {
                if (!key || !key[x]) {
                    const std::uint32_t p = src[x];
                    acc[0] += (p >> 16) & 0xff;
                    acc[1] += (p >> 8) & 0xff;
                    acc[2] += p & 0xff;
                    acc[3] += 1;
                }
                for (int c = 0; c < 4; ++c) cur[(x + 1) * 4 + c] = above[(x + 1) * 4 + c] + acc[c];
            }
        }
        tableOk = true;
    }
};

// Channel sums (R, G, B) and count of unkeyed pixels.
struct Sums {
    std::int64_t r = 0, g = 0, b = 0, n = 0;
};

// One axis of a footprint as pattern intervals with multiplicities: a wrapped
// range [a, b] covers every pattern column q times plus a remainder of at most
// two intervals; a clipped range is one interval (possibly empty).
struct AxisSpan {
    int count = 0;
    int from[3], to[3];
    std::int64_t times[3];
    std::int64_t used = 0;  // pattern pixels used along this axis, with repetition
};

AxisSpan axisSpan(std::int64_t a, std::int64_t b, int size, bool clip) {
    AxisSpan s;
    if (a >= 0 && b < size && a <= b) {  // the usual case: no wrap, no clip
        s.from[0] = int(a), s.to[0] = int(b), s.times[0] = 1, s.count = 1;
        s.used = b - a + 1;
        return s;
    }
    if (clip) {
        a = std::max<std::int64_t>(a, 0);
        b = std::min<std::int64_t>(b, size - 1);
        if (a <= b) {
            s.from[0] = int(a), s.to[0] = int(b), s.times[0] = 1, s.count = 1;
            s.used = b - a + 1;
        }
        return s;
    }
    const std::int64_t len = b - a + 1;
    if (len <= 0) return s;
    s.used = len;
    const std::int64_t q = len / size, rem = len % size;
    if (q > 0) s.from[s.count] = 0, s.to[s.count] = size - 1, s.times[s.count++] = q;
    if (rem > 0) {
        const std::int64_t start = positiveMod(a, size);
        const std::int64_t end = start + rem - 1;
        if (end < size) {
            s.from[s.count] = int(start), s.to[s.count] = int(end), s.times[s.count++] = 1;
        } else {
            s.from[s.count] = int(start), s.to[s.count] = size - 1, s.times[s.count++] = 1;
            s.from[s.count] = 0, s.to[s.count] = int(end - size), s.times[s.count++] = 1;
        }
    }
    return s;
}

Sums rectDirect(const PatternSource& p, int x0, int x1, int y0, int y1) {
    Sums s;
    for (int y = y0; y <= y1; ++y) {
        const std::uint32_t* src = p.row(y);
        const std::uint8_t* key = p.keyed.empty() ? nullptr : p.keyed.data() + std::size_t(y) * p.w;
        for (int x = x0; x <= x1; ++x) {
            if (key && key[x]) continue;
            const std::uint32_t v = src[x];
            s.r += (v >> 16) & 0xff;
            s.g += (v >> 8) & 0xff;
            s.b += v & 0xff;
            s.n += 1;
        }
    }
    return s;
}

Sums rectTable(const PatternSource& p, int x0, int x1, int y0, int y1) {
    const std::size_t tw = std::size_t(p.w) + 1;
    auto at = [&](int x, int y, int c) { return p.table[(std::size_t(y) * tw + std::size_t(x)) * 4 + c]; };
    std::uint32_t v[4];
    for (int c = 0; c < 4; ++c) v[c] = at(x1 + 1, y1 + 1, c) - at(x0, y1 + 1, c) - at(x1 + 1, y0, c) + at(x0, y0, c);
    return Sums{v[0], v[1], v[2], v[3]};
}

// Everything the per-pixel work of one region reads, fixed before any cell
// runs.
struct Warp {
    const Data3D3* r = nullptr;
    Limits limits;  // the document's, for the cells' scratch
    int W = 0, H = 0;
    uchar* workBits = nullptr;
    qsizetype workBpl = 0;
    const uchar* regionBits = nullptr;  // null: the region mask does not limit
    qsizetype regionBpl = 0;
    bool useRegionMask = false;
    uchar* visitBits = nullptr;
    uchar* coverBits = nullptr;
    qsizetype visitBpl = 0, coverBpl = 0;
    const uchar* outputBits = nullptr;
    qsizetype outputBpl = 0;
    int outputW = 0, outputH = 0;
    std::vector<double> light;         // xUnitCount x yUnitCount
    int cols = 0, rows = 0;            // mesh points per row and column
    PatternSource* pattern = nullptr;  // null: no prepared copy
    Scale patternScale;
    bool patterned = false;
    bool anyKey = false;
    bool directSums = false;               // the plain warp sums every footprint pixel by pixel
    bool fine = false;                     // RenderQuality::Fine sampling
    std::vector<std::uint8_t> cellUsable;  // per cell (i * cell rows + j): 1 when its corners can be drawn
    std::uint32_t fillColour = 0;
    bool fillKeyed = false;
    Tint tint;
    std::vector<FoldRecord> folds;
    // Relief, when it modulates.
    QImage relief;
    bool reliefActive = false;
    Scale reliefScale;
    std::int32_t* brightness = nullptr;
    PatternSource* reliefLum = nullptr;  // fine: the relief's brightness as grey pixels
    const uchar* reliefBits = nullptr;
    qsizetype reliefBpl = 0;

    bool usable(int i, int j) const { return cellUsable[std::size_t(i) * std::size_t(rows - 1) + std::size_t(j)] != 0; }
    double lightAt(int i, int j) const { return light[std::size_t(j) * cols + i]; }

    bool regionAllows(int x, int y) const {
        if (!useRegionMask) return true;
        if (!regionBits) return false;
        return !maskBit(regionBits + y * regionBpl, x);
    }
};

struct Cell {
    int i = 0, j = 0;
    Quad quad;
    CellFrame frame;
    float sA = 0, sB = 0, sC = 0, sD = 0;
    std::int64_t hx = 0, hy = 0;  // footprint extents remembered along the cell
};

// Corners truncated toward zero (only cells whose corners lie within
// kCornerLimit are built, so they fit).
Quad cellQuad(const Warp& w, int i, int j) {
    const MeshNode* n[4] = {w.r->node(i, j), w.r->node(i + 1, j), w.r->node(i + 1, j + 1), w.r->node(i, j + 1)};
    Quad q;
    for (int k = 0; k < 4; ++k) q.x[k] = int(n[k]->x), q.y[k] = int(n[k]->y);
    return q;
}

void setupCell(const Warp& w, Cell& c, int i, int j) {
    c.i = i, c.j = j;
    c.quad = cellQuad(w, i, j);
    c.frame.set(c.quad);
    const bool lastCol = i == w.cols - 2, lastRow = j == w.rows - 2;
    c.sA = float(w.lightAt(i, j));
    c.sB = float(lastCol ? w.lightAt(i, j) : w.lightAt(i + 1, j));
    c.sD = float(lastRow ? w.lightAt(i, j) : w.lightAt(i, j + 1));
    if (!lastCol && !lastRow)
        c.sC = float(w.lightAt(i + 1, j + 1));
    else if (!lastCol)
        c.sC = float(w.lightAt(i + 1, j));
    else if (!lastRow)
        c.sC = float(w.lightAt(i, j + 1));
    else
        c.sC = float(w.lightAt(i, j));
    c.hx = c.hy = 0;
}

struct PatternPoint {
    std::int64_t x = 0, y = 0;
    bool ok = false;
};

PatternPoint patternCoords(const Warp& w, const Cell& c, float u, float v) {
    const Data3D3& r = *w.r;
    float du = 0, dv = 0;
    if (!w.folds.empty()) foldDisplacement(w.folds, c.i, c.j, u, v, du, dv);
    const float px = (float(c.i) + u + du - float(r.patternOriginX)) * w.patternScale.x;
    const float py = (float(c.j) + v + dv - float(r.patternOriginY)) * w.patternScale.y;
    PatternPoint p;
    std::int64_t X, Y;
    if (!toCoord(double(px) * r.patternCos - double(py) * r.patternSin + 0.5, X) ||
        !toCoord(double(px) * r.patternSin + double(py) * r.patternCos + 0.5, Y))
        return p;
    const bool noOffset = r.patternOffsetX == 0 && r.patternOffsetY == 0;
    if (r.patternMirrorX) X = -X + (noOffset ? w.pattern->w : 0);
    if (r.patternMirrorY) Y = -Y + (noOffset ? w.pattern->h : 0);
    p.x = X + r.patternOffsetX;
    p.y = Y + r.patternOffsetY;
    p.ok = true;
    return p;
}

inline std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

// The design program's rule for the neighbours of a pixel's pattern point
// (C the pixel, L R U D its neighbours; `in*` whether each neighbour lies in
// the cell): neighbours outside the cell are placed from the remembered
// extents hx, hy, or mirrored through C, and the extents grow when both
// horizontal neighbours are inside. One copy for the plain and the fast
// sampler, so that the two cannot drift apart.
template <typename Point>
inline void neighbourRule(Point& C, Point& L, Point& R, Point& U, Point& D, bool inL, bool inR, bool inU, bool inD,
                          std::int64_t& cellHx, std::int64_t& cellHy) {
    const std::int64_t hx = cellHx, hy = cellHy;
    if (!inL) L.x = C.x - hx;
    if (!inR) {
        C.x = L.x + hx;
        R.x = C.x + hx;
        if (inL) C.y = L.y + hy;
        R.y = C.y + hy;
    } else if (abs64(C.y - L.y) < abs64(hy)) {
        R.y = C.y + hy;
    } else {
        R.y = 2 * C.y - L.y;
    }
    if (!inU && inD) {
        U.y = 2 * C.y - D.y;
        U.x = 2 * C.x - D.x;
    } else if (!inU && !inD) {
        U.y = C.y - hy;
        D.y = C.y + hy;
    } else if (inU && !inD) {
        D.y = 2 * C.y - U.y;
    } else if (abs64(C.y - U.y) < abs64(hy)) {
        D.y = C.y + hy;
    } else {
        D.y = 2 * C.y - U.y;
    }
    if (abs64(R.x - C.x) < abs64(hx)) R.x = C.x + hx;
    if (inL && inR) {
        cellHx = abs64(R.x - C.x) > abs64(C.x - L.x) ? R.x - C.x : C.x - L.x;
        cellHy = abs64(R.y - C.y) > abs64(C.y - L.y) ? R.y - C.y : C.y - L.y;
    }
}

// The cell-local coordinates and pattern coordinates of a pixel depend only
// on the cell and the pixel, and every pixel is asked for them up to six
// times (as itself and as a neighbour of four others). Cells are filled row
// by row, so three rows of them, over the cell's window and a pixel either
// side, are kept.
class PointCache {
public:
    struct Entry {
        float u = 0, v = 0;
        PatternPoint p;
        std::uint8_t state = 0;  // 0 nothing, 1 (u, v), 2 also p
    };

    PointCache(const Warp& w, const Cell& c, const CellRaster& raster)
        : w_(w), c_(c), x0_(raster.x0() - 1), width_(std::max(raster.x1() - raster.x0() + 3, 0)) {
        for (int k = 0; k < 3; ++k) rowY_[k] = std::numeric_limits<int>::min();
    }

    // Row y of the cache, indexed by document column.
    struct Row {
        Entry* entries;
        int x0;
        Entry& operator[](int x) const { return entries[x - x0]; }
    };
    Row row(int y) {
        const int k = int(((y % 3) + 3) % 3);
        std::vector<Entry>& r = rows_[k];
        if (rowY_[k] != y) {
            r.assign(std::size_t(width_), Entry{});
            rowY_[k] = y;
        }
        return Row{r.data(), x0_};
    }
    const Entry& uv(const Row& row, int x, int y) {
        Entry& e = row[x];
        if (e.state == 0) {
            c_.frame.uv(x, y, e.u, e.v);
            e.state = 1;
        }
        return e;
    }
    const PatternPoint& point(const Row& row, int x, int y) {
        Entry& e = row[x];
        if (e.state < 2) {
            if (e.state == 0) c_.frame.uv(x, y, e.u, e.v);
            e.p = patternCoords(w_, c_, e.u, e.v);
            e.state = 2;
        }
        return e.p;
    }

private:
    const Warp& w_;
    const Cell& c_;
    int x0_, width_;
    int rowY_[3];
    std::vector<Entry> rows_[3];
};

// Samples the pattern for pixel (x, y) of the cell. Returns false when the
// sample is transparent.
bool samplePattern(const Warp& w, Cell& c, const CellRaster& raster, PointCache& cache, int x, int y,
                   std::uint32_t& colour) {
    const PointCache::Row here = cache.row(y);
    PatternPoint C = cache.point(here, x, y);
    PatternPoint L = cache.point(here, x - 1, y);
    PatternPoint R = cache.point(here, x + 1, y);
    PatternPoint U = cache.point(cache.row(y - 1), x, y - 1);
    PatternPoint D = cache.point(cache.row(y + 1), x, y + 1);
    if (!C.ok || !L.ok || !R.ok || !U.ok || !D.ok) return false;
    const bool inL = raster.inside(x - 1, y), inR = raster.inside(x + 1, y);
    const bool inU = raster.inside(x, y - 1), inD = raster.inside(x, y + 1);
    neighbourRule(C, L, R, U, D, inL, inR, inU, inD, c.hx, c.hy);
    const std::int64_t xmin = std::min({L.x, R.x, U.x, D.x, C.x}), xmax = std::max({L.x, R.x, U.x, D.x, C.x});
    const std::int64_t ymin = std::min({L.y, R.y, U.y, D.y, C.y}), ymax = std::max({L.y, R.y, U.y, D.y, C.y});
    std::int64_t bx0 = C.x - (C.x - xmin) / 2, bx1 = C.x + (xmax - C.x) / 2;
    std::int64_t by0 = C.y - (C.y - ymin) / 2, by1 = C.y + (ymax - C.y) / 2;

    const Data3D3& r = *w.r;
    PatternSource& p = *w.pattern;
    if (r.patternClipX && (C.x < 0 || C.x >= p.w)) return false;
    if (r.patternClipY && (C.y < 0 || C.y >= p.h)) return false;
    const std::int64_t kx = (C.x >= 0 && C.x < p.w) ? 0 : floorDiv(C.x, p.w) * p.w;
    const std::int64_t ky = (C.y >= 0 && C.y < p.h) ? 0 : floorDiv(C.y, p.h) * p.h;
    bx0 -= kx, bx1 -= kx, by0 -= ky, by1 -= ky;

    const AxisSpan ax = axisSpan(bx0, bx1, p.w, r.patternClipX);
    const AxisSpan ay = axisSpan(by0, by1, p.h, r.patternClipY);
    if (ax.count == 0 || ay.count == 0) return false;
    std::int64_t distinct = 0;
    for (int a = 0; a < ax.count; ++a)
        for (int b = 0; b < ay.count; ++b)
            distinct += std::int64_t(ax.to[a] - ax.from[a] + 1) * (ay.to[b] - ay.from[b] + 1);
    bool useTable = false;
    if (distinct > kDirectSumArea && !w.directSums) {
        std::call_once(p.tableOnce, [&p] { p.buildTable(); });
        useTable = p.tableOk;
    }
    Sums s;
    for (int a = 0; a < ax.count; ++a)
        for (int b = 0; b < ay.count; ++b) {
            const Sums part = useTable ? rectTable(p, ax.from[a], ax.to[a], ay.from[b], ay.to[b])
                                       : rectDirect(p, ax.from[a], ax.to[a], ay.from[b], ay.to[b]);
            const std::int64_t m = ax.times[a] * ay.times[b];
            s.r += part.r * m, s.g += part.g * m, s.b += part.b * m, s.n += part.n * m;
        }
    if (s.n == 0) return false;
    const std::int64_t total = ax.used * ay.used;
    const std::int64_t keyed = total - s.n;
    if (keyed > 0) {
        // Keyed pattern pixels let the picture underneath show through the
        // average.
        std::uint32_t o = 0;
        if (w.outputBits && x < w.outputW && y < w.outputH)
            o = reinterpret_cast<const std::uint32_t*>(w.outputBits + y * w.outputBpl)[x];
        s.r += keyed * ((o >> 16) & 0xff);
        s.g += keyed * ((o >> 8) & 0xff);
        s.b += keyed * (o & 0xff);
    }
    std::uint32_t r8, g8, b8;
    if (total == 1) {
        r8 = std::uint32_t(s.r), g8 = std::uint32_t(s.g), b8 = std::uint32_t(s.b);
    } else if (total < (std::int64_t(1) << 23)) {
        // Sums stay below 2^31 here, and 32-bit division is much cheaper.
        const std::uint32_t t = std::uint32_t(total);
        r8 = std::uint32_t(s.r) / t, g8 = std::uint32_t(s.g) / t, b8 = std::uint32_t(s.b) / t;
    } else {
        r8 = std::uint32_t(s.r / total), g8 = std::uint32_t(s.g / total), b8 = std::uint32_t(s.b / total);
    }
    colour = 0xff000000u | r8 << 16 | g8 << 8 | b8;
    return true;
}

// ---- Fine sampling ---------------------------------------------------------
//
// Continuous pattern coordinates: pattern pixel k covers [k, k + 1) and the
// exact mode's index of a point is the pixel its continuous coordinate falls
// in, so both modes place the pattern in the same spot. The footprint of a
// screen pixel is a box around its continuous coordinate whose sides follow
// the local scale of the mapping (from the neighbours' coordinates,
// extrapolated past the cell's edges rather than clamped to them); the box is
// integrated over the piecewise constant pattern with fractional weights at
// its ends. A box one pattern pixel wide is exactly bilinear interpolation
// between pixel centres, so enlarged patterns come out smooth; a box of many
// pixels is their area average, so shrunk patterns neither alias nor switch
// between averaged and point-sampled patches.

struct FinePoint {
    double x = 0, y = 0;
    float u = 0, v = 0;  // signed cell-local coordinates
    bool ok = false;
};

// Mirror a continuous coordinate the way the exact mode mirrors an index:
// index k becomes size - k (or -k), so [k, k + 1) becomes [size - k, size - k + 1).
inline double mirrored(double t, int size, bool noOffset) { return -t + 1 + (noOffset ? size : 0); }

FinePoint finePatternPoint(const Warp& w, const Cell& c, float u, float v) {
    const Data3D3& r = *w.r;
    float du = 0, dv = 0;
    if (!w.folds.empty()) foldDisplacement(w.folds, c.i, c.j, u, v, du, dv);
    const float px = (float(c.i) + u + du - float(r.patternOriginX)) * w.patternScale.x;
    const float py = (float(c.j) + v + dv - float(r.patternOriginY)) * w.patternScale.y;
    FinePoint p;
    p.u = u, p.v = v;
    double X = double(px) * r.patternCos - double(py) * r.patternSin + 0.5;
    double Y = double(px) * r.patternSin + double(py) * r.patternCos + 0.5;
    if (!(std::fabs(X) < double(kCoordLimit)) || !(std::fabs(Y) < double(kCoordLimit))) return p;
    const bool noOffset = r.patternOffsetX == 0 && r.patternOffsetY == 0;
    if (r.patternMirrorX) X = mirrored(X, w.pattern->w, noOffset);
    if (r.patternMirrorY) Y = mirrored(Y, w.pattern->h, noOffset);
    p.x = X + r.patternOffsetX;
    p.y = Y + r.patternOffsetY;
    p.ok = true;
    return p;
}

// Three rows of fine points around the row being filled, like PointCache.
class FineCache {
public:
    static constexpr bool kFast = false;  // the plain sampler's helpers
    struct Entry {
        FinePoint p;
        bool done = false;
    };
    FineCache(const Warp& w, const Cell& c, const CellRaster& raster)
        : w_(w), c_(c), x0_(raster.x0() - 1), width_(std::max(raster.x1() - raster.x0() + 3, 0)) {
        for (int k = 0; k < 3; ++k) rowY_[k] = std::numeric_limits<int>::min();
    }
    const FinePoint& at(int x, int y) {
        const int k = int(((y % 3) + 3) % 3);
        std::vector<Entry>& r = rows_[k];
        if (rowY_[k] != y) {
            r.assign(std::size_t(width_), Entry{});
            rowY_[k] = y;
        }
        Entry& e = r[std::size_t(x - x0_)];
        if (!e.done) {
            float u, v;
            c_.frame.uvSigned(float(x), float(y), u, v);
            e.p = w_.pattern ? finePatternPoint(w_, c_, u, v) : FinePoint{0, 0, u, v, false};
            e.p.u = u, e.p.v = v;
            e.done = true;
        }
        return e.p;
    }

private:
    const Warp& w_;
    const Cell& c_;
    int x0_, width_;
    int rowY_[3];
    std::vector<Entry> rows_[3];
};

// Derivative of one coordinate along one screen axis from the neighbours on
// either side: central where both are usable, one-sided otherwise.
inline double slope(const FinePoint& lo, const FinePoint& mid, const FinePoint& hi, double FinePoint::*axis) {
    if (lo.ok && hi.ok) return (hi.*axis - lo.*axis) / 2;
    if (hi.ok) return hi.*axis - mid.*axis;
    if (lo.ok) return mid.*axis - lo.*axis;
    return 0;
}

// Side of the footprint box along one pattern axis: the screen pixel's
// extent there (the spread of its parallelogram) combined with the one pixel
// of the reconstruction, so that enlarging ends at bilinear interpolation and
// shrinking at the area the pixel covers.
inline double footprintSide(double a, double b) {
    const double side = std::sqrt(1 + a * a + b * b);
    return std::min(side, double(kCoordLimit));
}

struct Filtered {
    double r = 0, g = 0, b = 0;     // weighted sums of unkeyed pixels
    double unkeyed = 0, keyed = 0;  // weights
};

// One axis of a footprint as pattern pixels with weights: at most kFineTaps,
// wrapped into the pattern or dropped when clipped.
struct AxisTaps {
    int n = 0;
    int index[kFineTaps + 1];
    double weight[kFineTaps + 1];
};

bool axisTaps(double t0, double t1, int size, bool clip, AxisTaps& out) {
    const std::int64_t k0 = std::int64_t(std::floor(t0));
    const std::int64_t k1 = std::int64_t(std::ceil(t1)) - 1;
    if (k1 - k0 + 1 > kFineTaps) return false;
    out.n = 0;
    for (std::int64_t k = k0; k <= k1; ++k) {
        const double wgt = std::min(t1, double(k + 1)) - std::max(t0, double(k));
        if (!(wgt > 0)) continue;
        if (clip && (k < 0 || k >= size)) continue;
        out.index[out.n] = int(positiveMod(k, size));
        out.weight[out.n++] = wgt;
    }
    return true;
}

// A long axis as up to three integer ranges with a weight each (the partial
// first pixel, the whole pixels between, the partial last pixel), each range
// wrapped or clipped like the exact sampler's.
struct AxisPieces {
    int n = 0;
    AxisSpan span[3];
    double weight[3];
};

AxisPieces axisPieces(double t0, double t1, int size, bool clip) {
    AxisPieces out;
    const std::int64_t k0 = std::int64_t(std::floor(t0));
    const std::int64_t k1 = std::int64_t(std::ceil(t1)) - 1;
    auto add = [&](std::int64_t a, std::int64_t b, double wgt) {
        if (a > b || !(wgt > 0)) return;
        const AxisSpan sp = axisSpan(a, b, size, clip);
        if (sp.count == 0) return;
        out.span[out.n] = sp;
        out.weight[out.n++] = wgt;
    };
    if (k0 == k1) {
        add(k0, k0, t1 - t0);
        return out;
    }
    add(k0, k0, double(k0 + 1) - t0);
    add(k0 + 1, k1 - 1, 1.0);
    add(k1, k1, t1 - double(k1));
    return out;
}

void filterBox(const Warp& w, PatternSource& p, bool clipX, bool clipY, double t0, double t1, double s0, double s1,
               Filtered& f) {
    AxisTaps tx, ty;
    if (axisTaps(t0, t1, p.w, clipX, tx) && axisTaps(s0, s1, p.h, clipY, ty) &&
        std::int64_t(tx.n) * ty.n <= kDirectSumArea) {
        for (int b = 0; b < ty.n; ++b) {
            const std::uint32_t* src = p.row(ty.index[b]);
            const std::uint8_t* key = p.keyed.empty() ? nullptr : p.keyed.data() + std::size_t(ty.index[b]) * p.w;
            double rr = 0, gg = 0, bb = 0, un = 0, ke = 0;
            for (int a = 0; a < tx.n; ++a) {
                const double wgt = tx.weight[a];
                const int k = tx.index[a];
                if (key && key[k]) {
                    ke += wgt;
                    continue;
                }
                const std::uint32_t v = src[k];
                rr += wgt * double((v >> 16) & 0xff);
                gg += wgt * double((v >> 8) & 0xff);
                bb += wgt * double(v & 0xff);
                un += wgt;
            }
            const double wy = ty.weight[b];
            f.r += wy * rr, f.g += wy * gg, f.b += wy * bb, f.unkeyed += wy * un, f.keyed += wy * ke;
        }
        return;
    }
    // A large footprint: whole rectangles, summed exactly as integers.
    const AxisPieces px = axisPieces(t0, t1, p.w, clipX);
    const AxisPieces py = axisPieces(s0, s1, p.h, clipY);
    for (int a = 0; a < px.n; ++a)
        for (int b = 0; b < py.n; ++b) {
            const AxisSpan& ax = px.span[a];
            const AxisSpan& ay = py.span[b];
            const double wgt = px.weight[a] * py.weight[b];
            for (int ia = 0; ia < ax.count; ++ia)
                for (int ib = 0; ib < ay.count; ++ib) {
                    const std::int64_t area = std::int64_t(ax.to[ia] - ax.from[ia] + 1) * (ay.to[ib] - ay.from[ib] + 1);
                    bool useTable = false;
                    if (area > kDirectSumArea && !w.directSums) {
                        std::call_once(p.tableOnce, [&p] { p.buildTable(); });
                        useTable = p.tableOk;
                    }
                    const Sums part = useTable ? rectTable(p, ax.from[ia], ax.to[ia], ay.from[ib], ay.to[ib])
                                               : rectDirect(p, ax.from[ia], ax.to[ia], ay.from[ib], ay.to[ib]);
                    const double m = wgt * double(ax.times[ia] * ay.times[ib]);
                    f.r += m * double(part.r), f.g += m * double(part.g), f.b += m * double(part.b);
                    f.unkeyed += m * double(part.n);
                    f.keyed += m * double(area - part.n);
                }
        }
}

// std::floor for a finite value far inside the int64 range, zero sign
// included.
inline double floorSmall(double t) {
    const std::int64_t k = std::int64_t(t);
    const double r = double(t < double(k) ? k - 1 : k);
    return r == 0 ? std::copysign(0.0, t) : r;
}

// axisTaps with the floor, ceil and wrap done in integers: the same taps.
bool axisTapsFast(double t0, double t1, int size, bool clip, AxisTaps& out) {
    std::int64_t k0 = std::int64_t(t0);
    if (t0 < double(k0)) --k0;
    std::int64_t c1 = std::int64_t(t1);
    if (t1 > double(c1)) ++c1;
    const std::int64_t k1 = c1 - 1;
    if (k1 - k0 + 1 > kFineTaps) return false;
    out.n = 0;
    if (k0 >= 0 && k1 < size) {  // the usual case: nothing wraps or is clipped
        for (std::int64_t k = k0; k <= k1; ++k) {
            const double wgt = std::min(t1, double(k + 1)) - std::max(t0, double(k));
            if (!(wgt > 0)) continue;
            out.index[out.n] = int(k);
            out.weight[out.n++] = wgt;
        }
        return true;
    }
    for (std::int64_t k = k0; k <= k1; ++k) {
        const double wgt = std::min(t1, double(k + 1)) - std::max(t0, double(k));
        if (!(wgt > 0)) continue;
        const bool in = k >= 0 && k < size;
        if (clip && !in) continue;
        out.index[out.n] = int(in ? k : positiveMod(k, size));
        out.weight[out.n++] = wgt;
    }
    return true;
}

// filterBox for the fast fill: small footprints summed with the same
// operations in the same order (without a key test when nothing is keyed);
// large ones go to filterBox itself.
void filterBoxFast(const Warp& w, PatternSource& p, bool clipX, bool clipY, double t0, double t1, double s0, double s1,
                   Filtered& f) {
    // Coordinates this far out are left to the plain code (the integer
    // floor needs them inside the int64 range).
    constexpr double kFar = 4e18;
    if (!(std::fabs(t0) < kFar && std::fabs(t1) < kFar && std::fabs(s0) < kFar && std::fabs(s1) < kFar)) {
        filterBox(w, p, clipX, clipY, t0, t1, s0, s1, f);
        return;
    }
    AxisTaps tx, ty;
    if (!axisTapsFast(t0, t1, p.w, clipX, tx) || !axisTapsFast(s0, s1, p.h, clipY, ty) ||
        std::int64_t(tx.n) * ty.n > kDirectSumArea) {
        filterBox(w, p, clipX, clipY, t0, t1, s0, s1, f);
        return;
    }
    const bool keyed = !p.keyed.empty();
    for (int b = 0; b < ty.n; ++b) {
        const std::uint32_t* src = p.row(ty.index[b]);
        double rr = 0, gg = 0, bb = 0, un = 0, ke = 0;
        if (keyed) {
            const std::uint8_t* key = p.keyed.data() + std::size_t(ty.index[b]) * p.w;
            for (int a = 0; a < tx.n; ++a) {
                const double wgt = tx.weight[a];
                const int k = tx.index[a];
                if (key[k]) {
                    ke += wgt;
                    continue;
                }
                const std::uint32_t v = src[k];
                rr += wgt * double((v >> 16) & 0xff);
                gg += wgt * double((v >> 8) & 0xff);
                bb += wgt * double(v & 0xff);
                un += wgt;
            }
        } else {
            for (int a = 0; a < tx.n; ++a) {
                const double wgt = tx.weight[a];
                const std::uint32_t v = src[tx.index[a]];
                rr += wgt * double((v >> 16) & 0xff);
                gg += wgt * double((v >> 8) & 0xff);
                bb += wgt * double(v & 0xff);
                un += wgt;
            }
        }
        const double wy = ty.weight[b];
        f.r += wy * rr, f.g += wy * gg, f.b += wy * bb, f.unkeyed += wy * un, f.keyed += wy * ke;
    }
}

template <bool Fast>
inline double floorOf(double t) {
    if constexpr (Fast)
        return std::fabs(t) < 4e18 ? floorSmall(t) : std::floor(t);
    else
        return std::floor(t);
}

inline std::uint32_t roundedChannel(double sum, double total) {
    const double v = sum / total + 0.5;
    if (!(v > 0)) return 0;
    return v >= 255 ? 255u : std::uint32_t(v);
}

// Both footprint sides, and the rounded colour of a filtered sum: the fast
// helpers do the x and y (red and green) halves in the two lanes of one
// register, with the same operations in the same order.
template <bool Fast>
inline void footprintSides(double ax, double bx, double ay, double by, double& sx, double& sy) {
#if defined(__SSE2__)
    if constexpr (Fast) {
        const __m128d a = _mm_setr_pd(ax, ay), b = _mm_setr_pd(bx, by);
        const __m128d side = _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_set1_pd(1.0), _mm_mul_pd(a, a)), _mm_mul_pd(b, b)));
        // min(side, limit) as std::min has it: limit only when limit < side.
        const __m128d limited = _mm_min_pd(_mm_set1_pd(double(kCoordLimit)), side);
        sx = _mm_cvtsd_f64(limited);
        sy = _mm_cvtsd_f64(_mm_unpackhi_pd(limited, limited));
        return;
    }
#endif
    sx = footprintSide(ax, bx);
    sy = footprintSide(ay, by);
}

inline std::uint32_t limitedChannel(double v) {
    if (!(v > 0)) return 0;
    return v >= 255 ? 255u : std::uint32_t(v);
}

template <bool Fast>
inline std::uint32_t roundedColour(const Filtered& f, double total) {
#if defined(__SSE2__)
    if constexpr (Fast) {
        const __m128d q = _mm_add_pd(_mm_div_pd(_mm_setr_pd(f.r, f.g), _mm_set1_pd(total)), _mm_set1_pd(0.5));
        const std::uint32_t r8 = limitedChannel(_mm_cvtsd_f64(q));
        const std::uint32_t g8 = limitedChannel(_mm_cvtsd_f64(_mm_unpackhi_pd(q, q)));
        return 0xff000000u | r8 << 16 | g8 << 8 | limitedChannel(f.b / total + 0.5);
    }
#endif
    return 0xff000000u | roundedChannel(f.r, total) << 16 | roundedChannel(f.g, total) << 8 |
           roundedChannel(f.b, total);
}

// The fine pattern sample of pixel (x, y). False when it is transparent: the
// centre lies outside a clipped pattern, or key colours make up half of the
// footprint or more. `Cache` is FineCache or the fast fill's row store: both
// give the same points.
template <class Cache>
bool samplePatternFine(const Warp& w, Cache& cache, int x, int y, std::uint32_t& colour) {
    const FinePoint& C = cache.at(x, y);
    if (!C.ok) return false;
    const FinePoint& L = cache.at(x - 1, y);
    const FinePoint& R = cache.at(x + 1, y);
    const FinePoint& U = cache.at(x, y - 1);
    const FinePoint& D = cache.at(x, y + 1);
    double sx, sy;
    footprintSides<Cache::kFast>(slope(L, C, R, &FinePoint::x), slope(U, C, D, &FinePoint::x),
                                 slope(L, C, R, &FinePoint::y), slope(U, C, D, &FinePoint::y), sx, sy);
    const Data3D3& r = *w.r;
    PatternSource& p = *w.pattern;
    constexpr bool fast = Cache::kFast;
    const double cx = floorOf<fast>(C.x), cy = floorOf<fast>(C.y);
    if (r.patternClipX && (cx < 0 || cx >= p.w)) return false;
    if (r.patternClipY && (cy < 0 || cy >= p.h)) return false;
    // Shift by whole pattern sizes so the centre lies in the pattern: the
    // same pixels, and the weights keep their precision.
    // (The fast helpers know that floor(cx / w) * w is +0 for 0 < cx < w.)
    const double kx = r.patternClipX || (fast && cx > 0 && cx < p.w) ? 0 : floorOf<fast>(cx / p.w) * p.w;
    const double ky = r.patternClipY || (fast && cy > 0 && cy < p.h) ? 0 : floorOf<fast>(cy / p.h) * p.h;
    const double X = C.x - kx, Y = C.y - ky;
    Filtered f;
    if constexpr (fast)
        filterBoxFast(w, p, r.patternClipX, r.patternClipY, X - sx / 2, X + sx / 2, Y - sy / 2, Y + sy / 2, f);
    else
        filterBox(w, p, r.patternClipX, r.patternClipY, X - sx / 2, X + sx / 2, Y - sy / 2, Y + sy / 2, f);
    const double total = f.unkeyed + f.keyed;
    if (!(total > 0) || !(f.unkeyed * 2 > total)) return false;
    if (f.keyed > 0) {
        // Keyed pattern pixels let the picture underneath show through.
        std::uint32_t o = 0;
        if (w.outputBits && x < w.outputW && y < w.outputH)
            o = reinterpret_cast<const std::uint32_t*>(w.outputBits + y * w.outputBpl)[x];
        f.r += f.keyed * double((o >> 16) & 0xff);
        f.g += f.keyed * double((o >> 8) & 0xff);
        f.b += f.keyed * double(o & 0xff);
    }
    colour = roundedColour<Cache::kFast>(f, total);
    return true;
}

// Continuous relief coordinates of signed cell-local (u, v); no half-pixel
// shift, as the exact mode truncates them without one.
bool reliefPoint(const Warp& w, const Cell& c, float u, float v, double& X, double& Y) {
    const Data3D3& r = *w.r;
    const float rx = (float(c.i) + u - float(r.reliefOriginX)) * w.reliefScale.x;
    const float ry = (float(c.j) + v - float(r.reliefOriginY)) * w.reliefScale.y;
    X = double(rx) * r.reliefCos - double(ry) * r.reliefSin;
    Y = double(rx) * r.reliefSin + double(ry) * r.reliefCos;
    if (!(std::fabs(X) < double(kCoordLimit)) || !(std::fabs(Y) < double(kCoordLimit))) return false;
    const bool noOffset = r.reliefOffsetX == 0 && r.reliefOffsetY == 0;
    if (r.reliefMirrorX) X = mirrored(X, w.relief.width(), noOffset);
    if (r.reliefMirrorY) Y = mirrored(Y, w.relief.height(), noOffset);
    X += r.reliefOffsetX;
    Y += r.reliefOffsetY;
    return true;
}

// The relief's brightness at pixel (x, y), filtered like the pattern. False
// when the centre lies outside a clipped relief (nothing is modulated).
template <class Cache>
bool reliefLumFine(const Warp& w, const Cell& c, Cache& cache, int x, int y, double& lum) {
    FinePoint n[5];  // C, L, R, U, D in relief coordinates
    const int dx[5] = {0, -1, 1, 0, 0}, dy[5] = {0, 0, 0, -1, 1};
    for (int k = 0; k < 5; ++k) {
        const FinePoint& e = cache.at(x + dx[k], y + dy[k]);
        n[k].ok = reliefPoint(w, c, e.u, e.v, n[k].x, n[k].y);
    }
    if (!n[0].ok) return false;
    const double sx = footprintSide(slope(n[1], n[0], n[2], &FinePoint::x), slope(n[3], n[0], n[4], &FinePoint::x));
    const double sy = footprintSide(slope(n[1], n[0], n[2], &FinePoint::y), slope(n[3], n[0], n[4], &FinePoint::y));
    const Data3D3& r = *w.r;
    PatternSource& p = *w.reliefLum;
    const double cx = std::floor(n[0].x), cy = std::floor(n[0].y);
    if (r.reliefClipX && (cx < 0 || cx >= p.w)) return false;
    if (r.reliefClipY && (cy < 0 || cy >= p.h)) return false;
    const double kx = r.reliefClipX ? 0 : std::floor(cx / p.w) * p.w;
    const double ky = r.reliefClipY ? 0 : std::floor(cy / p.h) * p.h;
    const double X = n[0].x - kx, Y = n[0].y - ky;
    Filtered f;
    if constexpr (Cache::kFast)
        filterBoxFast(w, p, r.reliefClipX, r.reliefClipY, X - sx / 2, X + sx / 2, Y - sy / 2, Y + sy / 2, f);
    else
        filterBox(w, p, r.reliefClipX, r.reliefClipY, X - sx / 2, X + sx / 2, Y - sy / 2, Y + sy / 2, f);
    if (!(f.unkeyed > 0)) return false;
    lum = f.r / f.unkeyed;
    return true;
}

// The relief's brightness as a grey picture (red = green = blue = the exact
// mode's integer brightness), so the pattern filter can read it.
bool prepareReliefLum(const QImage& relief, PatternSource& out) {
    const int rw = relief.width(), rh = relief.height();
    QImage grey = newPicture(rw, rh, QImage::Format_RGB32);
    needMemory(!grey.isNull());
    for (int y = 0; y < rh; ++y) {
        const std::uint32_t* src = reinterpret_cast<const std::uint32_t*>(relief.constScanLine(y));
        std::uint32_t* dst = reinterpret_cast<std::uint32_t*>(grey.scanLine(y));
        for (int x = 0; x < rw; ++x) {
            const std::uint32_t p = src[x];
            const std::uint32_t lum =
                std::uint32_t((11 * int((p >> 16) & 0xff) + 16 * int((p >> 8) & 0xff) + 5 * int(p & 0xff)) / 32);
            dst[x] = 0xff000000u | lum << 16 | lum << 8 | lum;
        }
    }
    out.setImage(grey);
    return true;
}

inline std::uint32_t scaleGrey(std::uint32_t p, float s) {
    const int r = roundChannel(float((p >> 16) & 0xff) * s / 255.0f);
    const int g = roundChannel(float((p >> 8) & 0xff) * s / 255.0f);
    const int b = roundChannel(float(p & 0xff) * s / 255.0f);
    return 0xff000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

int exactReliefLum(const Warp& w, const Cell& c, float u, float v);
void applyRelief(const Warp& w, int x, int y, float q);

template <class Cache>
void modulateRelief(const Warp& w, const Cell& c, Cache* fine, int x, int y, float u, float v) {
    const Data3D3& r = *w.r;
    const int ref = r.reliefRefOn ? r.reliefRef : 128;
    float q;
    if (fine) {
        double lum;
        if (!reliefLumFine(w, c, *fine, x, y, lum)) return;
        q = float((lum - ref) / 128.0);
    } else {
        const int lum = exactReliefLum(w, c, u, v);
        if (lum < 0) return;
        q = float(lum - ref) / 128.0f;
    }
    applyRelief(w, x, y, q);
}

// The exact mode's relief brightness at (u, v): the pixel its truncated
// coordinates fall on; -1 outside a clipped relief.
int exactReliefLum(const Warp& w, const Cell& c, float u, float v) {
    const Data3D3& r = *w.r;
    const int rw = w.relief.width(), rh = w.relief.height();
    const float rx = (float(c.i) + u - float(r.reliefOriginX)) * w.reliefScale.x;
    const float ry = (float(c.j) + v - float(r.reliefOriginY)) * w.reliefScale.y;
    std::int64_t X, Y;
    if (!toCoord(double(rx) * r.reliefCos - double(ry) * r.reliefSin, X) ||
        !toCoord(double(rx) * r.reliefSin + double(ry) * r.reliefCos, Y))
        return -1;
    const bool noOffset = r.reliefOffsetX == 0 && r.reliefOffsetY == 0;
    if (r.reliefMirrorX) X = -X + (noOffset ? rw : 0);
    if (r.reliefMirrorY) Y = -Y + (noOffset ? rh : 0);
    X += r.reliefOffsetX;
    Y += r.reliefOffsetY;
    if (r.reliefClipX && (X < 0 || X >= rw)) return -1;
    if (r.reliefClipY && (Y < 0 || Y >= rh)) return -1;
    X = positiveMod(X, rw);
    Y = positiveMod(Y, rh);
    const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(w.reliefBits + Y * w.reliefBpl)[X];
    return (11 * int((p >> 16) & 0xff) + 16 * int((p >> 8) & 0xff) + 5 * int(p & 0xff)) / 32;
}

// Relief factor F from the brightness offset q = (lum - ref) / 128.
void applyRelief(const Warp& w, int x, int y, float q) {
    const Data3D3& r = *w.r;
    const double F = double(q) * r.reliefStrength / 100 + 1;
    if (w.patterned) {
        std::uint32_t* wp = reinterpret_cast<std::uint32_t*>(w.workBits + y * w.workBpl) + x;
        const std::uint32_t o = *wp;
        const int rr = roundChannel(double((o >> 16) & 0xff) * F);
        const int gg = roundChannel(double((o >> 8) & 0xff) * F);
        const int bb = roundChannel(double(o & 0xff) * F);
        *wp = 0xff000000u | std::uint32_t(rr) << 16 | std::uint32_t(gg) << 8 | std::uint32_t(bb);
    } else if (w.brightness) {
        const double b = 100 * F;
        std::int32_t value = 100;
        if (b >= 2147483647.0)
            value = std::numeric_limits<std::int32_t>::max();
        else if (b <= -2147483648.0)
            value = std::numeric_limits<std::int32_t>::min();
        else if (b == b)
            value = std::int32_t(b);
        w.brightness[std::size_t(y) * w.W + x] = value;
    }
}

// Colour and relief of one processed pixel. Returns true when the pixel came
// out transparent (its cover bit must go back to 1).
bool fillPixel(const Warp& w, Cell& c, const CellRaster& raster, PointCache& cache, FineCache* fine, int x, int y) {
    const Data3D3& r = *w.r;
    const PointCache::Entry& here = cache.uv(cache.row(y), x, y);
    const float u = here.u, v = here.v;
    const float s = pixelLight(c.sA, c.sB, c.sC, c.sD, u, v);
    std::uint32_t* wp = reinterpret_cast<std::uint32_t*>(w.workBits + y * w.workBpl) + x;
    bool transparent = false;
    if (r.patternOn && w.pattern) {
        std::uint32_t sample;
        if (fine ? samplePatternFine(w, *fine, x, y, sample) : samplePattern(w, c, raster, cache, x, y, sample))
            *wp = shadeColour(sample, s, w.tint);
        else
            transparent = true;
    } else if (r.patternOn && r.fillColourMode) {
        if (w.fillKeyed)
            transparent = true;
        else
            *wp = shadeColour(w.fillColour, s, w.tint);
    } else if (r.patternOn && !r.ignoreRegion) {
        *wp = scaleGrey(w.fillColour, s);
    } else {
        *wp = scaleGrey(*wp, s);
    }
    if (w.reliefActive) modulateRelief(w, c, fine, x, y, u, v);
    return transparent;
}

struct Run {
    int y, x0, x1;
};

// ---- Fast cell fill --------------------------------------------------------
//
// The parallel warp fills its cells with the same arithmetic as fillPixel and
// the samplers above, reorganised for speed. Everything a pixel needs from
// its cell (cell-local and pattern coordinates) is a pure function of cell
// and pixel, so it is computed for whole column ranges of a row at a time
// into arrays instead of being looked up pixel by pixel; per-region
// invariants are taken out of the pixel loop; and a run of pixels is shaded
// by one row call. The plain path stays the reference: the mapping tests
// compare the two byte for byte.

// pixelLight for the fill loop, inline here (the same expression, compiled
// with the mapping sources' floating-point settings).
inline float lightOf(const Cell& c, float u, float v) {
    float s = (c.sA * (1 - v) + c.sD * v) * (1 - u) + (c.sC * v + c.sB * (1 - v)) * u;
    if (!(s > 0)) return 0;
    if (s > 510) s = 510;
    return s;
}

// The per-region constants of the exact pattern coordinates (patternCoords).
struct PatternMap {
    float ox = 0, oy = 0, sx = 0, sy = 0;
    double cs = 1, sn = 0;
    bool mirrorX = false, mirrorY = false;
    std::int64_t addX = 0, addY = 0;  // added to a mirrored coordinate
    std::int64_t offX = 0, offY = 0;
};

PatternMap patternMap(const Warp& w) {
    const Data3D3& r = *w.r;
    PatternMap m;
    m.ox = float(r.patternOriginX), m.oy = float(r.patternOriginY);
    m.sx = w.patternScale.x, m.sy = w.patternScale.y;
    m.cs = r.patternCos, m.sn = r.patternSin;
    m.mirrorX = r.patternMirrorX, m.mirrorY = r.patternMirrorY;
    const bool noOffset = r.patternOffsetX == 0 && r.patternOffsetY == 0;
    if (w.pattern && noOffset) m.addX = w.pattern->w, m.addY = w.pattern->h;
    m.offX = r.patternOffsetX, m.offY = r.patternOffsetY;
    return m;
}

// CellFrame::uv with the four edge distances side by side: the same float
// operations lane by lane, so the same values.
class FrameLanes {
public:
    void set(const CellFrame& f) {
        frame_ = &f;
#if defined(__SSE2__)
        // Lanes DA, BC, AB, CD.
        a_ = _mm_setr_ps(f.da.a, f.bc.a, f.ab.a, f.cd.a);
        b_ = _mm_setr_ps(f.da.b, f.bc.b, f.ab.b, f.cd.b);
        c_ = _mm_setr_ps(f.da.c, f.bc.c, f.ab.c, f.cd.c);
        len_ = _mm_setr_ps(f.da.length, f.bc.length, f.ab.length, f.cd.length);
        sign_ = _mm_setr_ps(f.sDA, f.sBC, f.sAB, f.sCD);
#endif
    }
    // CellFrame::uvSigned likewise.
    void uvSigned(float x, float y, float& u, float& v) const {
#if defined(__SSE2__)
        u = v = 0;
        if (frame_->degenerate) return;
        const __m128 fx = _mm_set1_ps(x), fy = _mm_set1_ps(y);
        const __m128 t = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a_, fx), _mm_mul_ps(b_, fy)), c_);
        const __m128 d = _mm_div_ps(_mm_mul_ps(sign_, t), len_);  // dDA, dBC, dAB, dCD
        const __m128 sums = _mm_add_ps(d, _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1)));
        const float du = _mm_cvtss_f32(sums), dv = _mm_cvtss_f32(_mm_movehl_ps(sums, sums));
        if (du == 0 || dv == 0 || !std::isfinite(du) || !std::isfinite(dv)) return;
        const __m128 q = _mm_div_ps(d, sums);
        u = _mm_cvtss_f32(q);
        v = _mm_cvtss_f32(_mm_movehl_ps(q, q));
#else
        frame_->uvSigned(x, y, u, v);
#endif
    }
    void uv(int x, int y, float& u, float& v) const {
#if defined(__SSE2__)
        u = v = 0;
        if (frame_->degenerate) return;
        const __m128 fx = _mm_set1_ps(float(x)), fy = _mm_set1_ps(float(y));
        const __m128 t = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a_, fx), _mm_mul_ps(b_, fy)), c_);
        const __m128 d = _mm_div_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), t), len_);           // dDA, dBC, dAB, dCD
        const __m128 sums = _mm_add_ps(d, _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1)));  // du, -, dv, -
        const float du = _mm_cvtss_f32(sums), dv = _mm_cvtss_f32(_mm_movehl_ps(sums, sums));
        if (du == 0 || dv == 0) return;
        const __m128 q = _mm_div_ps(d, sums);
        u = _mm_cvtss_f32(q);
        v = _mm_cvtss_f32(_mm_movehl_ps(q, q));
#else
        frame_->uv(x, y, u, v);
#endif
    }

private:
    const CellFrame* frame_ = nullptr;
#if defined(__SSE2__)
    __m128 a_, b_, c_, len_, sign_;
#endif
};

// A pixel's exact cell-local and pattern coordinates.
struct ExactPoint {
    float u = 0, v = 0;
    std::int64_t x = 0, y = 0;
    bool ok = false;
};

// Three rows of per-pixel values around the row being filled, indexed by
// document column over the cell's window and a pixel either side. Each row
// holds one contiguous column range, grown as runs ask for more.
template <class Entry>
class RowStore {
public:
    void reset(int x0, int width) {
        base_ = x0;
        for (Slot& s : slots_) {
            s.y = std::numeric_limits<int>::min();
            s.lo = 0, s.hi = -1;
            if (s.e.size() < std::size_t(width)) s.e.resize(std::size_t(width));
        }
    }
    // Makes row y hold at least columns a..b; fill(y, from, to, out)
    // computes columns from..to into out[0 .. to - from].
    template <class Fill>
    void ensure(int y, int a, int b, Fill&& fill) {
        Slot& s = slot(y);
        if (s.y != y) {
            s.y = y;
            fill(y, a, b, &s.e[std::size_t(a - base_)]);
            s.lo = a, s.hi = b;
            return;
        }
        if (a < s.lo) fill(y, a, s.lo - 1, &s.e[std::size_t(a - base_)]), s.lo = a;
        if (b > s.hi) fill(y, s.hi + 1, b, &s.e[std::size_t(s.hi + 1 - base_)]), s.hi = b;
    }
    // Row y's entries, so that row(y)[x - base()] is column x.
    const Entry* row(int y) const { return slots_[mod3(y)].e.data(); }
    int base() const { return base_; }

private:
    struct Slot {
        int y = std::numeric_limits<int>::min();
        int lo = 0, hi = -1;
        std::vector<Entry> e;
    };
    static int mod3(int y) { return ((y % 3) + 3) % 3; }
    Slot& slot(int y) { return slots_[mod3(y)]; }
    Slot slots_[3];
    int base_ = 0;
};

void computeExactPoints(const Warp& w, const Cell& c, const FrameLanes& frame, const PatternMap& m, int y, int a, int b,
                        ExactPoint* out) {
    const float fi = float(c.i), fj = float(c.j);
    const bool folds = !w.folds.empty();
    for (int x = a; x <= b; ++x) {
        ExactPoint& e = out[x - a];
        frame.uv(x, y, e.u, e.v);
        float du = 0, dv = 0;
        if (folds) foldDisplacement(w.folds, c.i, c.j, e.u, e.v, du, dv);
        const float px = (fi + e.u + du - m.ox) * m.sx;
        const float py = (fj + e.v + dv - m.oy) * m.sy;
        const double X = double(px) * m.cs - double(py) * m.sn + 0.5;
        const double Y = double(px) * m.sn + double(py) * m.cs + 0.5;
        e.ok = std::fabs(X) < double(kCoordLimit) && std::fabs(Y) < double(kCoordLimit);
        if (!e.ok) {
            e.x = e.y = 0;
            continue;
        }
        std::int64_t ix = std::int64_t(X), iy = std::int64_t(Y);
        if (m.mirrorX) ix = -ix + m.addX;
        if (m.mirrorY) iy = -iy + m.addY;
        e.x = ix + m.offX;
        e.y = iy + m.offY;
    }
}

// finePatternPoint with the region's constants taken out of the loop.
void computeFinePoints(const Warp& w, const Cell& c, const FrameLanes& frame, const PatternMap& m, int y, int a, int b,
                       FinePoint* out) {
    const float fi = float(c.i), fj = float(c.j);
    const bool folds = !w.folds.empty();
    const int addX = int(m.addX), addY = int(m.addY);
    const double offX = double(m.offX), offY = double(m.offY);
    for (int x = a; x <= b; ++x) {
        float u, v;
        frame.uvSigned(float(x), float(y), u, v);
        FinePoint& p = out[x - a];
        p = FinePoint{0, 0, u, v, false};
        if (!w.pattern) continue;
        float du = 0, dv = 0;
        if (folds) foldDisplacement(w.folds, c.i, c.j, u, v, du, dv);
        const float px = (fi + u + du - m.ox) * m.sx;
        const float py = (fj + v + dv - m.oy) * m.sy;
        double X = double(px) * m.cs - double(py) * m.sn + 0.5;
        double Y = double(px) * m.sn + double(py) * m.cs + 0.5;
        if (!(std::fabs(X) < double(kCoordLimit)) || !(std::fabs(Y) < double(kCoordLimit))) continue;
        if (m.mirrorX) X = -X + 1 + addX;
        if (m.mirrorY) Y = -Y + 1 + addY;
        p.x = X + offX;
        p.y = Y + offY;
        p.ok = true;
    }
}

// The fine points of a cell as the fine sampler asks for them.
class FineRows {
public:
    static constexpr bool kFast = true;  // the fast fill's helpers
    RowStore<FinePoint> store;
    // The rows around row y, taken once per run.
    void focus(int y) {
        y_ = y;
        rows_[0] = store.row(y - 1), rows_[1] = store.row(y), rows_[2] = store.row(y + 1);
    }
    const FinePoint& at(int x, int y) const { return rows_[y - y_ + 1][x - store.base()]; }

private:
    int y_ = 0;
    const FinePoint* rows_[3] = {nullptr, nullptr, nullptr};
};

// samplePattern over the row store: the same footprint rule and sums.
bool sampleExactFast(const Warp& w, Cell& c, const ExactPoint* up, const ExactPoint* here, const ExactPoint* down,
                     bool inL, bool inR, bool inU, bool inD, int x, int y, std::uint32_t& colour) {
    // here[-1], here[0], here[1]: the pixel's row around it; up and down:
    // the pixels above and below.
    if (!here[0].ok || !here[-1].ok || !here[1].ok || !up->ok || !down->ok) return false;
    struct P {
        std::int64_t x, y;
    };
    P C{here[0].x, here[0].y}, L{here[-1].x, here[-1].y}, R{here[1].x, here[1].y};
    P U{up->x, up->y}, D{down->x, down->y};
    neighbourRule(C, L, R, U, D, inL, inR, inU, inD, c.hx, c.hy);
    const std::int64_t xmin = std::min(std::min(std::min(L.x, R.x), std::min(U.x, D.x)), C.x);
    const std::int64_t xmax = std::max(std::max(std::max(L.x, R.x), std::max(U.x, D.x)), C.x);
    const std::int64_t ymin = std::min(std::min(std::min(L.y, R.y), std::min(U.y, D.y)), C.y);
    const std::int64_t ymax = std::max(std::max(std::max(L.y, R.y), std::max(U.y, D.y)), C.y);
    std::int64_t bx0 = C.x - (C.x - xmin) / 2, bx1 = C.x + (xmax - C.x) / 2;
    std::int64_t by0 = C.y - (C.y - ymin) / 2, by1 = C.y + (ymax - C.y) / 2;

    const Data3D3& r = *w.r;
    PatternSource& p = *w.pattern;
    const bool centreInX = C.x >= 0 && C.x < p.w, centreInY = C.y >= 0 && C.y < p.h;
    if (r.patternClipX && !centreInX) return false;
    if (r.patternClipY && !centreInY) return false;
    if (!centreInX) {
        const std::int64_t kx = floorDiv(C.x, p.w) * p.w;
        bx0 -= kx, bx1 -= kx;
    }
    if (!centreInY) {
        const std::int64_t ky = floorDiv(C.y, p.h) * p.h;
        by0 -= ky, by1 -= ky;
    }

    Sums s;
    std::int64_t total;
    if (bx0 >= 0 && bx1 < p.w && by0 >= 0 && by1 < p.h && bx0 <= bx1 && by0 <= by1 &&
        (bx1 - bx0 + 1) * (by1 - by0 + 1) <= kDirectSumArea) {
        // The usual footprint: a few pattern pixels, no wrap and no clip
        // (what axisSpan gives as one interval per axis, summed directly).
        const int x0 = int(bx0), x1 = int(bx1), y0 = int(by0), y1 = int(by1);
        total = std::int64_t(x1 - x0 + 1) * (y1 - y0 + 1);
        if (p.keyed.empty()) {
            std::uint32_t sr = 0, sg = 0, sb = 0;
            for (int yy = y0; yy <= y1; ++yy) {
                const std::uint32_t* src = p.row(yy);
                for (int xx = x0; xx <= x1; ++xx) {
                    const std::uint32_t v = src[xx];
                    sr += (v >> 16) & 0xff, sg += (v >> 8) & 0xff, sb += v & 0xff;
                }
            }
            s = Sums{sr, sg, sb, total};
        } else {
            s = rectDirect(p, x0, x1, y0, y1);
        }
    } else {
        const AxisSpan ax = axisSpan(bx0, bx1, p.w, r.patternClipX);
        const AxisSpan ay = axisSpan(by0, by1, p.h, r.patternClipY);
        if (ax.count == 0 || ay.count == 0) return false;
        std::int64_t distinct = 0;
        for (int a = 0; a < ax.count; ++a)
            for (int b = 0; b < ay.count; ++b)
                distinct += std::int64_t(ax.to[a] - ax.from[a] + 1) * (ay.to[b] - ay.from[b] + 1);
        bool useTable = false;
        if (distinct > kDirectSumArea && !w.directSums) {
            std::call_once(p.tableOnce, [&p] { p.buildTable(); });
            useTable = p.tableOk;
        }
        for (int a = 0; a < ax.count; ++a)
            for (int b = 0; b < ay.count; ++b) {
                const Sums part = useTable ? rectTable(p, ax.from[a], ax.to[a], ay.from[b], ay.to[b])
                                           : rectDirect(p, ax.from[a], ax.to[a], ay.from[b], ay.to[b]);
                const std::int64_t mul = ax.times[a] * ay.times[b];
                s.r += part.r * mul, s.g += part.g * mul, s.b += part.b * mul, s.n += part.n * mul;
            }
        total = ax.used * ay.used;
    }
    if (s.n == 0) return false;
    const std::int64_t keyed = total - s.n;
    if (keyed > 0) {
        std::uint32_t o = 0;
        if (w.outputBits && x < w.outputW && y < w.outputH)
            o = reinterpret_cast<const std::uint32_t*>(w.outputBits + y * w.outputBpl)[x];
        s.r += keyed * ((o >> 16) & 0xff);
        s.g += keyed * ((o >> 8) & 0xff);
        s.b += keyed * (o & 0xff);
    }
    std::uint32_t r8, g8, b8;
    if (total == 1) {
        r8 = std::uint32_t(s.r), g8 = std::uint32_t(s.g), b8 = std::uint32_t(s.b);
    } else if (total < (std::int64_t(1) << 23)) {
        const std::uint32_t t = std::uint32_t(total);
        r8 = std::uint32_t(s.r) / t, g8 = std::uint32_t(s.g) / t, b8 = std::uint32_t(s.b) / t;
    } else {
        r8 = std::uint32_t(s.r / total), g8 = std::uint32_t(s.g / total), b8 = std::uint32_t(s.b / total);
    }
    colour = 0xff000000u | r8 << 16 | g8 << 8 | b8;
    return true;
}

// Everything one cell fill keeps between its runs.
struct CellFill {
    PatternMap map;
    FrameLanes frame;
    RowStore<ExactPoint> exact;
    FineRows fine;
    std::vector<std::uint32_t> colour;
    std::vector<float> light, u, v;
    std::unique_ptr<bool[]> keep;
};

// The exact points a run's pixels ask for: its row and a pixel either side,
// and the rows above and below.
void ensureExactRows(const Warp& w, const Cell& c, CellFill& f, const Run& run) {
    auto fill = [&](int yy, int a, int b, ExactPoint* out) { computeExactPoints(w, c, f.frame, f.map, yy, a, b, out); };
    f.exact.ensure(run.y, run.x0 - 1, run.x1 + 1, fill);
    f.exact.ensure(run.y - 1, run.x0, run.x1, fill);
    f.exact.ensure(run.y + 1, run.x0, run.x1, fill);
}

// Fills one run of a cell's own pixels, left to right, as fillPixel does
// pixel by pixel; (y, x) of transparent pixels go to `transparent`.
void fillRunFast(const Warp& w, Cell& c, const CellRaster& raster, CellFill& f, const Run& run,
                 std::vector<std::int32_t>& transparent) {
    const Data3D3& r = *w.r;
    const int y = run.y, n = run.x1 - run.x0 + 1;
    const bool sampling = r.patternOn && w.pattern != nullptr;
    const bool exactSampling = sampling && !w.fine;
    const bool fineRows = w.fine && (sampling || w.reliefActive);
    if (exactSampling) ensureExactRows(w, c, f, run);
    if (fineRows) {
        auto fill = [&](int yy, int a, int b, FinePoint* out) {
            computeFinePoints(w, c, f.frame, f.map, yy, a, b, out);
        };
        f.fine.store.ensure(y, run.x0 - 1, run.x1 + 1, fill);
        f.fine.store.ensure(y - 1, run.x0, run.x1, fill);
        f.fine.store.ensure(y + 1, run.x0, run.x1, fill);
        f.fine.focus(y);
    }
    std::uint32_t* work = reinterpret_cast<std::uint32_t*>(w.workBits + y * w.workBpl);
    const int base = f.exact.base();
    // Every pixel of the run lies in the cell, so only the run's two ends
    // need the raster for their outer neighbour; the rows above and below
    // are read as bits (the run lies inside the raster's window).
    const int wx0 = raster.x0();
    const std::uint8_t* bitsUp = raster.rowBits(y - 1);
    const std::uint8_t* bitsDown = raster.rowBits(y + 1);
    auto bit = [wx0](const std::uint8_t* row, int x) {
        const int k = x - wx0;
        return row && maskBit(row, k);
    };
    const bool inFirstL = raster.inside(run.x0 - 1, y), inLastR = raster.inside(run.x1 + 1, y);
    const ExactPoint* up = exactSampling ? f.exact.row(y - 1) : nullptr;
    const ExactPoint* here = exactSampling ? f.exact.row(y) : nullptr;
    const ExactPoint* down = exactSampling ? f.exact.row(y + 1) : nullptr;
    for (int k = 0; k < n; ++k) {
        const int x = run.x0 + k;
        float u, v;
        if (exactSampling) {
            const ExactPoint& e = here[x - base];
            u = e.u, v = e.v;
        } else {
            f.frame.uv(x, y, u, v);
        }
        if (w.reliefActive) f.u[std::size_t(k)] = u, f.v[std::size_t(k)] = v;
        const float s = lightOf(c, u, v);
        f.light[std::size_t(k)] = s;
        bool keep = false;
        bool clear = false;
        if (sampling) {
            std::uint32_t sample;
            const bool ok =
                w.fine ? samplePatternFine(w, f.fine, x, y, sample)
                       : sampleExactFast(w, c, up + (x - base), here + (x - base), down + (x - base), k > 0 || inFirstL,
                                         k < n - 1 || inLastR, bit(bitsUp, x), bit(bitsDown, x), x, y, sample);
            if (ok)
                f.colour[std::size_t(k)] = sample, keep = true;
            else
                clear = true;
        } else if (r.patternOn && r.fillColourMode) {
            if (w.fillKeyed)
                clear = true;
            else
                f.colour[std::size_t(k)] = w.fillColour, keep = true;
        } else if (r.patternOn && !r.ignoreRegion) {
            work[x] = scaleGrey(w.fillColour, s);
        } else {
            work[x] = scaleGrey(work[x], s);
        }
        f.keep[std::size_t(k)] = keep;
        if (clear) transparent.push_back(y), transparent.push_back(x);
    }
    shadeRow(work + run.x0, f.colour.data(), f.light.data(), f.keep.get(), n, w.tint);
    if (w.reliefActive) {
        for (int k = 0; k < n; ++k) {
            const int x = run.x0 + k;
            if (w.fine)
                modulateRelief(w, c, &f.fine, x, y, f.u[std::size_t(k)], f.v[std::size_t(k)]);
            else
                modulateRelief(w, c, static_cast<FineRows*>(nullptr), x, y, f.u[std::size_t(k)], f.v[std::size_t(k)]);
        }
    }
}

// The plain warp: cells in order, each over its bounding box in row-major
// order.
void warpSequential(Warp& w) {
    CellRaster raster(w.limits);
    Cell c;
    for (int i = 0; i < w.cols - 1; ++i)
        for (int j = 0; j < w.rows - 1; ++j) {
            if (!w.usable(i, j)) continue;
            setupCell(w, c, i, j);
            if (!raster.build(c.quad, w.W, w.H)) continue;
            PointCache cache(w, c, raster);
            std::optional<FineCache> fine;
            if (w.fine) fine.emplace(w, c, raster);
            const int y0 = std::max(raster.y0(), 0), y1 = std::min(raster.y1(), w.H - 1);
            const int x0 = std::max(raster.x0(), 0), x1 = std::min(raster.x1(), w.W - 1);
            for (int y = y0; y <= y1; ++y) {
                uchar* visit = w.visitBits + y * w.visitBpl;
                uchar* cover = w.coverBits + y * w.coverBpl;
                for (int x = x0; x <= x1; ++x) {
                    if (!w.regionAllows(x, y) || !maskBit(visit, x) || !raster.inside(x, y)) continue;
                    clearMaskBit(visit, x);
                    clearMaskBit(cover, x);
                    if (fillPixel(w, c, raster, cache, fine ? &*fine : nullptr, x, y)) setMaskBit(cover, x);
                }
            }
        }
}

// The first and last set bit of a raster row of `width` bits; false when
// none is set. Bits past the width are not looked at.
bool rasterRowExtent(const std::uint8_t* bits, int width, int& first, int& last) {
    if (width <= 0) return false;
    const int bytes = (width + 7) / 8;
    const std::uint8_t tail = std::uint8_t(0xff << (8 * bytes - width));
    auto byteAt = [&](int b) { return b == bytes - 1 ? std::uint8_t(bits[b] & tail) : bits[b]; };
    int b0 = 0;
    while (b0 < bytes && byteAt(b0) == 0) ++b0;
    if (b0 == bytes) return false;
    int b1 = bytes - 1;
    while (byteAt(b1) == 0) --b1;
    first = b0 * 8;
    while (!((byteAt(first >> 3) >> (7 - (first & 7))) & 1)) ++first;
    last = b1 * 8 + 7;
    while (!((byteAt(last >> 3) >> (7 - (last & 7))) & 1)) --last;
    return true;
}

// 0..n-1 dealt out like cards to `threads` hands, so that the static split
// of a parallel loop gives every thread items from all over the region
// rather than one patch of it. Only the work split changes, never a result.
std::vector<std::int64_t> dealt(std::int64_t n, int threads) {
    std::vector<std::int64_t> order;
    order.reserve(std::size_t(n));
    for (int t = 0; t < threads; ++t)
        for (std::int64_t k = t; k < n; k += threads) order.push_back(k);
    return order;
}

// ---- Parallel warp ---------------------------------------------------------
//
// Ownership is settled first (rasterising and testing bits only), then the
// cells are filled side by side; each cell touches only the pixels it owns,
// and the cover bits of transparent pixels, which several cells share
// byte-wise, are written after the parallel part.

// A drawable cell's corners and the rows and columns of the picture its
// corners span; empty (y0 > y1) for a cell that cannot be drawn.
struct CellSpan {
    Quad quad;
    int y0 = 0, y1 = -1;
    int x0 = 0, x1 = -1;
};

// A run of pixels owned by cell `cell` (its index, i * cell rows + j).
struct CellRun {
    std::uint32_t cell;
    Run run;
};

// Ownership is settled in bands of this many rows.
constexpr int kOwnershipBand = 32;

// Ownership row kernel: in picture row y, cell `cell` takes the pixels of
// columns x0..x1 whose bit in its raster row is set, whose visit bit is still
// set and that the region row allows (a 0 bit; null: the region does not
// limit). Their visit and cover bits are cleared, and they are appended to
// `out` as runs, left to right. `raster` holds `rasterWidth` bits starting
// at document column rasterX0. Eight columns are handled at a time: the
// raster's bits for the byte's columns, the visit bits still set, the
// region's allowed bits, and the columns x0..x1.
void claimRow(uchar* visit, uchar* cover, const uchar* region, const std::uint8_t* raster, int rasterX0,
              int rasterWidth, int x0, int x1, int y, std::uint32_t cell, std::vector<CellRun>& out) {
    const int rowBytes = (rasterWidth + 7) / 8;
    auto rasterByte = [&](int k) {  // raster bits k .. k + 7, 0 outside the row
        const int kb = k >> 3, sh = k & 7;
        const unsigned lo = kb >= 0 && kb < rowBytes ? raster[kb] : 0u;
        const unsigned hi = kb + 1 >= 0 && kb + 1 < rowBytes ? raster[kb + 1] : 0u;
        return std::uint8_t(((lo << 8 | hi) << sh) >> 8);
    };
    int start = -1;
    const int g0 = x0 >> 3, g1 = x1 >> 3;
    for (int g = g0; g <= g1; ++g) {
        std::uint8_t lim = 0xff;
        if (g == g0) lim &= std::uint8_t(0xff >> (x0 & 7));
        if (g == g1) lim &= std::uint8_t(0xff << (7 - (x1 & 7)));
        std::uint8_t take = std::uint8_t(rasterByte(g * 8 - rasterX0) & visit[g] & lim);
        if (region) take &= std::uint8_t(~region[g]);
        if (take == 0xff && start >= 0) {
            visit[g] = 0, cover[g] = 0;
            continue;
        }
        if (take == 0 && start < 0) continue;
        visit[g] &= std::uint8_t(~take);
        cover[g] &= std::uint8_t(~take);
        for (int b = 0; b < 8; ++b) {
            const int x = g * 8 + b;
            if ((take >> (7 - b)) & 1) {
                if (start < 0) start = x;
            } else if (start >= 0) {
                out.push_back(CellRun{cell, Run{y, start, x - 1}});
                start = -1;
            }
        }
    }
    if (start >= 0) out.push_back(CellRun{cell, Run{y, start, x1}});
}

// Ownership of rows r0..r1: the band's cells in cell order, each over its
// raster's rows inside the band, so that a pixel goes to the first cell
// that reaches it. Writes only the band's rows of the masks.
void settleBand(const Warp& w, const std::vector<CellSpan>& spans, const std::vector<std::uint32_t>& cells, int r0,
                int r1, std::vector<CellRun>& out) {
    CellRaster raster(w.limits);
    for (const std::uint32_t k : cells) {
        if (!raster.build(spans[k].quad, w.W, w.H, r0, r1)) continue;
        const int y0 = std::max(raster.y0(), r0), y1 = std::min(raster.y1(), r1);
        const int wx0 = raster.x0(), rasterWidth = raster.x1() - wx0 + 1;
        for (int y = y0; y <= y1; ++y) {
            // Only the columns between the row's first and last raster
            // pixel can be taken.
            const std::uint8_t* bits = raster.rowBits(y);
            int first, last;
            if (!bits || !rasterRowExtent(bits, rasterWidth, first, last)) continue;
            const uchar* region = w.useRegionMask && w.regionBits ? w.regionBits + y * w.regionBpl : nullptr;
            if (w.useRegionMask && !region) continue;  // the region mask allows nothing
            claimRow(w.visitBits + y * w.visitBpl, w.coverBits + y * w.coverBpl, region, bits, wx0, rasterWidth,
                     std::max(wx0 + first, 0), std::min(wx0 + last, w.W - 1), y, k, out);
        }
    }
}

// The footprint extents a cell remembers (Cell::hx, hy) change only at
// pixels whose left and right neighbours both lie in the cell, and there the
// new extent is the larger in magnitude of the old one and values taken from
// the pixel's own points, the later on a tie (see neighbourRule). That choice
// is associative with 0 as its identity, so the extents in force at any run
// are the choice over the values of all earlier runs of the cell, whatever
// their grouping. A large cell can therefore be cut into pieces that are
// filled side by side: each piece starts from the extents summed up from the
// pieces before it, and every pixel sees the extents the row-major fill gives.
struct Extents {
    std::int64_t hx = 0, hy = 0;
};

inline std::int64_t laterLarger(std::int64_t p, std::int64_t q) { return abs64(p) > abs64(q) ? p : q; }

inline Extents combine(const Extents& before, const Extents& after) {
    return Extents{laterLarger(before.hx, after.hx), laterLarger(before.hy, after.hy)};
}

// What the exact fill of `run` does to the extents, starting from `e`: the
// same points and the same tests as fillRunFast and sampleExactFast, without
// sampling anything.
void scanRunExtents(const Warp& w, const Cell& c, const CellRaster& raster, CellFill& f, const Run& run, Extents& e) {
    const int y = run.y, n = run.x1 - run.x0 + 1;
    ensureExactRows(w, c, f, run);
    const int base = f.exact.base();
    const ExactPoint* up = f.exact.row(y - 1);
    const ExactPoint* here = f.exact.row(y);
    const ExactPoint* down = f.exact.row(y + 1);
    // Inner pixels have both neighbours in the cell; the run's ends ask the raster.
    const int k0 = raster.inside(run.x0 - 1, y) ? 0 : 1;
    const int k1 = raster.inside(run.x1 + 1, y) ? n - 1 : n - 2;
    for (int k = k0; k <= k1; ++k) {
        const int i = run.x0 + k - base;
        const ExactPoint &C = here[i], &L = here[i - 1], &R = here[i + 1];
        if (!C.ok || !L.ok || !R.ok || !up[i].ok || !down[i].ok) continue;
        e.hx = laterLarger(laterLarger(e.hx, R.x - C.x), C.x - L.x);
        e.hy = laterLarger(e.hy, C.y - L.y);
    }
}

// A piece of a cell's fill: some of its runs (row-major), and the extents in
// force at the first of them.
struct CellPiece {
    std::uint32_t cell = 0;
    std::size_t q0 = 0, q1 = 0;
    Extents start;
    bool last = true;     // the cell's last piece
    bool failed = false;  // its rows could not be rasterised
};

// Sets up cell k for a piece: the cell, its raster over the piece's rows and
// one row either side (rows come out the same whichever rows are built), and
// the fill's stores. False when memory ran out: the piece's pixels then stay
// as they were.
bool preparePiece(const Warp& w, const PatternMap& map, const CellPiece& p, const Run* runs, Cell& c,
                  CellRaster& raster, CellFill& f) {
    const int cellRows = w.rows - 1;
    const int i = int(p.cell / std::uint32_t(cellRows)), j = int(p.cell % std::uint32_t(cellRows));
    setupCell(w, c, i, j);
    if (!raster.build(c.quad, w.W, w.H, runs[p.q0].y - 1, runs[p.q1 - 1].y + 1)) return false;
    f.map = map;
    f.frame.set(c.frame);
    const int storeWidth = std::max(raster.x1() - raster.x0() + 3, 0);
    f.exact.reset(raster.x0() - 1, storeWidth);
    f.fine.store.reset(raster.x0() - 1, storeWidth);
    if (f.colour.size() < std::size_t(storeWidth)) {
        f.colour.resize(std::size_t(storeWidth));
        f.light.resize(std::size_t(storeWidth));
        f.u.resize(std::size_t(storeWidth));
        f.v.resize(std::size_t(storeWidth));
        f.keep.reset(new bool[std::size_t(storeWidth)]);
    }
    return true;
}

// Fills the piece's runs with the fast cell fill; the (y, x) pairs of its
// transparent pixels go to `transparent`.
void fillPiece(const Warp& w, const PatternMap& map, const CellPiece& p, const Run* runs,
               std::vector<std::int32_t>& transparent) {
    Cell c;
    CellRaster raster(w.limits);
    CellFill f;
    if (p.failed || !preparePiece(w, map, p, runs, c, raster, f)) return;
    c.hx = p.start.hx, c.hy = p.start.hy;
    for (std::size_t q = p.q0; q < p.q1; ++q) fillRunFast(w, c, raster, f, runs[q], transparent);
}

// What the piece's runs do to the extents; false when its rows could not be
// rasterised.
bool scanPiece(const Warp& w, const PatternMap& map, const CellPiece& p, const Run* runs, Extents& change) {
    Cell c;
    CellRaster raster(w.limits);
    CellFill f;
    if (!preparePiece(w, map, p, runs, c, raster, f)) return false;
    for (std::size_t q = p.q0; q < p.q1; ++q) scanRunExtents(w, c, raster, f, runs[q], change);
    return true;
}

void warpParallel(Warp& w) {
    const int cellCols = w.cols - 1, cellRows = w.rows - 1;
    const std::size_t cellCount = std::size_t(cellCols) * cellRows;
    // Ownership in cell order, band by band: a pixel's owner depends only on
    // the cells that contain it, so bands of rows are settled side by side,
    // each walking all cells in cell order over its own rows (and its own
    // bytes of the masks).
    std::vector<CellSpan> spans(cellCount);
    for (int i = 0; i < cellCols; ++i)
        for (int j = 0; j < cellRows; ++j) {
            CellSpan& cs = spans[std::size_t(i) * cellRows + j];
            if (!w.usable(i, j)) continue;  // stays empty
            cs.quad = cellQuad(w, i, j);
            cs.y0 = std::max(*std::min_element(cs.quad.y.begin(), cs.quad.y.end()), 0);
            cs.y1 = std::min(*std::max_element(cs.quad.y.begin(), cs.quad.y.end()), w.H - 1);
            cs.x0 = std::max(*std::min_element(cs.quad.x.begin(), cs.quad.x.end()), 0);
            cs.x1 = std::min(*std::max_element(cs.quad.x.begin(), cs.quad.x.end()), w.W - 1);
        }
    const int bands = (w.H + kOwnershipBand - 1) / kOwnershipBand;
    // The cells of each band, in cell order.
    std::vector<std::vector<std::uint32_t>> bandCells(static_cast<std::size_t>(bands));
    for (std::size_t k = 0; k < cellCount; ++k)
        if (spans[k].y0 <= spans[k].y1 && spans[k].x0 <= spans[k].x1)
            for (int b = spans[k].y0 / kOwnershipBand; b <= spans[k].y1 / kOwnershipBand; ++b)
                bandCells[std::size_t(b)].push_back(std::uint32_t(k));
    std::vector<std::vector<CellRun>> bandRuns(static_cast<std::size_t>(bands));
    const std::vector<std::int64_t> bandOrder = dealt(bands, threadCount());
    parallelFor(0, bands, [&](std::int64_t n) {
        const std::size_t b = std::size_t(bandOrder[std::size_t(n)]);
        const int r0 = int(b) * kOwnershipBand, r1 = std::min(w.H, r0 + kOwnershipBand) - 1;
        settleBand(w, spans, bandCells[b], r0, r1, bandRuns[b]);
    });
    // Each cell's runs, bands in order: row-major within the cell.
    std::vector<std::size_t> first(cellCount + 1, 0);
    for (const auto& band : bandRuns)
        for (const CellRun& br : band) ++first[br.cell + 1];
    for (std::size_t k = 0; k < cellCount; ++k) first[k + 1] += first[k];
    std::vector<Run> runs(first[cellCount]);
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (const auto& band : bandRuns)
            for (const CellRun& br : band) runs[next[br.cell]++] = br.run;
    }
    bandRuns.clear();
    std::vector<std::int64_t> owners;  // cells that own pixels
    for (std::size_t k = 0; k < cellCount; ++k)
        if (first[k + 1] > first[k]) owners.push_back(std::int64_t(k));
    // Cells are filled in pieces of whole runs, so that one large cell does
    // not keep a single thread busy while the others wait. The cut depends
    // only on the runs, never on the thread count.
    constexpr std::int64_t kPiecePixels = std::int64_t(1) << 15;
    std::vector<CellPiece> pieces;
    for (const std::int64_t owner : owners) {
        const std::size_t k = std::size_t(owner);
        for (std::size_t q = first[k]; q < first[k + 1];) {
            CellPiece p;
            p.cell = std::uint32_t(k);
            p.q0 = q;
            for (std::int64_t pixels = 0; q < first[k + 1] && pixels < kPiecePixels; ++q)
                pixels += runs[q].x1 - runs[q].x0 + 1;
            p.q1 = q;
            p.last = q == first[k + 1];
            pieces.push_back(p);
        }
    }
    const PatternMap map = patternMap(w);
    // Small warps are not worth waking the threads for. An owned pixel costs
    // a pattern sample and its shading, far more than a pixel of the row
    // kernels, so fewer of them repay the threads than kMinParallelPixels.
    constexpr std::int64_t kMinParallelOwnedPixels = 4096;
    std::int64_t owned = 0;
    for (const Run& run : runs) owned += run.x1 - run.x0 + 1;
    const Grain grain{owned, kMinParallelOwnedPixels};
    // Only the exact sampler remembers extents along a cell: the pieces
    // before a cell's last one are scanned for what they do to them.
    if (w.r->patternOn && w.pattern != nullptr && !w.fine) {
        std::vector<std::size_t> scanned;
        for (std::size_t n = 0; n < pieces.size(); ++n)
            if (!pieces[n].last) scanned.push_back(n);
        std::vector<Extents> change(pieces.size());
        const std::vector<std::int64_t> order = dealt(std::int64_t(scanned.size()), threadCount());
        parallelFor(0, std::int64_t(order.size()), grain, [&](std::int64_t m) {
            const std::size_t n = scanned[std::size_t(order[std::size_t(m)])];
            pieces[n].failed = !scanPiece(w, map, pieces[n], runs.data(), change[n]);
        });
        // Each piece starts where the pieces before it in its cell leave
        // off; after a piece that could not be scanned, the rest of its cell
        // stays as it was, as a cell that cannot be rasterised does.
        Extents running;
        bool broken = false;
        for (std::size_t n = 0; n < pieces.size(); ++n) {
            CellPiece& p = pieces[n];
            p.start = running;
            const bool scanFailed = p.failed;
            if (broken) p.failed = true;
            if (scanFailed) broken = true;
            running = combine(running, change[n]);
            if (p.last) running = Extents{}, broken = false;
        }
    }
    std::vector<std::vector<std::int32_t>> transparent(pieces.size());  // (y, x) pairs per piece
    const std::vector<std::int64_t> order = dealt(std::int64_t(pieces.size()), threadCount());
    parallelFor(0, std::int64_t(order.size()), grain, [&](std::int64_t m) {
        const std::size_t n = std::size_t(order[std::size_t(m)]);
        fillPiece(w, map, pieces[n], runs.data(), transparent[n]);
    });
    for (const auto& list : transparent)
        for (std::size_t q = 0; q + 1 < list.size(); q += 2)
            setMaskBit(w.coverBits + list[q] * w.coverBpl, list[q + 1]);
}

bool hasUsableMesh(const Data3D3& r) {
    return r.xUnitCount >= 2 && r.yUnitCount >= 2 &&
           r.meshPoints.size() >= std::size_t(r.xUnitCount) * std::size_t(r.yUnitCount);
}

// A node can be a cell corner when all its numbers are finite and it lies
// within kCornerLimit of the origin; anything else is damaged data.
bool nodeUsable(const MeshNode& p) {
    return std::fabs(p.x) <= kCornerLimit && std::fabs(p.y) <= kCornerLimit && std::isfinite(p.depth) &&
           std::isfinite(p.shadeOffset);
}

// Marks the cells that can be drawn; returns how many cannot.
std::int64_t markUsableCells(const Data3D3& r, std::vector<std::uint8_t>& usable) {
    const int cellCols = r.xUnitCount - 1, cellRows = r.yUnitCount - 1;
    usable.assign(std::size_t(cellCols) * std::size_t(cellRows), 0);
    std::vector<std::uint8_t> node(std::size_t(r.xUnitCount) * std::size_t(r.yUnitCount));
    for (std::size_t k = 0; k < node.size(); ++k) node[k] = nodeUsable(r.meshPoints[k]) ? 1 : 0;
    auto at = [&](int i, int j) { return node[std::size_t(j) * std::size_t(r.xUnitCount) + std::size_t(i)]; };
    std::int64_t skipped = 0;
    for (int i = 0; i < cellCols; ++i)
        for (int j = 0; j < cellRows; ++j) {
            const bool ok = at(i, j) && at(i + 1, j) && at(i + 1, j + 1) && at(i, j + 1);
            usable[std::size_t(i) * std::size_t(cellRows) + std::size_t(j)] = ok ? 1 : 0;
            if (!ok) ++skipped;
        }
    return skipped;
}

// The drawable cells' windows together may cover the picture a bounded
// number of times: real meshes tile their region, overlapping a little along
// folds. Beyond that the mesh is hostile and is refused as a whole.
bool cellWorkBounded(const Warp& w) {
    const Data3D3& r = *w.r;
    const int W = w.W, H = w.H;
    const double budget = 16.0 * double(W) * double(H) + double(1 << 20);
    double total = 0;
    for (int i = 0; i + 1 < r.xUnitCount; ++i)
        for (int j = 0; j + 1 < r.yUnitCount; ++j) {
            if (!w.usable(i, j)) continue;
            const MeshNode* n[4] = {r.node(i, j), r.node(i + 1, j), r.node(i + 1, j + 1), r.node(i, j + 1)};
            int x0 = int(n[0]->x), x1 = x0, y0 = int(n[0]->y), y1 = y0;
            for (int k = 1; k < 4; ++k) {
                x0 = std::min(x0, int(n[k]->x)), x1 = std::max(x1, int(n[k]->x));
                y0 = std::min(y0, int(n[k]->y)), y1 = std::max(y1, int(n[k]->y));
            }
            x0 = std::max(x0, -1), x1 = std::min(x1, W), y0 = std::max(y0, -1), y1 = std::min(y1, H);
            if (x0 <= x1 && y0 <= y1) total += double(x1 - x0 + 1) * double(y1 - y0 + 1);
            if (total > budget) return false;
        }
    return true;
}

bool usableMask(const QImage* m, int W, int H) {
    return m && !m->isNull() && m->depth() == 1 && m->width() >= W && m->height() >= H;
}

// The prepared copy: exact, then 32-bit (premultiplied unless it is RGB32),
// then blurred when asked. False for a region without a pattern picture.
bool preparePattern(const Data3D3& r, PatternSource& src) {
    if (!r.pattern || r.pattern->isNull() || r.pattern->width() <= 0 || r.pattern->height() <= 0) return false;
    QImage copy = r.pattern->copy();
    needMemory(!copy.isNull());
    if (copy.format() != QImage::Format_ARGB32_Premultiplied && copy.format() != QImage::Format_RGB32) {
        copy = copy.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        needMemory(!copy.isNull());
    }
    if (r.patternBlur > 0) {
        auto* effect = new QGraphicsBlurEffect;
        effect->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
        effect->setBlurRadius(r.patternBlur);
        // The helper takes the effect over in every case and releases it.
        const QImage blurred = applyGraphicsEffect(copy, effect);
        needMemory(!blurred.isNull());
        blitImage(copy, blurred, SRCCOPY);
    }
    src.setImage(copy);
    if (r.anyKeyColour) {
        src.keyed.assign(std::size_t(src.w) * src.h, 0);
        for (int y = 0; y < src.h; ++y) {
            const std::uint32_t* row = src.row(y);
            std::uint8_t* key = src.keyed.data() + std::size_t(y) * src.w;
            for (int x = 0; x < src.w; ++x) {
                const std::uint32_t p = row[x];
                key[x] = keyColourMatch(r, int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)) ? 1 : 0;
            }
        }
    }
    return true;
}

}  // namespace

bool isPatterned(const Data3D3& r) { return (r.pattern || r.fillColourMode) && r.patternOn; }

WarpResult renderMapping(TN3D& doc, Data3D3& r, QImage& work, int W, int H, WarpMode mode, RenderQuality quality) {
    WarpResult result;
    if (!r.dirty) return result;
    if (W <= 0 || H <= 0 || work.isNull() || work.depth() != 32 || work.width() < W || work.height() < H) return result;
    {
        const bool patterned = isPatterned(r);
        if (!patterned) {
            for (int y = 0; y < H; ++y) std::fill_n(reinterpret_cast<std::uint32_t*>(work.scanLine(y)), W, 0xffffffffu);
        }
        const bool reliefWanted = r.relief && r.reliefOn;
        const std::size_t pixels = std::size_t(W) * std::size_t(H);
        if (reliefWanted && !patterned && doc.brightnessTable.size() != pixels) doc.brightnessTable.assign(pixels, 100);
        if (!hasUsableMesh(r)) return result;

        Warp w;
        w.r = &r;
        w.limits = doc.limits;
        w.W = W, w.H = H;
        w.cols = r.xUnitCount, w.rows = r.yUnitCount;
        w.patterned = patterned;
        w.fine = quality == RenderQuality::Fine;
        result.skippedCells = markUsableCells(r, w.cellUsable);
        bool reached = cellWorkBounded(w);
        result.refused = !reached;

        if (reached) {
            w.light.assign(std::size_t(w.cols) * w.rows, 0.0);
            for (int i = 0; i + 1 < w.cols; ++i)
                for (int j = 0; j + 1 < w.rows; ++j) {
                    // A damaged node next to a drawable cell (its depth or
                    // shade offset not finite) lends it the fixed light.
                    const double value = cellLightValue(r, i, j);
                    w.light[std::size_t(j) * w.cols + i] = std::isfinite(value) ? value : 127.0;
                }
        }
        r.anyKeyColour = std::any_of(r.keyColourOn.begin(), r.keyColourOn.end(), [](bool b) { return b; });
        w.anyKey = r.anyKeyColour;

        PatternSource pattern;
        if (!r.fillColourMode && r.pattern) {
            if (preparePattern(r, pattern)) {
                w.pattern = &pattern;
            } else if (r.patternOn) {
                reached = false;  // an empty or unreadable pattern maps nothing
            }
        }
        const double ruler = doc.rulerScale();
        if (w.pattern) {
            w.patternScale = scaleFor(r.scaleMode, r.unitWidth, r.unitHeight, r.patternZoomX, r.patternZoomY,
                                      r.patternDpi, r.patternRepeat, pattern.w, ruler);
            if (r.patternOn && !w.patternScale.usable()) reached = false;
        }
        if (reliefWanted && !r.relief->isNull() && r.relief->width() > 0 && r.relief->height() > 0) {
            w.reliefScale = scaleFor(r.reliefScaleMode, r.unitWidth, r.unitHeight, r.reliefZoomX, r.reliefZoomY,
                                     r.reliefDpi, r.reliefRepeat, r.relief->width(), ruler);
            if (w.reliefScale.usable()) {
                const QImage::Format f = r.relief->format();
                w.relief = (f == QImage::Format_ARGB32 || f == QImage::Format_RGB32 ||
                            f == QImage::Format_ARGB32_Premultiplied)
                               ? *r.relief
                               : r.relief->convertToFormat(QImage::Format_ARGB32);
                needMemory(!w.relief.isNull());
                w.reliefActive = true;
                if (w.reliefActive) w.reliefBits = w.relief.constBits(), w.reliefBpl = w.relief.bytesPerLine();
            }
        }
        PatternSource reliefLum;
        if (w.reliefActive && w.fine) {
            prepareReliefLum(w.relief, reliefLum);
            w.reliefLum = &reliefLum;
        }
        if (!doc.brightnessTable.empty()) {
            if (doc.brightnessTable.size() != pixels)
                doc.brightnessTable.assign(pixels, 100);
            else
                std::fill(doc.brightnessTable.begin(), doc.brightnessTable.end(), 100);
            w.brightness = doc.brightnessTable.data();
        }
        w.tint = tintFactors(r.tintColour.red(), r.tintColour.green(), r.tintColour.blue());
        w.fillColour = r.fillColour.rgb();
        w.fillKeyed = w.anyKey && keyColourMatch(r, r.fillColour.red(), r.fillColour.green(), r.fillColour.blue());
        for (const Fold& f : r.folds)
            w.folds.push_back(FoldRecord{f.points[0].x(), f.points[0].y(), f.points[1].x(), f.points[1].y(),
                                         f.points[2].x(), f.points[2].y(), f.kind});

        // The coverage masks normally are the document's; without them the
        // warp still runs on masks of its own so the box comes out right.
        QImage ownVisit, ownCover;
        QImage* visit = r.visitTarget;
        QImage* cover = r.coverTarget;
        if (!usableMask(visit, W, H)) {
            ownVisit = makeMask(W, H, true);
            visit = &ownVisit;
        }
        if (!usableMask(cover, W, H)) {
            ownCover = makeMask(W, H, true);
            cover = &ownCover;
        }
        needMemory(!visit->isNull() && !cover->isNull());
        w.workBits = writableBits(work);
        w.workBpl = work.bytesPerLine();
        w.visitBits = writableBits(*visit);
        w.visitBpl = visit->bytesPerLine();
        w.coverBits = writableBits(*cover);
        w.coverBpl = cover->bytesPerLine();
        w.useRegionMask = !r.ignoreRegion;
        if (w.useRegionMask && usableMask(&r.regionMask, W, H)) {
            w.regionBits = r.regionMask.constBits();
            w.regionBpl = r.regionMask.bytesPerLine();
        }
        if (!doc.outputImage.isNull() && doc.outputImage.depth() == 32) {
            w.outputBits = doc.outputImage.constBits();
            w.outputBpl = doc.outputImage.bytesPerLine();
            w.outputW = doc.outputImage.width();
            w.outputH = doc.outputImage.height();
        }

        w.directSums = mode == WarpMode::Sequential;
        if (reached) {
            if (mode == WarpMode::Sequential)
                warpSequential(w);
            else
                warpParallel(w);
        }
        // storeBox reads the masks through the region's links.
        QImage* const savedVisit = r.visitTarget;
        QImage* const savedCover = r.coverTarget;
        r.visitTarget = visit;
        r.coverTarget = cover;
        storeBox(doc, r, work, W, H);
        r.visitTarget = savedVisit;
        r.coverTarget = savedCover;
        r.dirty = false;
    }
    return result;
}

}  // namespace loom
