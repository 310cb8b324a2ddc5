#pragma once
// Composing a document's output picture. These are free functions rather than
// members of TN3D because rendering sits above the document library: the
// document knows nothing of warping, shading or vector drawing.
#include "render/mapping.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace loom {

class TN3D;

// Choices one render is made with; the defaults give the design program's
// picture.
struct RenderOptions {
    RenderQuality quality = RenderQuality::Exact;
};

// "exact" or "fine" (exactly these words) as a quality; nothing otherwise.
std::optional<RenderQuality> parseRenderQuality(const QString& word);
const char* renderQualityName(RenderQuality quality);

// What a render had to leave out, for the request's log line: the mapping
// regions that drew nothing because their mesh was damaged ("layer 1 region
// 0: 12 cells with unusable corners") or hostile ("... : cells cover the
// picture too often").
struct RenderReport {
    QStringList vanished;
};

// Rebuilds doc.outputImage from scratch: background test against the colour
// of baseImage at (0, 0), the start picture, then every visible layer in list
// order (its vector objects, its mapping regions, its drop shadow). The work
// masks live only for this call; workImage is resized to the document when it
// differs. `full` is accepted for callers that pass it and has no effect.
// A document without size renders nothing. Degenerate data (no layers,
// regions without mesh, empty boxes) draws nothing for that part, and layers
// that were never sized (their record stopped at version 0) take no part in
// the render. Returns true; false when any picture the render needs (scratch
// pictures, a region's box, a shadow and its blur, a vector layer's canvas)
// cannot be allocated: then nothing is left out silently, outputImage is
// null so that no stale or partial picture is saved in its place, and the
// caller reports the shortage.
bool render(TN3D& doc, bool full = true);
// The same with the given options; `report`, when given, receives what was
// left out.
bool render(TN3D& doc, const RenderOptions& options, RenderReport* report = nullptr);

// Rebuilds doc.layerComposite: baseImage (or opaque white when showBaseImage
// is clear) with every visible layer's layerImage drawn over it, or no
// composite at all when no visible layer has a picture (a layer holding an
// empty picture still starts the composite, and draws nothing). The job calls this
// once the template is loaded (the loader sits below rendering and cannot).
// With renderAfter set, render(doc) follows. False, with no composite at
// all, when a picture it needs cannot be had: the render must not go on
// without it, as the layers' pictures would be missing from the result.
bool composeLayerImages(TN3D& doc, bool renderAfter = false);

}  // namespace loom
