#pragma once
// Composing a document's output picture. These are free functions rather than
// members of TN3D because rendering sits above the document library: the
// document knows nothing of warping, shading or vector drawing.
namespace loom {

class TN3D;

// Rebuilds doc.outputImage from scratch: background test against the colour
// of baseImage at (0, 0), the start picture, then every visible layer in list
// order (its vector objects, its mapping regions, its drop shadow). The work
// masks live only for this call; workImage is resized to the document when it
// differs. `full` is accepted for callers that pass it and has no effect.
// A document without size renders nothing. Never fails; degenerate data
// (no layers, regions without mesh, empty boxes) draws nothing for that part.
// Layers that were never sized (their record stopped at version 0) take no
// part in the render. Returns true; false only when the scratch pictures
// cannot be allocated, and then outputImage is left null so that no stale
// picture is saved in its place.
bool render(TN3D& doc, bool full = true);

// Rebuilds doc.layerComposite: baseImage (or opaque white when showBaseImage
// is clear) with every visible layer's layerImage drawn over it, or no
// composite at all when no visible layer has a picture (a layer holding an
// empty picture still starts the composite, and draws nothing). The job calls this
// once the template is loaded (the loader sits below rendering and cannot).
// With renderAfter set, render(doc) follows.
void composeLayerImages(TN3D& doc, bool renderAfter = false);

}  // namespace loom
