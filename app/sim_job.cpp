#include "app/sim_job.h"

#include "app/sim_settings.h"
#include "core/limits.h"
#include "core/parallel.h"
#include "core/result_codes.h"
#include "document/template_reader.h"
#include "pattern/apply_pattern.h"
#include "render/render.h"

#include <QSaveFile>

#include <utility>

namespace loom {

SimJob::SimJob(QString templatePath, QString outputPath)
    : document_(std::make_unique<TN3D>()),
      templatePath_(std::move(templatePath)),
      outputPath_(std::move(outputPath)) {}

SimJob::~SimJob() {
    // The document points into the object set and the vector document points
    // at both, so the document goes first and the vector document last.
    document_.reset();
    vectorObjects_.reset();
    vectorDraw_.reset();
}

bool SimJob::loadTemplate(QString* failure) {
    vectorObjects_ = std::make_unique<VectorObjectSet>();
    vectorDraw_ = std::make_unique<VectorDraw>(userDataDir());
    vectorDraw_->setDocument(document_.get());
    vectorDraw_->setObjectSet(vectorObjects_.get());

    TemplateLoadOptions options;
    options.limits = defaultLimits();
    options.vectorDraw = vectorDraw_.get();
    options.objectSet = vectorObjects_.get();
    const ResultCode code = loadTemplateFile(templatePath_, *document_, options);
    if (code != kOk) {
        if (failure) *failure = QString::fromLatin1(resultCodeText(code));
        document_->vectorObjects = nullptr;
        vectorDraw_.reset();
        vectorObjects_.reset();
        return false;
    }
    composeLayerImages(*document_, false);
    return true;
}

bool SimJob::applyPattern(int layerIndex, const QString& recordList, const QString& patternFile, int option,
                          QString* failure) {
    return loom::applyPattern(*document_, layerIndex, recordList, patternFile, option, failure);
}

bool saveJpegAtomically(const QImage& image, const QString& path) {
    if (image.isNull()) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (!image.save(&file, "JPG")) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool SimJob::renderAndSave(int width, int height, QString* failure) {
    if (!render(*document_, true)) {
        if (failure) *failure = QStringLiteral("render failed: out of memory for the working pictures");
        return false;
    }
    // A request past its deadline stops here rather than write a file.
    throwIfCancelled();
    const QImage& rendered = document_->outputImage;
    // A configured size beyond the picture limit is treated like a scaled
    // copy that could not be made.
    if (width >= 1 && height >= 1 && pictureSizeAllowed(width, height)) {
        const QImage copy = rendered.copy();
        if (!copy.isNull()) {
            const QImage scaled = copy.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            if (saveJpegAtomically(scaled, outputPath_)) return true;
        }
    }
    if (saveJpegAtomically(rendered, outputPath_)) return true;
    if (failure) *failure = QStringLiteral("output could not be written: ") + outputPath_;
    return false;
}

}  // namespace loom
