#pragma once
// Reader of a template's vector section.
#include "core/byte_cursor.h"
#include "core/limits.h"
#include "core/read_report.h"

namespace loom {

class VectorObjectSet;

// Reads the vector section at the cursor and appends every path or text whose
// segment or character count is not 0 to set.objects (in file order).
// Returns false at the first short read or damaged count (a count larger than
// the bytes left could hold, a group nested deeper than limits.maxGroupDepth,
// an embedded picture over the picture limits); objects appended before that
// stay, the one being read is discarded. Never throws; running out of memory
// also ends reading with false. On false `report` says why and where
// ("truncated at byte 812 while reading vector object 3 points"). The
// template loader ignores the result.
bool readVectorSection(ByteCursor& in, VectorObjectSet& set, const Limits& limits, ReadReport& report);

}  // namespace loom
