#pragma once
// One request in progress. The job owns everything a request creates (the
// document, its file names, the vector objects and the vector document) and
// releases all of it when it ends, whatever step the request reached.
#include "app/output_picture.h"
#include "core/limits.h"
#include "document/tn3d.h"
#include "render/render.h"
#include "vector/vector_draw.h"
#include "vector/vector_object_set.h"

#include <QString>

#include <memory>

namespace loom {

class TemplateCache;

class SimJob {
public:
    // `limits`: what the request's readers (template, patterns) and its
    // output picture are held to.
    SimJob(QString templatePath, QString outputPath, const Limits& limits);
    ~SimJob();
    SimJob(const SimJob&) = delete;
    SimJob& operator=(const SimJob&) = delete;

    TN3D& document() { return *document_; }
    const QString& templatePath() const { return templatePath_; }
    const QString& outputPath() const { return outputPath_; }
    VectorObjectSet* vectorObjects() const { return vectorObjects_.get(); }
    VectorDraw* vectorDraw() const { return vectorDraw_.get(); }
    // Why the template's vector section was read only in part (damaged, or
    // asking for more drawing than a section may); empty when read whole.
    const QString& vectorNote() const { return vectorNote_; }

    // Reads the template into the document with the job's vector document
    // and object set, then builds the layer composite. On failure `failure`
    // receives the reader's reason and the vector objects are dropped again.
    // With a cache, an unchanged template it holds is not read again.
    // Throws std::bad_alloc when memory ran out while the template was read
    // or composed, so that the request reports the shortage and its stage.
    bool loadTemplate(QString* failure = nullptr, TemplateCache* cache = nullptr);

    // Installs one pattern picture in mapping records of one layer; false
    // (with the reason) when the layer, the picture or a record index is bad.
    bool applyPattern(int layerIndex, const QString& recordList, const QString& patternFile, int option,
                      QString* failure = nullptr);

    // Renders the document into its outputImage. False, with the reason
    // ("out of memory while rendering"), when a picture the render needs
    // could not be had; the render never leaves a part out for want of one.
    bool render(QString* failure = nullptr);

    // Writes outputImage to the output path (or, with `result.image` asked
    // for, encodes it there and writes nothing): scaled to exactly width x
    // height when both are at least 1, else as rendered. When the scaled
    // copy is beyond the picture limit, or cannot be encoded or written, the
    // unscaled picture is used instead and `note` says why ("unscaled:
    // ..."); a scaled copy that memory cannot hold throws std::bad_alloc,
    // and nothing is written. The file appears whole
    // or not at all, never through a link at the output name. False, with
    // the reason, when nothing could be written.
    struct Output {
        int width = 0;
        int height = 0;
        bool smoothScaling = false;
        EncodeSettings encoding;
        bool returnImage = false;
    };
    bool save(const Output& output, QString* note, QByteArray* image, QString* failure = nullptr);

    // render() then save() with the default encoding.
    bool renderAndSave(int width, int height, QString* failure = nullptr);

    // The options renderAndSave renders with (default: exact), and what its
    // render had to leave out.
    void setRenderOptions(const RenderOptions& options) { renderOptions_ = options; }
    const RenderReport& renderReport() const { return renderReport_; }

private:
    // Declared in ownership order; the destructor releases them in the order
    // document, vector objects, vector document.
    std::unique_ptr<TN3D> document_;
    QString templatePath_;
    QString outputPath_;
    Limits limits_;
    std::unique_ptr<VectorObjectSet> vectorObjects_;
    std::unique_ptr<VectorDraw> vectorDraw_;
    QString vectorNote_;
    RenderOptions renderOptions_;
    RenderReport renderReport_;
};

// Writes `image` as JPEG (default quality) through a temporary file in the
// target's folder that is renamed over `path` only when complete.
bool saveJpegAtomically(const QImage& image, const QString& path, QString* reason = nullptr);

}  // namespace loom
