// The template file up to and including its vector section.
#include "document/template_reader.h"

#include "document/picture_util.h"
#include "document/record_io.h"
#include "document/stream.h"
#include "document/tn3d.h"

#include "core/checked.h"
#include "core/file_io.h"
#include "core/page_memory.h"
#include "core/parallel.h"
#include "core/parallel_inflate.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace loom {

// ---- shared picture readers ---------------------------------------------------

bool readToolkitPicture(ByteCursor& in, ReadContext& ctx, int width, int height, int bits, int packing,
                        const std::uint8_t* palette1024, QImage& out) {
    if (!ctx.allowSize(width, height)) return false;
    QImage picture;
    {
        LtBitmap bitmap(defaultToolkit(), ctx.limits);
        std::array<tagRGBQUAD, 256> quads;
        if (palette1024) std::memcpy(quads.data(), palette1024, sizeof quads);
        const bool created = bitmap.create(width, height, bits, palette1024 ? quads.data() : nullptr);
        bitmap.readPixelBlock(in, packing);
        picture = bitmap.toQImage();
        bitmap.release();
        // A bitmap that exists always converts, unless memory runs out.
        if (created && picture.isNull()) throw std::bad_alloc();
    }
    if (picture.isNull()) return true;
    if (!ctx.charge(picture)) return false;
    ctx.refund(out);
    out = std::move(picture);
    return true;
}

namespace {
// Masks are combined a byte at a time with the most significant bit as the
// leftmost pixel; a block stored least-significant-bit first would come out
// mirrored within each byte, so its bits are reordered.
QImage withMaskBitOrder(QImage picture) {
    if (picture.format() != QImage::Format_MonoLSB) return picture;
    QImage reordered = picture.convertToFormat(QImage::Format_Mono);
    if (reordered.isNull()) throw std::bad_alloc();
    return reordered;
}

QImage decodeStoredPicture(const ImageBlockPlan& plan) { return withMaskBitOrder(decodeImageBlock(plan)); }
}  // namespace

bool ReadContext::charge(std::uint64_t bytes) {
    if (bytes > budgetLeft) {
        refused = true;
        return report.fail(ReadFault::OverBudget,
                           "needs " + std::to_string(bytes) + " bytes, beyond the load's picture budget (" +
                               std::to_string(budgetLeft) + " of " + std::to_string(budget) + " bytes left)");
    }
    budgetLeft -= bytes;
    return true;
}

bool ReadContext::allowSize(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return true;
    if (!report.checkPictureSize(width, height, limits)) {
        refused = true;
        return false;
    }
    return true;
}

QImage ReadContext::sharedAllSetMask(int width, int height) {
    if (allSetMask.width() != width || allSetMask.height() != height) allSetMask = makeMask(width, height, true);
    return allSetMask;
}

bool readChargedImageBlock(ByteCursor& in, ReadContext& ctx, QImage& out, bool needed) {
    ImageBlockPlan plan = scanImageBlock(in, ctx.limits);
    if (ctx.deferred) {
        // Charged as the picture it becomes when it expands; a block that
        // fails gives a null picture, so the charge is never too small.
        if (!ctx.charge(plan.bytes())) return false;
        ctx.refund(out);
        out = QImage();
        if (needed && plan.kind != ImageBlockPlan::Kind::Null) ctx.deferred->push_back({plan, &out});
        // The scan stepped over the stream of a picture stored whole without
        // looking at it.
        if (plan.kind == ImageBlockPlan::Kind::Argb && ctx.skippable)
            ctx.skippable->emplace_back(plan.offset + (plan.length - plan.dataSize), plan.offset + plan.length);
        return true;
    }
    QImage picture = decodeStoredPicture(plan);
    if (!ctx.charge(picture)) return false;
    ctx.refund(out);
    out = std::move(picture);
    return true;
}

// ---- document section -----------------------------------------------------------

