#pragma once
// One mapping region of a layer: region mask, 3D mesh, pattern and relief
// with their placement settings, key colours, folds, tone and shading, and
// the cached result of the last warp.
#include "core/limits.h"
#include "document/read_context.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace loom {

class ByteCursor;

// One mesh node; also its 40-byte layout in the template file.
struct MeshNode {
    double x = 0;  // document pixels
    double y = 0;
    double depth = 0;
    double shadeOffset = 0;
    std::uint8_t keyFlag = 0;  // the node lies on a key row or key column
    std::uint8_t unused[7] = {};
};
static_assert(sizeof(MeshNode) == 40, "mesh nodes are read as 40-byte records");

// A fold that displaces the pattern; kind 1 to 4.
struct Fold {
    std::array<QPoint, 3> points{};
    std::int32_t kind = 0;
};

class Data3D3 : public QObject {
    Q_OBJECT
    Q_PROPERTY(int xUnitCount READ readXUnitCount)
    Q_PROPERTY(int yUnitCount READ readYUnitCount)

public:
    Data3D3();
    ~Data3D3() override;

    // Replaces regionMask by a size x size 1-bit picture, every bit 1.
    void setSize(int width, int height);

    // Allocates a zeroed mesh (and node marks) of columns x rows, only when
    // both are at least 2; marks the region dirty in every case. Returns
    // whether a mesh was allocated (false when the size is beyond `limits`);
    // throws std::bad_alloc when memory runs out.
    bool allocateMesh(int columns, int rows, const Limits& limits);

    // The node at (x, y), or null outside the mesh.
    MeshNode* node(int x, int y);
    const MeshNode* node(int x, int y) const;

    // Reads one mapping region record. A short read returns false and keeps
    // what was read so far. A size beyond the context's limits or budget also
    // returns false and marks the context refused. Either way the context's
    // report says why, naming the record's parts ("mesh", "region mask",
    // "pattern", "relief") within the caller's scopes. Without a context: the
    // built-in limits.
    bool readRecord(ByteCursor& in, ReadContext& ctx);
    bool readRecord(ByteCursor& in);

    int readXUnitCount() const { return xUnitCount; }
    int readYUnitCount() const { return yUnitCount; }

    std::array<std::int32_t, 7> reserved{};
    QColor tintColour = Qt::black;
    std::vector<Fold> folds;
    bool ignoreRegion = true;
    bool anyKeyColour = false;
    QImage regionMask;
    std::unique_ptr<QImage> pattern;
    std::unique_ptr<QImage> relief;
    std::int32_t unitWidth = 9, unitHeight = 9;
    double patternZoomX = 100, patternZoomY = 100;
    double reliefZoomX = 100, reliefZoomY = 100;
    double patternOpacity = 100;
    double reliefStrength = 100;
    std::int32_t patternBlur = 0;
    bool patternMirrorX = false, patternMirrorY = false;
    bool reliefMirrorX = false, reliefMirrorY = false;
    bool fillColourMode = false;
    bool patternClipY = false, patternClipX = false;
    bool reliefClipY = true, reliefClipX = true;
    bool shadowFromVisitMask = false;
    bool reliefRefOn = false;
    std::int32_t reliefRef = 128;
    QColor fillColour = Qt::lightGray;
    bool reliefOn = false;
    std::array<bool, 5> keyColourOn{};
    std::array<QColor, 5> keyColour{Qt::white, Qt::white, Qt::white, Qt::white, Qt::white};
    std::array<std::int32_t, 5> keyTolerance{};
    std::int32_t patternOffsetX = 0, patternOffsetY = 0;
    std::int32_t patternOriginX = 0, patternOriginY = 0;
    std::int32_t reliefOffsetX = 0, reliefOffsetY = 0;
    std::int32_t reliefOriginX = 0, reliefOriginY = 0;
    bool patternOn = true;
    std::uint8_t regionOption = 0;
    std::int32_t scaleMode = 0;
    std::int32_t reliefScaleMode = 0;
    std::int32_t patternRepeat = 0;
    std::int32_t reliefRepeat = 0;
    double depthScale = 5.0;
    std::int32_t patternDpi = 0;
    std::int32_t reliefDpi = 0;
    std::int32_t toneMode = 0, toneAmount = 10;
    std::int32_t patternTarget = 0;
    std::array<std::int32_t, 3> editorState{};
    QImage boxCoverMask, boxVisitMask;
    QImage* coverTarget = nullptr;  // not owned: the document's itemCoverMask during a render
    QImage* visitTarget = nullptr;  // not owned: the document's itemVisitMask during a render
    QImage boxImage;
    std::vector<std::int32_t> boxBrightness;  // empty = none
    std::int32_t boxX = 0, boxY = 0, boxWidth = 0, boxHeight = 0;
    bool dirty = true;
    bool editorFlag = false;
    bool drawnThisPass = false;
    // Row by row: node (x, y) at y * xUnitCount + x. Empty = no mesh.
    std::vector<MeshNode> meshPoints;
    std::int32_t xUnitCount = 0, yUnitCount = 0;
    bool hasMesh = false;
    double patternAngle = 0, patternCos = 1, patternSin = 0;
    double reliefAngle = 0, reliefCos = 1, reliefSin = 0;
    std::vector<std::uint8_t> nodeMarks;  // one byte per mesh node, empty = none
};

}  // namespace loom
