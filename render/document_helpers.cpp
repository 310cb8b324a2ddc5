// The helpers that read document types; kept apart from the plain picture
// helpers so that those build without the document.
#include "document/data3d3.h"
#include "render/image_helpers.h"

namespace loom {

bool keyColourMatch(const Data3D3& region, int r, int g, int b) {
    return keyColourMatch(region.keyColourOn.data(), region.keyColour.data(), region.keyTolerance.data(), r, g, b);
}

}  // namespace loom
