#pragma once
// One request in progress. The job owns everything a request creates (the
// document, its file names, the vector objects and the vector document) and
// releases all of it when it ends, whatever step the request reached.
#include "document/tn3d.h"
#include "vector/vector_draw.h"
#include "vector/vector_object_set.h"

#include <QString>

#include <memory>

namespace loom {

class TemplateCache;

class SimJob {
public:
    SimJob(QString templatePath, QString outputPath);
    ~SimJob();
    SimJob(const SimJob&) = delete;
    SimJob& operator=(const SimJob&) = delete;

    TN3D& document() { return *document_; }
    const QString& templatePath() const { return templatePath_; }
    const QString& outputPath() const { return outputPath_; }
    VectorObjectSet* vectorObjects() const { return vectorObjects_.get(); }
    VectorDraw* vectorDraw() const { return vectorDraw_.get(); }

    // Reads the template into the document with the job's vector document
    // and object set, then builds the layer composite. On failure `failure`
    // receives the reader's reason and the vector objects are dropped again.
    // With a cache, an unchanged template it holds is not read again.
    bool loadTemplate(QString* failure = nullptr, TemplateCache* cache = nullptr);

    // Installs one pattern picture in mapping records of one layer; false
    // (with the reason) when the layer, the picture or a record index is bad.
    bool applyPattern(int layerIndex, const QString& recordList, const QString& patternFile, int option,
                      QString* failure = nullptr);

    // Renders the document and writes outputImage as JPEG to the output path:
    // scaled to exactly width x height (nearest pixel, aspect ignored) when
    // both are at least 1, else as rendered; unscaled when the scaled copy
    // cannot be made or saved. The file appears whole or not at all: it is
    // written beside its final name and renamed over it. False, with the
    // reason, when the render could not run or nothing could be written.
    bool renderAndSave(int width, int height, QString* failure = nullptr);

private:
    // Declared in ownership order; the destructor releases them in the order
    // document, vector objects, vector document.
    std::unique_ptr<TN3D> document_;
    QString templatePath_;
    QString outputPath_;
    std::unique_ptr<VectorObjectSet> vectorObjects_;
    std::unique_ptr<VectorDraw> vectorDraw_;
};

// Writes `image` as JPEG (default quality) through a temporary file in the
// target's folder that is renamed over `path` only when complete.
bool saveJpegAtomically(const QImage& image, const QString& path);

}  // namespace loom
