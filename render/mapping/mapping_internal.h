#pragma once
// Building blocks of the warp, shading and compositing, shared between the
// mapping sources and exposed to the mapping tests. Not for other callers.
#include "core/limits.h"
#include "core/mask_bits.h"

#include <QImage>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

namespace loom {

class Data3D3;
class DibBuffer;

namespace mapping {

// ---- Light and colour ------------------------------------------------------

// Light value of mesh cell (i, j): the cell normal against the fixed light
// (10, -20, 30); a flat cell gives 255 plus the shade offset of point (i, j),
// a zero-length normal the fixed 127. The caller keeps i, j inside the mesh's
// cell range.
double cellLightValue(const Data3D3& region, int i, int j);

// Bilinear light of cell-local (u, v) from the corner values, limited to
// [0, 510].
float pixelLight(float sA, float sB, float sC, float sD, float u, float v);

struct Tint {
    float r = 0, g = 0, b = 0;  // add up to 1.5, or all 0 (no tint)
};
Tint tintFactors(int red, int green, int blue);

// Limit to 0..255, then add 0.5 and truncate.
inline int roundChannel(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v > 255) v = 255;
    return int(v + 0.5);
}

// Shades 0xAARRGGBB `colour` with light s (0..510) and the tint; alpha 255.
std::uint32_t shadeColour(std::uint32_t colour, float s, const Tint& tint);

// The row form of shadeColour for the warp: dst[x] := shadeColour(colour[x],
// light[x], tint) for every x < n with keep[x] set; the other dst pixels stay
// as they are. The same bytes as shadeColour pixel by pixel. (The flags are
// bools, not bytes, so that a caller filling them in a loop does not make
// the compiler assume every other value may have changed.)
void shadeRow(std::uint32_t* dst, const std::uint32_t* colour, const float* light, const bool* keep, int n,
              const Tint& tint);

// ---- Scales ----------------------------------------------------------------

// Pattern pixels per mesh unit for a scale mode (0..3; other values act as
// 0). rulerScale is the document's ruler scale. May be non-finite: callers
// test.
struct Scale {
    float x = 0, y = 0;
    bool usable() const;
};
Scale scaleFor(int mode, int unitWidth, int unitHeight, double zoomX, double zoomY, int dpi, int repeat,
               int pictureWidth, double rulerScale);

// ---- Cell rasterisation ----------------------------------------------------

// A cell's corners in document pixels, in the order A (i, j), B (i + 1, j),
// C (i + 1, j + 1), D (i, j + 1).
struct Quad {
    std::array<int, 4> x{}, y{};
};

// The pixel set of one cell, kept as bits over a window of the corners'
// bounding box. The window is the part of the box that can matter for a
// picture of W x H (the picture plus a one-pixel margin for the neighbour
// tests), so a cell that reaches far past the picture costs no more than the
// picture. Inside the window the bits are exactly those of the scan
// conversion of the whole box.
class CellRaster {
public:
    // The bit buffer is held to `limits` (the document's).
    explicit CellRaster(const Limits& limits);
    ~CellRaster();
    CellRaster(const CellRaster&) = delete;
    CellRaster& operator=(const CellRaster&) = delete;

    // Rasterises `q` for a picture of width x height, optionally only the
    // rows rowFrom..rowTo of it (rows are independent in this scan
    // conversion, so a row comes out the same whichever rows are built).
    // False when the window is empty or the bit buffer cannot be had (then
    // nothing is inside).
    bool build(const Quad& q, int width, int height, int rowFrom = INT_MIN, int rowTo = INT_MAX);

    bool inside(int x, int y) const {
        if (x < wx0_ || x > wx1_ || y < wy0_ || y > wy1_ || !bits_) return false;
        const std::uint8_t* row = bits_ + std::size_t(y - wy0_) * rowSize_;
        const int bx = x - wx0_;
        return maskBit(row, bx);
    }
    // Row y of the bits, window column k at bit 7 - (k & 7) of byte k >> 3;
    // null outside the window.
    const std::uint8_t* rowBits(int y) const {
        if (y < wy0_ || y > wy1_ || !bits_) return nullptr;
        return bits_ + std::size_t(y - wy0_) * rowSize_;
    }
    // Window in document pixels, inclusive; empty when x0 > x1.
    int x0() const { return wx0_; }
    int x1() const { return wx1_; }
    int y0() const { return wy0_; }
    int y1() const { return wy1_; }

private:
    void setSpan(std::uint8_t* row, int from, int to);  // window-relative, clipped

    DibBuffer* buffer_;
    Limits limits_;
    std::uint8_t* bits_ = nullptr;
    int rowSize_ = 0;
    int wx0_ = 0, wx1_ = -1, wy0_ = 0, wy1_ = -1;
};

// Cell-local coordinates from the distances to the edge lines.
struct EdgeLine {
    float a = 0, b = 0, c = 0, length = 0;
};
struct CellFrame {
    EdgeLine ab, bc, cd, da;
    bool degenerate = false;  // an edge of length 0: every pixel maps to (0, 0)
    // +1 or -1 per edge line: the sign its equation has on the cell's side
    // (taken at the centre of the corners).
    float sAB = 1, sBC = 1, sCD = 1, sDA = 1;
    void set(const Quad& q);
    // The design program's coordinates: unsigned distances, so a point
    // outside the cell is mirrored back into it.
    void uv(int x, int y, float& u, float& v) const;
    // Signed distances: inside the cell the same values as uv (bit for bit),
    // outside it the mapping continues past the edges (u < 0 beyond DA,
    // u > 1 beyond BC), which is what a footprint or a sub-pixel sample
    // needs. Both 0 for a degenerate cell or a zero denominator.
    void uvSigned(float x, float y, float& u, float& v) const;
};

// ---- Folds -----------------------------------------------------------------

struct FoldRecord {
    int X = 0, Y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, kind = 0;
};
// Displacement (du, dv) of cell (i, j) at (u, v), summed over the folds.
// Records that would give a non-finite displacement add nothing.
void foldDisplacement(const std::vector<FoldRecord>& folds, int i, int j, float u, float v, float& du, float& dv);

// ---- Compositing -----------------------------------------------------------

// Edge weight map of a box from its cover mask (Mono, 0 = covered): a weight
// 0..255 and an inside flag per pixel, row-major. Boxes narrower or lower than
// 3 pixels get no smoothing (weights 255 inside, 0 outside).
struct EdgeWeights {
    int width = 0, height = 0;
    bool smoothed = false;
    std::vector<std::uint8_t> weight;
    std::vector<std::uint8_t> inside;
};
EdgeWeights buildEdgeWeights(const QImage& coverMask, int width, int height);

// ---- Interpolation ---------------------------------------------------------

// True while an interpolation runs on the calling thread.
bool interpolationBusy();

}  // namespace mapping
}  // namespace loom
