#pragma once
// Composite picture of a Photoshop file, decoded by our own bounded reader
// (the system's GraphicsMagick ships without a PSD coder).
#include <cstddef>
#include <cstdint>

#include "core/limits.h"
#include "core/read_report.h"
#include "imaging/toolkit_adapter.h"

namespace loom {

// Decodes the merged picture of a PSD (version 1) file into `d`: bitmap,
// greyscale, duotone and indexed pictures of 8 bits or less as 8-bit
// palettised rows, RGB, CMYK and 16-bit pictures as 24-bit rows. Raw and
// PackBits data are read; anything else, or any damage, leaves `d`
// unallocated and returns false, with the reason in `report` when given.
bool decodePsd(const std::uint8_t* data, std::size_t size, ToolkitAdapter& toolkit, BitmapDescriptor& d,
               const Limits& limits, ReadReport* report);

}  // namespace loom
