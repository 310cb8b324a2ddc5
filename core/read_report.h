#pragma once
// What a reader was doing when it gave up, in words an operator can act on.
//
// Every binary reader takes a ReadReport (usually inside its format's read
// context). Readers name what they are reading with ReadScope, and on the
// first failure record its kind, the byte offset in the input and, for sizes,
// the value against its limit. Only the first failure is kept: once set, a
// report stays set, so that the reason is the cause and not one of the
// failures that follow from it.
//
// A message reads, for example,
//   "layer 2 picture 40000 × 40000 exceeds [Limits] MaxPixels 250000000"
//   "truncated at byte 3000 while reading layer 0 mapping 1 mesh"
#include "core/limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace loom {

// The kind of the first failure. The readers' numeric result codes stay what
// they are; this says why.
enum class ReadFault {
    None,
    Truncated,    // the input ended inside a record
    TooLarge,     // a size read from the input is beyond a [Limits] value
    OverBudget,   // the pictures of one load would exceed its memory budget
    Damaged,      // a field or a compressed stream holds what the format does not allow
    Unsupported,  // a version, kind or variant this reader does not read
    OutOfMemory,  // an allocation the limits allowed still failed
    Unreadable,   // the file itself could not be opened or read
};

const char* readFaultName(ReadFault fault);

struct ReadFailure {
    ReadFault fault = ReadFault::None;
    std::string where;         // what was being read, e.g. "layer 2 picture"
    std::uint64_t offset = 0;  // byte offset in the input where it happened
    bool hasOffset = false;
    std::string detail;  // the rest of the sentence, e.g. "40000 × 40000 exceeds [Limits] MaxPixels 250000000"

    explicit operator bool() const { return fault != ReadFault::None; }
    // The whole sentence, with no trailing full stop.
    std::string message() const;
};

// "W × H", the way failure messages give a picture's size.
std::string pictureSizeText(std::int64_t width, std::int64_t height);

class ReadReport {
public:
    bool failed() const { return bool(first_); }
    const ReadFailure& failure() const { return first_; }
    std::string message() const { return first_.message(); }

    // The label path of the scopes open now, joined with spaces
    // ("layer 0 mapping 1 mesh"); empty outside every scope.
    std::string where() const;

    // Records a failure unless one is already recorded. Always returns false,
    // so that a reader can write `return report.fail(...)`.
    bool fail(ReadFault fault, std::string detail = {});
    bool failAt(ReadFault fault, std::uint64_t offset, std::string detail = {});
    // "truncated at byte N while reading <where>".
    bool truncated(std::uint64_t offset);
    // "<where> W × H exceeds [Limits] MaxPixels N" (or MaxDimension) when the
    // size is beyond `limits`; true (nothing recorded) when it is allowed.
    bool checkPictureSize(std::int64_t width, std::int64_t height, const Limits& limits);
    // "out of memory while reading <where>".
    bool outOfMemory() { return fail(ReadFault::OutOfMemory); }

    // Forgets a failure (a reader that tries an alternative after a failed attempt).
    void clear() { first_ = {}; }

    // Scopes, innermost last. Use ReadScope rather than these.
    void push(std::string label) { scopes_.push_back(std::move(label)); }
    void pop() {
        if (!scopes_.empty()) scopes_.pop_back();
    }

private:
    ReadFailure first_;
    std::vector<std::string> scopes_;
};

// Names what is being read for as long as it lives:
//   ReadScope scope(report, "layer " + std::to_string(i));
class ReadScope {
public:
    ReadScope(ReadReport& report, std::string label) : report_(&report) { report.push(std::move(label)); }
    ReadScope(ReadReport* report, std::string label) : report_(report) {
        if (report_) report_->push(std::move(label));
    }
    ~ReadScope() {
        if (report_) report_->pop();
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    ReadReport* report_;
};

}  // namespace loom
