#pragma once
// Mesh mapping, shading and region compositing: the three region operations
// the render pipeline runs for every mapping region of a visible layer.
//
//   interpolateMesh  fills the non-key points of the region's mesh;
//   renderMapping    warps and shades the region's pattern over the mesh into
//                    the work picture and keeps the result in the region's box;
//   composeBox       puts the region's box into the output picture.
//
// Everything document-wide (ruler, output picture, brightness table, layer
// mask, start picture) is taken from the document passed in, never from a
// process-wide job. The region's coverTarget and visitTarget must point at the
// document's itemCoverMask and itemVisitMask (Mono, document size, filled with
// 1) before renderMapping runs; the pipeline sets them.
//
// None of these operations fails: degenerate data (no mesh, cells of zero
// area, unusable scales, mesh points that are not finite or lie far outside
// the picture, empty pictures) simply produces no pixels.
#include <QImage>

#include <cstdint>

namespace loom {

class TN3D;
class Data3D3;

// How the warp runs its cells. Both give the same bytes. Sequential is the
// plain reference kept for tests and for checking the fast one: cells one
// after the other, every pattern footprint summed pixel by pixel. Parallel
// settles pixel ownership first, fills the cells on all threads with fast
// row kernels (coordinates a row at a time, row shading) and sums large
// footprints through summed-area tables.
enum class WarpMode { Parallel, Sequential };

// How the warp samples the pattern and the relief. Exact follows the design
// program's rules to the byte (its footprint rule, its rounding and its
// seams included); it is the default because designers compare our pictures
// with what their program shows. Fine keeps everything else (cells, pixel
// ownership, light, tone, key colours, compositing) and samples properly:
// each pixel's footprint comes from the local scale of the mapping, is
// filtered with fractional weights when the pattern is shrunk and becomes
// bilinear interpolation when it is enlarged. Both are deterministic and
// independent of the thread count.
enum class RenderQuality { Exact, Fine };

// What a warp had to leave out. Cells whose corners are not finite or lie
// beyond the range the cell arithmetic is safe in are skipped (the rest of
// the mesh still draws); a mesh whose cells together would cover the picture
// absurdly often is refused as a whole, so that a hostile mesh cannot make
// the warp run for hours.
struct WarpResult {
    std::int64_t skippedCells = 0;
    bool refused = false;
};

// A region maps its pattern (or its fill colour) when its pattern is on and it
// has one: a pattern picture counts as present when the region holds one,
// even an empty one (which then maps nothing). Any other region relights the
// picture with its grey light levels. The warp, the box and the pipeline all
// ask this.
bool isPatterned(const Data3D3& region);

// Fills every non-key point of the region's mesh (x, y and depth) with a
// bicubic Hermite surface through the key lattice (rows of key flag at column
// 0, columns of key flag at row 0). Key points never change; shade offsets and
// key flags are never touched. Always sets region.dirty. Does nothing more
// without mesh points, with fewer than two key rows or key columns, or when
// another interpolation is running in the process (re-entry guard). With
// smooth set the column tangents are spread across all columns so the surface
// is smooth between key columns too; the pipeline always passes true.
// Throws std::bad_alloc when its scratch cannot be had.
void interpolateMesh(Data3D3& region, bool smooth = true);

// Warps the region into `work` (ARGB32, width x height, normally the
// document's workImage) when region.dirty is set; otherwise does nothing.
// A region that is not patterned first fills `work` with opaque white (its
// warp writes grey light levels). Creates doc.brightnessTable (width x height,
// all 100) when a relief needs one. Without a usable mesh (no points, fewer
// than 2 x 2) returns with dirty still set. Otherwise every mesh cell is
// rasterised and filled in cell order (column i outer, row j inner; the first
// cell that reaches a pixel owns it), clearing the region's visitTarget and
// coverTarget bits of processed pixels (cover bits go back to 1 where the
// sample is transparent); then the box is stored (storeBox) and dirty cleared.
// Cells with a corner that is not finite (x, y, depth or shade offset) or
// lies beyond +-2^24 pixels are skipped; a region whose pattern scale is
// unusable, or whose cells would together cover the picture more than 16
// times over, is treated as reached by no cell: its box is empty. Output
// bytes never depend on `mode` or the thread count.
//
// `quality` selects the sampling (above). The result says which cells were
// left out and why; a region that was not warped at all returns an empty
// result. Throws std::bad_alloc when a picture the warp needs cannot be had
// (the region stays dirty): a region is never left out for want of memory.
WarpResult renderMapping(TN3D& doc, Data3D3& region, QImage& work, int width, int height,
                         WarpMode mode = WarpMode::Parallel, RenderQuality quality = RenderQuality::Exact);

// Keeps the warped result: the bounding box of the 0 bits of the visit mask
// becomes boxX/boxY/boxWidth/boxHeight; boxImage gets the work pixels of the
// box (alpha 255), boxVisitMask and boxCoverMask the crops of the two masks,
// and boxBrightness (only for an unpatterned region with relief on) the
// brightness table over the box except its last row and column. An empty box
// (no pixel processed) allocates nothing. Always returns true; throws
// std::bad_alloc (with the box cleared) when the box cannot be had. Called by
// renderMapping; public for the pipeline's and the tests' use.
bool storeBox(TN3D& doc, Data3D3& region, const QImage& work, int width, int height);

// Composes the region's box into `output` (ARGB32, width x height): an
// unpatterned region relights the picture (linear burn by its grey level,
// then the relief brightness); a patterned one replaces the picture inside
// its coverage with a smoothed edge and optional tone transfer (toneMode,
// toneAmount), or blends at its patternOpacity. With layerMaskOn set, pixels
// where doc.layerMask is 0 are left alone. An empty or missing box draws
// nothing; box pixels outside the picture are skipped. Rows run on all
// threads unless `mode` is Sequential; the bytes are the same. Throws
// std::bad_alloc when its scratch cannot be had.
void composeBox(TN3D& doc, Data3D3& region, QImage& output, int width, int height, int toneMode, int toneAmount,
                bool layerMaskOn, WarpMode mode = WarpMode::Parallel);

}  // namespace loom
