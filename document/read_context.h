#pragma once
// What one template load may still allocate, and why it stopped. Sizes read
// from a file are checked against the load's limits and the bytes left; on
// top of that every picture the load keeps is charged against one budget, so
// that a small file with many large layers or regions cannot make us
// allocate without bound. The first failure is kept in `report`, named by
// the scopes open when it happened ("layer 2 picture", "layer 0 mapping 1
// mesh"), so that a refused load says why.
#include "core/byte_cursor.h"
#include "core/limits.h"
#include "core/read_report.h"
#include "document/stream.h"

#include <QImage>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace loom {

// A compressed image block whose expansion waits until the whole file has
// been read: where its data lies and the picture it becomes.
struct DeferredPicture {
    ImageBlockPlan plan;
    QImage* target = nullptr;  // a member of the document being read
};

struct ReadContext {
    explicit ReadContext(const Limits& l, std::uint64_t budget = 0)
        : limits(l), budget(budget ? budget : defaultBudget(l)), budgetLeft(this->budget) {}

    // Sixteen bytes per allowed pixel: a document at the pixel limit with its
    // own pictures fits, a file that multiplies pictures does not.
    static std::uint64_t defaultBudget(const Limits& l) { return l.maxPixels * 16; }

    // Takes `bytes` from the budget; false (`refused` set, the reason
    // recorded) when it is gone.
    bool charge(std::uint64_t bytes);
    bool charge(const QImage& image) { return charge(std::uint64_t(image.sizeInBytes())); }
    // Gives back what a picture that is being replaced was charged.
    void refund(const QImage& image) { budgetLeft += std::uint64_t(image.sizeInBytes()); }

    // A picture size read from the file that the load will allocate; a size
    // beyond the limits refuses the load. Empty sizes are allowed (they
    // allocate nothing).
    bool allowSize(std::int64_t width, std::int64_t height);

    // Memory the limits allowed could not be had: the load is refused.
    bool outOfMemory() {
        refused = true;
        return report.outOfMemory();
    }

    // An all-1 mask of the given size, the same picture for every caller of
    // one load (layers share it until a render writes into theirs).
    QImage sharedAllSetMask(int width, int height);

    Limits limits;
    std::uint64_t budget;  // the whole budget of the load
    std::uint64_t budgetLeft;
    // When set, compressed image blocks are scanned, charged as if they
    // expanded (they cannot become larger) and queued here instead of being
    // expanded; the loader expands the queue once the file has been read.
    std::vector<DeferredPicture>* deferred = nullptr;
    // With `deferred`: where the compressed bytes ([begin, end) in the
    // stream) of pictures stored whole go, those the load queues and those
    // it passes over, for a later load that takes the queued ones from a
    // cache and need not read either.
    std::vector<std::pair<std::size_t, std::size_t>>* skippable = nullptr;
    // With `deferred`: the document is read to be rendered, so pictures the
    // render rebuilds before reading them (the stored result, the work
    // picture) are charged but not made.
    bool forRender = false;
    QImage allSetMask;
    // Set once a size or the budget was refused (or memory ran out): the load
    // fails with the read-error code whatever the record readers return.
    bool refused = false;
    // The first failure, refused or not: a short read, a field the format
    // does not allow, a size or the budget. A record that fails without
    // failing the load (a layer is kept as far as it was read) leaves its
    // reason here too, so that a load that fails later for it says why.
    ReadReport report;
};

// Names a part of the file for as long as it lives. When the cursor has run
// out by the time the part ends, reading was cut short inside it: the report
// says so, with the end of the data as the offset. Every read of the loader
// happens inside one, so the innermost part open when the data ran out is
// the one named.
class ReadingScope {
public:
    ReadingScope(ReadContext& ctx, const ByteCursor& in, std::string label)
        : report_(ctx.report), in_(in), scope_(ctx.report, std::move(label)) {}
    ~ReadingScope() {
        if (in_.failed()) report_.truncated(in_.offset());
    }
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;

private:
    ReadReport& report_;
    const ByteCursor& in_;
    ReadScope scope_;
};

}  // namespace loom
