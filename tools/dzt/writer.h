#pragma once
// Template writer: turns a Scene (scene.h) into the bytes of a .dzt file,
// field for field in the layouts the template readers take apart.
//
// The writer does not judge the scene: record versions, counts and flags are
// written as given, so that tests and seed files can hold any version the
// readers distinguish (and deliberately odd values). Scenes read from a
// description file are checked by parseScene() (scene_json.h) first.
#include "tools/dzt/scene.h"

#include <QByteArray>
#include <QString>

namespace loom::dzt {

QByteArray writeTemplate(const Scene& scene);

// Writes the template to `path`; false with a message on an I/O failure.
bool writeTemplateFile(const Scene& scene, const QString& path, QString* error);

// The pieces, for tests that look at one record.
QByteArray writeLayerRecord(const LayerSpec& layer, int docWidth, int docHeight);
QByteArray writeMappingRecord(const MappingSpec& mapping, int docWidth, int docHeight);
// The document section: section version, flag and colours, the layers (at the
// scene's size), the selected layer and the ruler.
QByteArray writeDocumentSection(const Scene& scene);
QByteArray writeVectorSection(const VectorSectionSpec& section);

// Qt's compressed picture block (format number, per-row or whole-buffer
// compressed data), as used by version-300 documents and version-10 records.
QByteArray writeImageBlockBytes(const QImage& image);

// A toolkit pixel block of `image` at `bits` (1, 8 or 24) per pixel, rows of
// the toolkit's padded row size, with packing 0 (raw) or 2 (zlib, raw when
// compression does not pay).
QByteArray writePixelBlockBytes(const QImage& image, int bits, int packing);

// Fills in the measured parts of a text (character sizes, advances, line
// heights, frame and outline) where the scene left them open. Uses font
// metrics when a GUI application exists, else a fixed estimate.
void measureText(VectorObjectSpec& text);

}  // namespace loom::dzt
