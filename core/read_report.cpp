#include "core/read_report.h"

namespace loom {

const char* readFaultName(ReadFault fault) {
    switch (fault) {
    case ReadFault::None: return "no failure";
    case ReadFault::Truncated: return "truncated";
    case ReadFault::TooLarge: return "too large";
    case ReadFault::OverBudget: return "over the picture budget";
    case ReadFault::Damaged: return "damaged data";
    case ReadFault::Unsupported: return "unsupported";
    case ReadFault::OutOfMemory: return "out of memory";
    case ReadFault::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumerators, since every named one returns above.
    return "unknown failure";
}

std::string ReadFailure::message() const {
    if (fault == ReadFault::None) return {};
    const std::string at = hasOffset ? " at byte " + std::to_string(offset) : std::string();
    const std::string in = where.empty() ? std::string() : " while reading " + where;
    switch (fault) {
    case ReadFault::Truncated: return "truncated" + at + in;
    case ReadFault::TooLarge:
    case ReadFault::OverBudget: {
        // A size sentence starts with the thing that is too large.
        std::string text = detail.empty() ? readFaultName(fault) : detail;
        return where.empty() ? text + at : where + " " + text + at;
    }
    default: return (detail.empty() ? std::string(readFaultName(fault)) : detail) + at + in;
    }
}

std::string ReadReport::where() const {
    std::string text;
    for (const auto& s : scopes_) {
        // Skipping empty labels keeps doubled spaces out of the path.
        if (s.empty()) continue;
        if (!text.empty()) text += ' ';
        text += s;
    }
    return text;
}

bool ReadReport::fail(ReadFault fault, std::string detail) {
    if (!first_) {
        first_.fault = fault;
        // Copied now because each ReadScope pops its label as the reader returns.
        first_.where = where();
        first_.detail = std::move(detail);
    }
    return false;
}

bool ReadReport::failAt(ReadFault fault, std::uint64_t offset, std::string detail) {
    // Tested here as well as in fail(), or a later failure would put its offset on the earlier
    // record.
    if (!first_) {
        fail(fault, std::move(detail));
        first_.offset = offset;
        first_.hasOffset = true;
    }
    return false;
}

bool ReadReport::truncated(std::uint64_t offset) { return failAt(ReadFault::Truncated, offset); }

std::string pictureSizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

bool ReadReport::checkPictureSize(std::int64_t width, std::int64_t height, const Limits& limits) {
    const std::string size = pictureSizeText(width, height);
    if (width < 0 || height < 0) return fail(ReadFault::Damaged, "negative picture size " + size);
    if (width > limits.maxDimension || height > limits.maxDimension)
        return fail(ReadFault::TooLarge, size + " exceeds the largest side " + std::to_string(limits.maxDimension));
    if (std::uint64_t(width) * std::uint64_t(height) > limits.maxPixels)
        return fail(ReadFault::TooLarge, size + " exceeds [Limits] MaxPixels " + std::to_string(limits.maxPixels));
    return true;
}

}  // namespace loom
