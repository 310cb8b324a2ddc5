#pragma once
// One layer of a simulation document: its mapping regions, masks, optional
// pictures of its own and its drop shadow settings.
#include "core/limits.h"
#include "document/data3d3.h"
#include "document/read_context.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace loom {

class ByteCursor;

class TLayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(int width READ readWidth)
    Q_PROPERTY(int height READ readHeight)

public:
    TLayer();
    ~TLayer() override;

    // Stores the size and centre, makes a fresh all-1 shadowCasterMask and a
    // black shadowImage of that size, and sets the layer value to 0. The
    // regions are sized by the document's setSize.
    void setSize(int width, int height);
    // The same for a layer read from a template: the caster mask becomes
    // `allSetMask` (shared copy-on-write, all 1, of that size) and the shadow
    // picture stays null until a render of the layer casts its shadow.
    void setSize(int width, int height, const QImage& allSetMask);

    // shadowScale = |(x, y)|, offsets = unit vector, shadowAngle in degrees.
    void setShadowVector(double x, double y);

    // Reads one layer record with its mapping regions. A short read returns
    // false at once; what was read stays in the layer. A size beyond the
    // context's limits or budget also returns false and marks it refused.
    // Either way the context's report says why; the caller names the layer
    // (a ReadingScope "layer N"), the record names its parts. Without a
    // context: the built-in limits.
    bool readRecord(ByteCursor& in, ReadContext& ctx);
    bool readRecord(ByteCursor& in);

    int readWidth() const { return width; }
    int readHeight() const { return height; }

    bool shadowOn = false;
    double shadowStrength = 20.0;
    double shadowScale = 10.0;
    std::int32_t shadowBlur = 4;
    double shadowZoom = 100.0;
    QString name;
    bool visible = true;
    std::vector<std::unique_ptr<Data3D3>> mappings;
    bool layerMaskOn = true;
    std::int32_t layerValue = 0;
    std::unique_ptr<QImage> layerImage;
    std::unique_ptr<QImage> secondLayerImage;
    std::int32_t selectedRecordIndex = 0;
    QImage shadowCasterMask;  // null until sized
    QImage shadowImage;       // null until sized (read layers: until their shadow is cast)
    std::int32_t width = 0, height = 0;
    double shadowAngle = 315.0;
    // Cosine and sine of the initial shadowAngle, so that the pair and the
    // angle describe the same direction.
    double shadowOffsetX = std::cos(315.0 * M_PI / 180.0);
    double shadowOffsetY = std::sin(315.0 * M_PI / 180.0);
    std::int32_t centreX = 0, centreY = 0;
};

}  // namespace loom
