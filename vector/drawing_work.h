#pragma once
// How much work drawing a vector object will give Qt's painter, estimated
// from the object alone before anything is drawn, so that a template whose
// overlay would keep a render busy for seconds is refused while it is read.
//
// The unit is a line segment after flattening: Qt turns every cubic segment
// into at most 512 lines (fewer for small curves), and every fill, clip and
// stroke walks them again, beyond the raster's coordinate range clipping
// them first. A small template section can ask for far more than its size
// suggests: a motive group repeats its members up to kMaxMotiveMembers times
// along its path, each member drawn and, with a gradient, clipped and filled.
#include "vector/vector_object.h"

#include <cstdint>

namespace loom {

// Members of one group beyond this are damage (a motive length or spacing
// near zero); the drawing caps a group's count at this divided by its
// number of motives.
inline constexpr std::int64_t kMaxMotiveMembers = 100000;

// An upper estimate of the line segments the render hands the painter for
// object o: its shape, its gradient (clip and fill), its cut tests, and for
// a group every member placed along its path at the count the drawing would
// use. Coordinates that are not finite add nothing; huge ones count as the
// drawing pins them. Texts count the characters they hold. Saturates instead of
// overflowing.
std::uint64_t drawingWork(const VectorObject& o);

}  // namespace loom
