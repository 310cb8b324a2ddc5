#include "app/sim_job.h"

#include "app/sim_settings.h"
#include "app/template_cache.h"
#include "core/file_io.h"
#include "core/limits.h"
#include "core/parallel.h"
#include "core/result_codes.h"
#include "document/template_reader.h"
#include "pattern/apply_pattern.h"
#include "render/render.h"

#include <QFile>

#include <new>
#include <string>

#include <utility>

namespace loom {

SimJob::SimJob(QString templatePath, QString outputPath, const Limits& limits)
    : document_(std::make_unique<TN3D>()),
      templatePath_(std::move(templatePath)),
      outputPath_(std::move(outputPath)),
      limits_(limits) {}

SimJob::~SimJob() {
    // The document points into the object set and the vector document points
    // at both, so the document goes first and the vector document last.
    document_.reset();
    vectorObjects_.reset();
    vectorDraw_.reset();
}

bool SimJob::loadTemplate(QString* failure, TemplateCache* cache) {
    vectorObjects_ = std::make_unique<VectorObjectSet>();
    vectorDraw_ = std::make_unique<VectorDraw>(userDataDir());
    vectorDraw_->setDocument(document_.get());
    vectorDraw_->setObjectSet(vectorObjects_.get());

    ReadReport report, vectorReport;
    TemplateLoadOptions options;
    options.limits = limits_;
    options.report = &report;
    options.vectorReport = &vectorReport;
    options.objectSet = vectorObjects_.get();
    options.forRender = true;
    const ResultCode code =
        cache ? cache->load(templatePath_, *document_, options) : loadTemplateFile(templatePath_, *document_, options);
    // Memory that ran out is the request's shortage, not a fault of the
    // file: it is thrown like every other shortage of the request.
    const bool shortOfMemory = code != kOk && report.failed() && report.failure().fault == ReadFault::OutOfMemory;
    if (code != kOk) {
        if (failure)
            *failure =
                report.failed() ? QString::fromStdString(report.message()) : QString::fromLatin1(resultCodeText(code));
        document_->vectorObjects = nullptr;
        vectorDraw_.reset();
        vectorObjects_.reset();
        if (shortOfMemory) throw std::bad_alloc();
        return false;
    }
    if (!composeLayerImages(*document_, false)) throw std::bad_alloc();
    // Drawn without the objects from the refused one on, as the template's
    // own program shows it; the operator learns why from the log.
    if (vectorReport.failed())
        vectorNote_ = QStringLiteral("vector section cut short: ") + QString::fromStdString(vectorReport.message());
    return true;
}

bool SimJob::applyPattern(int layerIndex, const QString& recordList, const QString& patternFile, int option,
                          QString* failure) {
    // The loom:: prefix is required: inside the class the plain name finds this member, which
    // hides the free function.
    return loom::applyPattern(*document_, layerIndex, recordList, patternFile, option, limits_, failure);
}

namespace {

bool writeAtomically(const QByteArray& bytes, const QString& path, QString* reason) {
    std::string why;
    if (writeFileAtomically(QFile::encodeName(path).constData(), bytes.constData(), std::size_t(bytes.size()), &why))
        return true;
    if (reason) *reason = QString::fromLocal8Bit(why.c_str());
    return false;
}

}  // namespace

bool saveJpegAtomically(const QImage& image, const QString& path, QString* reason) {
    QByteArray bytes;
    if (!encodePicture(image, EncodeSettings{}, bytes, reason)) return false;
    return writeAtomically(bytes, path, reason);
}

bool SimJob::render(QString* failure) {
    renderReport_ = RenderReport{};
    if (!loom::render(*document_, renderOptions_, &renderReport_)) {
        if (failure) *failure = QStringLiteral("out of memory while rendering");
        return false;
    }
    // A job renders once: the work picture only served the warp, and the
    // save's scaled copy is made while the rendered picture is still held.
    document_->workImage = QImage();
    return true;
}

bool SimJob::save(const Output& output, QString* note, QByteArray* image, QString* failure) {
    const QImage& rendered = document_->outputImage;
    // Encodes and delivers one picture; `why` says what failed. Encoding
    // into memory a picture that exists, in a format checked before, fails
    // only when memory runs out, and that ends the request.
    auto deliver = [&](const QImage& picture, QString* why) {
        QByteArray bytes;
        if (!encodePicture(picture, output.encoding, bytes, why)) {
            if (!picture.isNull()) throw std::bad_alloc();
            return false;
        }
        if (output.returnImage) {
            if (image) *image = std::move(bytes);
            return true;
        }
        return writeAtomically(bytes, outputPath_, why);
    };

    if (output.width >= 1 && output.height >= 1) {
        QString why;
        // A configured size beyond the picture limit is treated like a
        // scaled copy that could not be made.
        if (!pictureSizeAllowed(output.width, output.height, limits_)) {
            why = QStringLiteral("%1x%2 is beyond the picture limit").arg(output.width).arg(output.height);
        } else {
            // Scaling reads the rendered picture and leaves it as it is (at
            // its own size it is the picture itself), so it needs no copy of
            // its own. A scaled copy that cannot be had is a shortage of
            // memory like any other: the unscaled picture is not the one
            // asked for.
            const QImage scaled = scaledPicture(rendered, output.width, output.height, output.smoothScaling);
            if (scaled.isNull()) throw std::bad_alloc();
            if (deliver(scaled, &why)) return true;
        }
        if (note) *note = QStringLiteral("unscaled: ") + why;
    }
    QString why;
    if (deliver(rendered, &why)) return true;
    if (note) note->clear();
    if (failure)
        *failure = output.returnImage ? QStringLiteral("picture could not be encoded: ") + why
                                      : QStringLiteral("output could not be written: %1 (%2)").arg(why, outputPath_);
    return false;
}

bool SimJob::renderAndSave(int width, int height, QString* failure) {
    if (!render(failure)) return false;
    Output output;
    output.width = width;
    output.height = height;
    return save(output, nullptr, nullptr, failure);
}

}  // namespace loom
