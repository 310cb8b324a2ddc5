#pragma once
// What one template load may still allocate. Sizes read from a file are
// checked against the shared limits and the bytes left; on top of that every
// picture the load keeps is charged against one budget, so that a small file
// with many large layers or regions cannot make us allocate without bound.
#include "core/limits.h"
#include "document/stream.h"

#include <QImage>

#include <cstdint>
#include <vector>

namespace loom {

// A compressed image block whose expansion waits until the whole file has
// been read: where its data lies and the picture it becomes.
struct DeferredPicture {
    ImageBlockPlan plan;
    QImage* target = nullptr;  // a member of the document being read
};

struct ReadContext {
    explicit ReadContext(const Limits& l = defaultLimits(), std::uint64_t budget = 0)
        : limits(l), budgetLeft(budget ? budget : defaultBudget(l)) {}

    // Sixteen bytes per allowed pixel: a document at the pixel limit with its
    // own pictures fits, a file that multiplies pictures does not.
    static std::uint64_t defaultBudget(const Limits& l) { return l.maxPixels * 16; }

    // Takes `bytes` from the budget; false (and `refused` set) when it is gone.
    bool charge(std::uint64_t bytes) {
        if (bytes > budgetLeft) {
            refused = true;
            return false;
        }
        budgetLeft -= bytes;
        return true;
    }
    bool charge(const QImage& image) { return charge(std::uint64_t(image.sizeInBytes())); }
    // Gives back what a picture that is being replaced was charged.
    void refund(const QImage& image) { budgetLeft += std::uint64_t(image.sizeInBytes()); }

    // A picture size read from the file that the load will allocate; a size
    // beyond the limits refuses the load. Empty sizes are allowed (they
    // allocate nothing).
    bool allowSize(std::int64_t width, std::int64_t height) {
        if (width <= 0 || height <= 0) return true;
        if (!pictureSizeAllowed(width, height, limits)) {
            refused = true;
            return false;
        }
        return true;
    }

    // An all-1 mask of the given size, the same picture for every caller of
    // one load (layers share it until a render writes into theirs).
    QImage sharedAllSetMask(int width, int height);

    Limits limits;
    std::uint64_t budgetLeft;
    // When set, compressed image blocks are scanned, charged as if they
    // expanded (they cannot become larger) and queued here instead of being
    // expanded; the loader expands the queue once the file has been read.
    std::vector<DeferredPicture>* deferred = nullptr;
    // With `deferred`: the document is read to be rendered, so pictures the
    // render rebuilds before reading them (the stored result, the work
    // picture) are charged but not made.
    bool forRender = false;
    QImage allSetMask;
    // Set once a size or the budget was refused (or memory ran out): the load
    // fails with the read-error code whatever the record readers return.
    bool refused = false;
};

}  // namespace loom