namespace {

constexpr std::uint64_t kMinLayerBytes = 4;
// A grid point: x, y, a double and a flag byte.
constexpr std::uint64_t kGridPointBytes = 17;

ResultCode readSectionBody(TN3D& doc, ByteCursor& in, ReadContext& ctx) {
    // The section's own fields are named as such; its layers by themselves.
    std::int32_t version;
    std::int32_t count;
    {
        ReadingScope scope(ctx, in, "document section");
        if (!in.i32(version)) return kReadError;
        if (version < 1) return kOk;
        if (!in.u8(doc.documentFlag)) return kReadError;
        for (QColor* c : {&doc.colour1, &doc.colour2, &doc.colour3})
            if (!readColour(in, *c, version >= 4)) return kReadError;
        if (!in.i32(count)) return kReadError;
    }
    if (count > 0)
        doc.layers.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(count), in.remaining() / kMinLayerBytes)));
    for (std::int32_t i = 0; i < count; ++i) {
        auto layer = std::make_unique<TLayer>();
        {
            ReadingScope layerScope(ctx, in, "layer " + std::to_string(i));
            layer->readRecord(in, ctx);  // a failed layer keeps what it read
        }
        if (ctx.refused) return kReadError;
        doc.layers.push_back(std::move(layer));
        // Past the end of the data every further layer would be an empty,
        // unsized record that nothing draws; stop rather than create them by
        // the count (the section's own fields below, from version 2 on, then
        // fail the read).
        if (in.failed()) break;
    }

    ReadingScope scope(ctx, in, "document section");
    if (version >= 2 && !in.i32(doc.selectedLayerIndex)) return kReadError;
    if (version >= 3) {
        if (!in.i32(doc.rulerLength)) return kReadError;
        if (!readPoint(in, doc.rulerStart)) return kReadError;
        if (!readPoint(in, doc.rulerEnd)) return kReadError;
    }
    return kOk;
}

ResultCode readGridRecords(TN3D& doc, ByteCursor& in, ReadContext& ctx) {
    ReadingScope scope(ctx, in, "grid records");
    std::int32_t count;
    const std::size_t countAt = in.offset();
    if (!in.i32(count)) return kReadError;
    if (count > kMaxGridRecords) {
        ctx.report.failAt(ReadFault::Damaged, countAt,
                          "grid record count " + std::to_string(count) + " exceeds " + std::to_string(kMaxGridRecords));
        return kReadError;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        auto record = std::make_unique<GridRecord>();
        const std::size_t sizeAt = in.offset();
        if (!in.i32(record->columns) || !in.i32(record->rows)) return kReadError;
        if (record->columns < 0 || record->rows < 0) {
            ctx.report.failAt(ReadFault::Damaged, sizeAt,
                              "grid record " + std::to_string(i) + " size " + std::to_string(record->columns) +
                                  " \u00d7 " + std::to_string(record->rows) + " is negative");
            return kReadError;
        }
        std::uint64_t points = std::uint64_t(record->columns) * std::uint64_t(record->rows);
        // Points the file cannot hold are the short read they would be.
        if (!in.canHold(points, kGridPointBytes)) return ctx.report.truncated(in.size()), kReadError;
        record->points.resize(std::size_t(points));
        record->values.resize(std::size_t(points));
        record->flags.resize(std::size_t(points));
        for (std::size_t p = 0; p < points; ++p) {
            if (!readPoint(in, record->points[p])) return kReadError;
            if (!in.f64(record->values[p])) return kReadError;
            if (!in.u8(record->flags[p])) return kReadError;
        }
        doc.gridRecords[std::size_t(i)] = std::move(record);
        doc.gridRecordCount = i + 1;
    }
    return kOk;
}

// setSize for a document whose result, photograph and mask come next as
// compressed blocks (there are no layers yet).
// `workPicture` false leaves the work picture to the render, which makes it
// white at the document's size before the first warp.
void sizeForStoredPictures(TN3D& doc, int width, int height, bool workPicture) {
    doc.width = width;
    doc.height = height;
    doc.baseImage = QImage();
    doc.outputImage = QImage();
    doc.layerMask = QImage();
    doc.workImage = workPicture ? makeArgb(width, height, qRgba(255, 255, 255, 255)) : QImage();
}

