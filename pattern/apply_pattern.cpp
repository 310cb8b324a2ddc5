#include "pattern/apply_pattern.h"

#include "document/data3d3.h"
#include "document/tlayer.h"
#include "document/tn3d.h"
#include "pattern/load_pattern.h"

#include <QFileInfo>
#include <QStringList>

#include <memory>
#include <new>

namespace loom {

int patternResolution(int dotsPerMeterX, int option) {
    int dpi = kDefaultPatternDpi;
    if (option == 0) {
        // Truncation toward zero, as the resolution has always been stored.
        const double inches = double(dotsPerMeterX) * 0.0254;
        // The range test comes before the cast because converting a double that int cannot hold is
        // undefined. For example, 11811 dots per metre give 299.9994, stored as 299.
        dpi = (inches > -1e6 && inches < 1e6) ? int(inches) : 0;
    }
    // A picture with 0 dots per metre ends up here as 0 and gets 160, as does 20000, which gives
    // 508.
    if (dpi < 1 || dpi > 500) dpi = kDefaultPatternDpi;
    return dpi;
}

namespace {

// Returns false so that a caller can record the reason and leave in one statement; a null
// `failure` just drops the text.
bool fail(QString* failure, const QString& why) {
    if (failure) *failure = why;
    return false;
}

}  // namespace

bool applyPattern(TN3D& doc, int layerIndex, const QString& recordList, const QString& patternFile, int option,
                  const Limits& limits, QString* failure) {
    if (layerIndex < 0 || std::size_t(layerIndex) >= doc.layers.size())
        return fail(failure, QStringLiteral("layer %1 does not exist").arg(layerIndex));
    TLayer& layer = *doc.layers[std::size_t(layerIndex)];

    ReadReport report;
    const std::optional<QImage> loaded = loadPattern(patternFile, limits, &report);
    if (!loaded || loaded->isNull()) {
        // Memory that ran out is the request's shortage, not the file's fault.
        if (report.failed() && report.failure().fault == ReadFault::OutOfMemory) throw std::bad_alloc();
        QString why = QStringLiteral("pattern could not be read: %1").arg(QFileInfo(patternFile).fileName());
        if (report.failed()) why += QStringLiteral(": ") + QString::fromStdString(report.message());
        return fail(failure, why);
    }
    const int dpi = patternResolution(loaded->dotsPerMeterX(), option);

    // Empty parts are kept so that "" and "0,,1" fail where the list is bad.
    const QStringList parts = recordList.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& part : parts) {
        bool ok = false;
        const int index = part.toInt(&ok, 10);
        if (!ok) return fail(failure, QStringLiteral("mapping index \"%1\" is not a number").arg(part));
        if (index < 0 || std::size_t(index) >= layer.mappings.size())
            return fail(failure, QStringLiteral("mapping %1 of layer %2 does not exist").arg(index).arg(layerIndex));
        Data3D3& record = *layer.mappings[std::size_t(index)];
        if (record.patternTarget <= 0) continue;

        // Each record owns its own deep copy: format, colour table and pixels
        // exactly as loaded.
        auto copy = std::make_unique<QImage>(loaded->copy());
        if (copy->isNull()) throw std::bad_alloc();

        record.dirty = true;
        record.pattern = std::move(copy);
        record.fillColourMode = false;
        record.patternOn = true;
        record.patternDpi = dpi;
    }
    return true;
}

}  // namespace loom
