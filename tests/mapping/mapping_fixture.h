#pragma once
// Small documents and regions for the mapping tests: a sized document, a
// region with a regular mesh over a rectangle, and the masks the render
// pipeline would hand it.
#include "core/mask_bits.h"
#include "document/data3d3.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/mapping.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>

namespace loom::test {

struct MappingScene {
    TN3D doc;
    Data3D3* region = nullptr;
    QImage visit, cover;

    MappingScene(int w, int h) {
        doc.setSize(w, h);
        doc.layers.push_back(std::make_unique<TLayer>());
        doc.layers[0]->mappings.push_back(std::make_unique<Data3D3>());
        region = doc.layers[0]->mappings[0].get();
        region->setSize(w, h);
        resetMasks();
    }
    void resetMasks() {
        visit = makeMask(doc.width, doc.height, true);
        cover = makeMask(doc.width, doc.height, true);
        region->visitTarget = &visit;
        region->coverTarget = &cover;
    }
    // A cols x rows mesh, node (x, y) at (x0 + x * dx, y0 + y * dy), all key.
    void regularMesh(int cols, int rows, double x0, double y0, double dx, double dy) {
        region->allocateMesh(cols, rows, Limits{});
        region->hasMesh = true;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                MeshNode* n = region->node(x, y);
                n->x = x0 + x * dx;
                n->y = y0 + y * dy;
                n->keyFlag = 1;
            }
    }
    // One warp of the region into the document's work picture, on fresh
    // coverage masks, as the pipeline's region step runs it.
    WarpResult render(WarpMode mode = WarpMode::Parallel, RenderQuality quality = RenderQuality::Exact) {
        region->dirty = true;
        resetMasks();
        return renderMapping(doc, *region, doc.workImage, doc.width, doc.height, mode, quality);
    }
};

inline bool bitAt(const QImage& mask, int x, int y) { return maskBit(mask.constScanLine(y), x); }
inline QRgb px(const QImage& img, int x, int y) { return reinterpret_cast<const QRgb*>(img.constScanLine(y))[x]; }

// A pattern whose colour at (x, y) is f(x, y), ARGB32.
inline QImage makePattern(int w, int h, const std::function<QRgb(int, int)>& f) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = f(x, y);
    }
    return img;
}

}  // namespace loom::test
