#pragma once
// In-memory description of one simulation template as our writer stores it.
//
// Every field of every record the readers distinguish is here, with the
// reader's initial value as default, so a scene only names what it changes.
// The record versions choose the layouts; writeTemplate() (writer.h) turns a
// Scene into template bytes.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace loom::dzt {

struct MeshNodeSpec {
    double x = 0, y = 0, depth = 0, shadeOffset = 0;
    bool key = false;
};

struct FoldSpec {
    std::array<QPoint, 3> points{};
    std::int32_t kind = 1;
};

// How a pattern or relief picture is stored in records older than 10: as a
// toolkit bitmap of this depth (24: blue, green, red; 8: indexed with the
// 1024-byte palette written before it).
struct MappingSpec {
    std::int32_t version = 10;
    std::int32_t meshVersion = 1;
    // The stored flag. Unlike the reader's initial value it defaults to true:
    // a record written with nodes has a mesh (the description reader clears
    // it for regions without one).
    bool hasMesh = true;
    std::int32_t xUnitCount = 0, yUnitCount = 0;
    std::vector<MeshNodeSpec> nodes;  // xUnitCount * yUnitCount, row by row; may be empty

    bool ignoreRegion = true;
    QImage regionMask;  // Mono, 0 inside; null: an all-free mask of the document size
    QImage pattern;     // null: no pattern stored
    QImage relief;      // null: no relief stored
    int patternBits = 24;
    int reliefBits = 24;

    double patternAngle = 0, patternCos = 1, patternSin = 0;
    double reliefAngle = 0, reliefCos = 1, reliefSin = 0;
    std::int32_t unitWidth = 9, unitHeight = 9;
    double patternZoomX = 100, patternZoomY = 100, reliefZoomX = 100, reliefZoomY = 100;
    double patternOpacity = 100, reliefStrength = 100;
    std::int32_t patternBlur = 0;
    bool fillColourMode = false, patternClipY = false, patternClipX = false;
    bool reliefClipY = true, reliefClipX = true, shadowFromVisitMask = false, reliefRefOn = false;
    std::int32_t reliefRef = 128;
    QColor fillColour = Qt::lightGray;
    bool reliefOn = false;
    std::array<bool, 5> keyColourOn{};
    std::array<QColor, 5> keyColour{Qt::white, Qt::white, Qt::white, Qt::white, Qt::white};
    std::array<std::int32_t, 5> keyTolerance{};
    QPoint patternOffset, patternOrigin, reliefOffset, reliefOrigin;
    bool patternMirrorX = false, patternMirrorY = false, reliefMirrorX = false, reliefMirrorY = false;
    bool patternOn = true;
    std::uint8_t regionOption = 0;
    double depthScale = 5.0;
    std::int32_t scaleMode = 0, reliefScaleMode = 0;
    std::int32_t patternRepeat = 0, reliefRepeat = 0;
    std::int32_t patternDpi = 160, reliefDpi = 160;
    std::int32_t toneMode = 0, toneAmount = 10;
    std::vector<FoldSpec> folds;
    std::int32_t patternTarget = 0;
};

struct LayerSpec {
    std::int32_t version = 10;
    std::int32_t width = -1, height = -1;  // -1: the document size
    double shadowAngle = 315.0;
    double shadowOffsetX = 0.70710678118654757;
    double shadowOffsetY = -0.70710678118654746;
    bool shadowOn = false;
    double shadowStrength = 20.0, shadowScale = 10.0;
    std::int32_t shadowBlur = 4;
    double shadowZoom = 100.0;
    QString name;
    bool visible = true;
    std::vector<MappingSpec> mappings;
    bool layerMaskOn = true;
    std::int32_t layerValue = 0;
    // Own pictures (version 5 on): stored when layerImage is not null.
    QImage layerImage;
    QImage secondImage;  // null: a blank picture of the layer picture's size
    std::int32_t extraCount = 0;
    std::vector<std::uint8_t> extraBlock;  // written when extraCount >= 1
};

struct GridPoint {
    std::int32_t x = 0, y = 0;
    double value = 0;
    std::uint8_t flag = 0;
};

struct GridSpec {
    std::int32_t columns = 0, rows = 0;
    std::vector<GridPoint> points;  // columns * rows
};