// The stored result and photograph. False when the budget refuses them.
bool readStoredPictures(TN3D& doc, ByteCursor& in, const TemplateHeader& header, int version, bool forRender,
                        ReadContext& ctx) {
    ReadingScope scope(ctx, in, "stored pictures");
    if (version == kNewestDocumentVersion) {
        if (!readChargedImageBlock(in, ctx, doc.outputImage, !forRender)) return false;
        return readChargedImageBlock(in, ctx, doc.baseImage);
    }
    // One bitmap, filled twice: the stored result, then the photograph.
    LtBitmap bitmap(defaultToolkit(), ctx.limits);
    bitmap.create(header.width, header.height, 24);
    for (QImage* target : {&doc.outputImage, &doc.baseImage}) {
        bitmap.readPixelBlock(in, header.packing);
        QImage picture = bitmap.toQImage();
        if (picture.isNull()) continue;
        if (!ctx.charge(picture)) return false;
        ctx.refund(*target);
        *target = std::move(picture);
    }
    bitmap.release();
    return true;
}

ResultCode readBody(TN3D& doc, ByteCursor& in, Palette& palette, TemplateHeader& header, ReadContext& ctx) {
    {
        ReadingScope scope(ctx, in, "header");
        if (!in.read(header.raw, sizeof header.raw)) return kReadError;
    }
    {
        ByteCursor h(header.raw, sizeof header.raw);
        h.seek(2);
        h.u16(header.formatVersion);
        h.seek(8);
        h.i32(header.width);
        h.i32(header.height);
        h.seek(18);
        h.u8(header.packing);
    }
    if (header.formatVersion > kNewestTemplateFormatVersion) {
        ctx.report.fail(ReadFault::Unsupported, "format version " + std::to_string(header.formatVersion) +
                                                    " is newer than " + std::to_string(kNewestTemplateFormatVersion) +
                                                    ", the newest this reader reads");
        return kVersionTooNew;
    }

    {
        ReadingScope scope(ctx, in, "palette section");
        std::uint16_t colourCount;
        if (!in.u16(colourCount)) return kReadError;
        palette.setColorCount(colourCount);
        // A damaged entry block is not judged here: whatever follows it fails
        // the next read if the stream no longer lines up.
        palette.readEntries(in, paletteEntryMode(header.formatVersion, kTemplatePaletteLayoutThreshold));
        palette.setEntryRgb(255, 255, 255, 255);
    }

    {
        ReadingScope scope(ctx, in, "skipped block");
        std::uint16_t selector;
        if (!in.u16(selector)) return kReadError;
        const std::size_t skip = selector == 8 ? 8000 : 24000;
        // Passing the end is not a failed read yet (the version read next
        // fails), but it is here that the data ran out.
        if (skip > in.remaining()) ctx.report.truncated(in.size());
        if (!skipBytes(in, skip)) return kReadError;
    }

    // The version comes right after the skipped block; it is taken before
    // sizing so that a file about to be refused allocates nothing. Its codes
    // come first: a file of the wrong version says so whatever its size.
    std::int32_t version;
    {
        ReadingScope scope(ctx, in, "document version");
        if (!in.i32(version)) return kReadError;
    }
    if (version < kOldestDocumentVersion) {
        ctx.report.fail(ReadFault::Unsupported, "document version " + std::to_string(version) + " is older than " +
                                                    std::to_string(kOldestDocumentVersion) +
                                                    ", the oldest this reader reads");
        return kVersionTooOld;
    }
    if (version > kNewestDocumentVersion) {
        ctx.report.fail(ReadFault::Unsupported, "document version " + std::to_string(version) + " is newer than " +
                                                    std::to_string(kNewestDocumentVersion) +
                                                    ", the newest this reader reads");
        return kVersionTooNew;
    }
    // A document read to be rendered at once does not need the stored
    // result (every render of a sized document rebuilds it before reading
    // it) nor a work picture yet; both are charged as if made, so the
    // budget refuses exactly what it refuses otherwise.
    const bool sized = header.width > 0 && header.height > 0;
    const bool forRender = ctx.deferred && ctx.forRender && sized && version == kNewestDocumentVersion;
    {
        ReadingScope scope(ctx, in, "document");
        // The document's own pictures are three full-size ARGB pictures and
        // a mask; refuse a size we will not hold before creating any of them.
        if (!ctx.allowSize(header.width, header.height)) return kReadError;
        if (version == kNewestDocumentVersion) {
            // The stored blocks replace the result, the photograph and the
            // mask whatever they hold, so sizing only makes the work picture;
            // the white fills of the others would be thrown away unseen.
            sizeForStoredPictures(doc, header.width, header.height, !forRender);
        } else {
            doc.setSize(header.width, header.height);
        }
        if (!ctx.charge(doc.baseImage) || !ctx.charge(doc.outputImage) || !ctx.charge(doc.workImage) ||
            !ctx.charge(doc.layerMask))
            return kReadError;
        if (forRender && !ctx.charge(std::uint64_t(header.width) * std::uint64_t(header.height) * 4)) return kReadError;
        // Out of memory shows up as a null work picture of a non-empty document.
        if (sized && !forRender && doc.workImage.isNull()) return ctx.outOfMemory(), kReadError;
    }
    if (!readStoredPictures(doc, in, header, version, forRender, ctx)) return kReadError;

    doc.clearLayers();
    if (ResultCode rc = readSectionBody(doc, in, ctx); rc != kOk) return rc;
    if (ctx.refused) return kReadError;

    if (version >= 110) {
        if (ResultCode rc = readGridRecords(doc, in, ctx); rc != kOk) return rc;
    }
    ReadingScope mask(ctx, in, "document mask");
    if (version == kNewestDocumentVersion) {
        if (!readChargedImageBlock(in, ctx, doc.layerMask)) return kReadError;
    } else if (version >= 120) {
        if (!readToolkitPicture(in, ctx, header.width, header.height, 1, 0, nullptr, doc.layerMask)) return kReadError;
    }
    return ctx.refused ? kReadError : kOk;
}

}  // namespace

