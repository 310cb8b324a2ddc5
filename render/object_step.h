#pragma once
// The hook through which the render pipeline paints one layer's vector
// objects. The pipeline owns the masks and the region step; the vector
// drawing owns what happens per object (point arrays, the closing copy, the
// cut test against regions, drawing the shape mask and compositing colour).
#include <QImage>
#include <QRgb>

#include <functional>

namespace loom {

class TN3D;
class TLayer;

struct ObjectStepContext {
    TN3D& doc;
    TLayer& layer;
    int layerIndex = 0;  // objects whose layerIndex equals this belong to the layer
    int width = 0;       // document size; shape masks are made at this size
    int height = 0;
    // Work mask of the current layer pass: 0 where the layer has put something.
    // The step ANDs each painted object's shape mask into it.
    QImage& coverMask;
    // The layer's shadow caster mask (0 = casts a shadow); ANDed like coverMask.
    QImage& shadowCasterMask;
    // Colour of baseImage at (0, 0): the reference colour handed to the mask
    // drawing.
    QRgb referenceColour = 0;
    // Runs the pipeline's region step for region `k` of the layer's mappings
    // (compose it now, at the object's place in the painting order). Does
    // nothing for an index out of range or a region already drawn in this pass
    // (drawnThisPass set), so the caller may simply call it for every region
    // index named in the cutting object's cutLayers, in mappings order.
    std::function<void(int k)> runRegionStep;
};

// Runs the object step for every vector object of ctx.doc, in the document's
// order, whose layerIndex equals ctx.layerIndex; painted objects are
// composited into ctx.doc's outputImage. Must not keep references to the
// context after returning. A document without vector objects does nothing.
// Throws std::bad_alloc when a picture the objects need cannot be had.
void runLayerObjectSteps(ObjectStepContext& ctx);

}  // namespace loom
