#pragma once
// Installing a request's pattern picture in mapping regions of one layer.
#include "core/limits.h"

#include <QString>

#include "core/limits.h"

namespace loom {

class TN3D;

// Resolution used when the picture gives none we can trust.
inline constexpr int kDefaultPatternDpi = 160;

// Resolution (dots per inch) recorded for a loaded pattern: with option 0 the
// picture's horizontal dots per metre x 0.0254, truncated; any other option
// gives 160; a value outside 1..500 becomes 160.
int patternResolution(int dotsPerMeterX, int option);

// Loads `patternFile` (within `limits`) and installs an exact copy of it in every record of
// layer `layerIndex` named in `recordList` (comma-separated decimal indices
// into the layer's mapping records) whose patternTarget is positive. Records
// with patternTarget <= 0 are skipped and do not fail the call. Each installed
// record becomes dirty, patternOn, not fillColourMode, with patternDpi from
// patternResolution().
//
// Returns false when the layer does not exist, the picture cannot be loaded,
// or a part of the list is not an index of the layer (an empty list or part
// included); records handled before a bad part keep their new pattern. When
// `failure` is given it receives, on false, the reason in words for a status
// line ("layer 3 does not exist", "pattern could not be read: x.tex:
// truncated at byte 412 while reading row 3", ...).
// The picture is read within `limits`. Throws std::bad_alloc when memory
// runs out reading or copying it.
bool applyPattern(TN3D& doc, int layerIndex, const QString& recordList, const QString& patternFile, int option,
                  const Limits& limits, QString* failure = nullptr);

}  // namespace loom