ResultCode readDocumentSection(TN3D& doc, ByteCursor& in, ReadContext& ctx) {
    doc.clearLayers();
    try {
        ResultCode rc = readSectionBody(doc, in, ctx);
        return ctx.refused ? kReadError : rc;
    } catch (const std::bad_alloc&) {
        ctx.outOfMemory();
        return kReadError;
    }
}

ResultCode readDocumentBody(TN3D& doc, ByteCursor& in, Palette& palette, TemplateHeader& header, ReadContext& ctx) {
    try {
        return readBody(doc, in, palette, header, ctx);
    } catch (const std::bad_alloc&) {
        ctx.outOfMemory();
        return kReadError;
    }
}

// ---- whole file -----------------------------------------------------------------

namespace {

// Expands the queued pictures of a load that read the file in full; each
// result lands in its own member, so the pictures do not depend on the
// thread count. A picture stored as one stream big enough to be inflated on
// all threads is expanded by itself, one after another, largest first; the
// others share the threads, several at a time.
void expandDeferred(std::vector<DeferredPicture>& queue, const TemplateLoadOptions& options) {
    std::vector<std::size_t> order(queue.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return queue[a].plan.bytes() > queue[b].plan.bytes(); });
    std::vector<QImage> results(queue.size());
    auto expand = [&](std::int64_t k) {
        const std::size_t i = order[std::size_t(k)];
        const ImageBlockPlan& plan = queue[i].plan;
        if (options.reuse) {
            // The same bytes at the same place expand to the same picture.
            auto it = options.reuse->byOffset.find(plan.offset);
            if (it != options.reuse->byOffset.end() && it->second.length == plan.length) {
                results[i] = it->second.image;
                return;
            }
        }
        results[i] = decodeStoredPicture(plan);
    };
    const auto firstShared = std::stable_partition(order.begin(), order.end(), [&](std::size_t i) {
        const ImageBlockPlan& plan = queue[i].plan;
        return plan.kind == ImageBlockPlan::Kind::Argb && parallelInflatePays(plan.dataSize, std::size_t(plan.bytes()));
    });
    const std::size_t big = std::size_t(firstShared - order.begin());
    for (std::size_t k = 0; k < big; ++k) {
        throwIfCancelled();
        expand(std::int64_t(k));
    }
    parallelFor(std::int64_t(big), std::int64_t(order.size()), expand);
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (options.collect) options.collect->byOffset[queue[i].plan.offset] = {queue[i].plan.length, results[i]};
        *queue[i].target = std::move(results[i]);
    }
}