struct CharSpec {
    char16_t code = u' ';
    QString family = QStringLiteral("DejaVu Sans");
    double pointSize = 24;
    bool bold = false, italic = false, underline = false, strikeOut = false;
    std::int32_t weight = -1;  // Qt scale 0..99; -1: from bold
    QColor colour = Qt::black;
    double width = -1, height = -1;  // -1: measured from the font
    std::int32_t advance = -1;       // -1: the measured width
    float lineSpacing = 1.0f, charSpacing = 1.0f;
    std::int32_t escapement = 0;
    std::uint8_t editorByte = 0, editorFlag = 0;
    std::uint32_t flagWord = 1;
};

struct LineSpec {
    std::vector<CharSpec> chars;  // a line break (code 13) ends every line but the last
    std::int32_t height = -1;     // -1: the tallest character's font height
};

struct VectorObjectSpec {
    std::uint32_t type = 1;  // 1 path, 5 text, 0 path inside groups, others: no body
    // Frame as left, top, right, bottom; absent: the control points' bounds
    // (paths) or the text's measured box.
    std::optional<std::array<double, 4>> frame;
    std::uint8_t editorFlag = 0;

    // Path.
    std::uint32_t penStyle = 0;
    double penWidth = 1;
    std::optional<std::uint32_t> segmentCount;  // absent: from the control points
    bool roundEnds = false;
    std::uint8_t editorByteA = 0, editorByteB = 1;
    QColor lineColour = Qt::black;
    QColor fillColour = Qt::white;
    bool closed = false;
    std::uint32_t styleCode = 0;
    std::vector<QPointF> points;  // 3n + 1
    std::uint32_t layerIndex = 0;
    std::array<std::int32_t, 8> cutLayers{-1, -1, -1, -1, -1, -1, -1, -1};
    std::uint32_t cutLayerCount = 0;
    double dashCount = 0;
    std::array<double, 6> dashes{};
    std::uint32_t lineEndMode = 0, lineEndMode2 = 0;
    bool gradientOn = false;
    std::uint32_t gradientKind = 0, gradientDirection = 0;
    std::vector<std::uint32_t> gradientColours;  // 0xAARRGGBB
    bool groupOn = false;
    std::uint32_t repeatMode = 0;
    double spacing = 0;
    std::uint32_t repeatCount = 0;
    double motiveScale = 1, motiveLength = 0, reservedReal = 0;
    double motiveCentreX = 0, motiveCentreY = 0;
    std::vector<VectorObjectSpec> children;
    // Child records only: an embedded picture that the readers pass over.
    QImage childPicture;
    std::uint32_t opacity = 100;

    // Text.
    std::uint32_t textSettingA = 0, textSettingB = 0;
    double angle = 0;
    QPointF origin, rotationCentre;
    std::int32_t pathIndex = -1;
    std::vector<LineSpec> lines;
    std::optional<std::array<QPointF, 5>> outline;  // absent: from the frame
};

struct VectorSectionSpec {
    std::uint32_t version = 300;
    std::optional<std::int32_t> objectCount;  // absent: objects.size()
    std::vector<VectorObjectSpec> objects;
};

struct Scene {
    // Header and palette section.
    std::uint16_t formatVersion = 250;
    std::uint16_t resolution = 160;
    std::int32_t width = 0, height = 0;
    std::uint8_t packing = 2;  // 24-bit pictures of document versions below 300
    std::vector<QColor> palette;
    std::uint16_t skipSelector = 8;

    std::int32_t documentVersion = 300;
    QImage outputImage;  // null: baseImage
    QImage baseImage;    // null: white

    std::int32_t sectionVersion = 4;
    std::uint8_t documentFlag = 0;
    std::array<QColor, 3> colours{QColor(Qt::gray), QColor(Qt::lightGray), QColor(Qt::darkGreen)};
    std::vector<LayerSpec> layers;
    std::int32_t selectedLayer = 0;
    std::int32_t rulerLength = 0;
    QPoint rulerStart{0, 0}, rulerEnd{100, 0};

    std::vector<GridSpec> grids;
    QImage layerMask;             // Mono; null: all free (version 300 writes an empty block only when asked)
    bool emptyLayerMask = false;  // version 300: store a 0 x 0 block

    std::optional<VectorSectionSpec> vector;  // absent: the file ends after the mask
};

}  // namespace loom::dzt
