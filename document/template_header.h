#pragma once
// The few facts about a template that can be had without loading it: its
// picture size and format version from the 32-byte header, and the file's
// size. The server uses them to judge a request's working memory before it
// commits to the load.
#include <QString>

#include <cstdint>
#include <optional>

namespace loom {

struct TemplatePeek {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t formatVersion = 0;
    std::int64_t fileBytes = 0;
};

// Reads the header of the template at `path`. Empty when the name is not a
// regular file, cannot be opened, or is shorter than a header. Never blocks
// on a special file (a FIFO is opened without waiting for a writer and then
// refused) and reads nothing beyond the header.
std::optional<TemplatePeek> peekTemplateHeader(const QString& path);

}  // namespace loom