ResultCode loadOnce(const std::uint8_t* data, std::size_t size, TN3D& doc, const TemplateLoadOptions& options,
                    bool deferred, bool* redo) {
    ByteCursor in(data, size);
    ReadContext ctx(options.limits, options.memoryBudget);
    doc.limits = options.limits;
    std::vector<DeferredPicture> queue;
    if (deferred) {
        ctx.deferred = &queue;
        ctx.forRender = options.forRender;
        if (options.collect) ctx.skippable = &options.collect->skippable;
    }
    Palette palette;
    TemplateHeader header;
    if (options.objectSet) doc.vectorObjects = &options.objectSet->objects;
    doc.clearLayers();
    ResultCode rc = readDocumentBody(doc, in, palette, header, ctx);
    if (rc != kOk) {
        if (options.report) *options.report = ctx.report;
        doc.vectorObjects = nullptr;
        // Queued pictures were charged as if they expanded; one that would
        // have failed costs nothing, so a refusal is settled by reading the
        // file again picture by picture.
        if (redo) *redo = deferred && ctx.refused;
        return rc;
    }
    if (options.report) options.report->clear();
    expandDeferred(queue, options);
    if (options.objectSet) {
        // The overlay's outcome never fails the load: whatever it read
        // before a damaged record is drawn.
        ReadReport vectorReport;
        readVectorSection(in, *options.objectSet, options.limits, vectorReport);
        if (options.vectorReport) *options.vectorReport = vectorReport;
        options.objectSet->reset();
    }
    return kOk;
}

}  // namespace

std::uint64_t DecodedPictures::bytes() const {
    std::uint64_t total = 0;
    for (const auto& [offset, entry] : byOffset) total += std::uint64_t(entry.image.sizeInBytes());
    return total;
}

ResultCode loadTemplateBytes(const std::uint8_t* data, std::size_t size, TN3D& doc,
                             const TemplateLoadOptions& options) {
    try {
        bool redo = false;
        ResultCode rc = loadOnce(data, size, doc, options, true, &redo);
        if (rc != kOk && redo) rc = loadOnce(data, size, doc, options, false, nullptr);
        return rc;
    } catch (const std::bad_alloc&) {
        doc.vectorObjects = nullptr;
        if (options.report) {
            options.report->clear();
            options.report->outOfMemory();
        }
        return kReadError;
    }
}

void reportUnreadableTemplate(ReadReport& report, const std::string& why) {
    report.clear();
    // The buffer for the file's bytes that could not be had is a shortage
    // of memory, not a file that cannot be read.
    if (why == kReadBufferShortage)
        report.outOfMemory();
    else if (why == kChangedWhileRead)
        report.fail(ReadFault::Unreadable, "template changed while it was read");
    else
        report.fail(ReadFault::Unreadable, "file could not be read" + (why.empty() ? why : ": " + why));
}

ResultCode loadTemplateFile(const QString& path, TN3D& doc, const TemplateLoadOptions& options) {
    // Only a regular file is a template, opened without blocking and read
    // no further than the cap, whatever its size claims.
    // Fresh pages of the buffer are faulted in side by side before the read
    // copies into them.
    PageBuffer bytes;
    try {
        std::string why;
        if (!readRegularFile(QFile::encodeName(path).constData(), std::uint64_t(kMaxTemplateFileBytes), bytes, &why)) {
            if (options.report) reportUnreadableTemplate(*options.report, why);
            return kReadError;
        }
    } catch (const std::bad_alloc&) {
        if (options.report) reportUnreadableTemplate(*options.report, kReadBufferShortage);
        return kReadError;
    }
    return loadTemplateBytes(bytes.data(), bytes.size(), doc, options);
}

}  // namespace loom
