// The helpers that read document types; kept apart from the plain picture
// helpers so that those build without the document.
#include "document/data3d3.h"
#include "document/tn3d.h"
#include "render/image_helpers.h"

namespace loom {

bool keyColourMatch(const Data3D3& region, int r, int g, int b) {
    return keyColourMatch(region.keyColourOn.data(), region.keyColour.data(), region.keyTolerance.data(), r, g, b);
}

double rulerScale(const TN3D& doc) { return rulerScale(doc.rulerLength, doc.rulerStart, doc.rulerEnd); }

MeshNode* meshPoint(Data3D3& region, int x, int y) {
    return const_cast<MeshNode*>(meshPoint(static_cast<const Data3D3&>(region), x, y));
}

const MeshNode* meshPoint(const Data3D3& region, int x, int y) {
    if (x < 0 || y < 0 || x >= region.xUnitCount || y >= region.yUnitCount) return nullptr;
    const std::size_t i = std::size_t(y) * std::size_t(region.xUnitCount) + std::size_t(x);
    if (i >= region.meshPoints.size()) return nullptr;
    return &region.meshPoints[i];
}

}  // namespace loom
