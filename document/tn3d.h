#pragma once
// The in-memory form of one loaded simulation template: its pictures, its
// layers with their mapping regions, a few document-wide values and the
// scratch pictures that rendering needs. Plain data; the template reader
// (template_reader.h) fills it and render/ draws it.
#include "core/limits.h"
#include "document/data3d3.h"
#include "document/tlayer.h"
#include "vector/vector_object.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace loom {

// Ruler scale: length / Euclidean distance of the two ruler points. The
// coordinate differences are taken in 64-bit integers and squared in double,
// so ruler points read from a file cannot overflow (exact for any ruler that
// fits a picture). Coinciding points give +inf (or NaN for a zero length);
// callers that scale by it must test std::isfinite.
double rulerScale(std::int32_t length, QPoint start, QPoint end);

// One grid record of the template: columns x rows points with a value and a
// byte each. Kept, not used by rendering.
struct GridRecord {
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::vector<QPoint> points;
    std::vector<double> values;
    std::vector<std::uint8_t> flags;
};

inline constexpr int kMaxGridRecords = 1000;

class TN3D : public QObject {
    Q_OBJECT
    Q_PROPERTY(int width READ readWidth)
    Q_PROPERTY(int height READ readHeight)
    Q_PROPERTY(loom::Data3D3* selected READ selected)
    Q_PROPERTY(loom::TLayer* selectedLayer READ selectedLayer)

public:
    explicit TN3D(int contextValue = 0);
    ~TN3D() override;

    // Stores the size; white ARGB baseImage, outputImage and workImage and an
    // all-1 layerMask of that size; sizes every layer and its regions.
    void setSize(int width, int height);

    // Releases every layer.
    void clearLayers();

    // The selected layer's selected mapping record, or null when either index
    // is out of range.
    Data3D3* selected() const;
    // The layer at the selected layer index, or null.
    TLayer* selectedLayer() const;

    // The document's ruler scale: rulerScale(rulerLength, rulerStart, rulerEnd).
    double rulerScale() const;

    int readWidth() const { return width; }
    int readHeight() const { return height; }

    // Scratch masks of one render, created and released by the render.
    std::unique_ptr<QImage> coverMask, backgroundMask, itemCoverMask, itemVisitMask;
    // Not owned: the object list of the job's VectorObjectSet; rendering
    // draws these objects.
    VectorObjectList* vectorObjects = nullptr;
    QImage baseImage;
    QImage outputImage;
    QImage layerMask;
    QImage workImage;
    std::unique_ptr<QImage> layerComposite;
    std::vector<std::int32_t> brightnessTable;  // one per document pixel; empty = none
    std::vector<std::unique_ptr<TLayer>> layers;
    std::uint8_t documentFlag = 0;
    QColor colour1 = Qt::gray;
    QColor colour2 = Qt::lightGray;
    QColor colour3 = Qt::darkGreen;
    QColor colour4 = Qt::red;
    std::int32_t selectedLayerIndex = 0;
    std::int32_t rulerLength = 0;
    QPoint rulerStart{0, 0};
    QPoint rulerEnd{100, 0};
    std::array<std::unique_ptr<GridRecord>, kMaxGridRecords> gridRecords;
    std::int32_t gridRecordCount = 0;
    std::int32_t contextValue = 0;
    bool showBaseImage = true;
    bool layerMaskLimitsCover = true;
    // The document's own scratch file, created exclusively at construction
    // in the user's private runtime folder and deleted with the document;
    // empty when no private folder could be had. `scratchLock` holds it open
    // and locked meanwhile (declared first: it is set while the name is made).
    int scratchLock = -1;
    QString scratchFileName;
    std::int32_t width = 0, height = 0;
    // The limits the document was read under; the scratch pictures of its
    // render are held to the same.
    Limits limits;
};

}  // namespace loom
