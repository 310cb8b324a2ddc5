#pragma once
// The compressed-buffer layout used by every stored block: a 4-byte big-endian
// count of the uncompressed bytes, then a zlib stream of exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loom {

enum class InflateError {
    None,
    Truncated,      // fewer than 4 bytes, or the zlib stream ends early
    BadData,        // zlib reports damaged data
    SizeMismatch,   // the stream expands to a size other than its header says
    TooLarge,       // header claims more than the caller allows
    NoMemory,
};

// Expands one compressed buffer. `maxOut` bounds the header's claimed size
// before anything is allocated. On success `out` holds exactly the claimed
// number of bytes.
InflateError inflateQt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       std::size_t maxOut);

// Expands into a caller buffer of exactly `expected` bytes (no allocation).
// Fails with SizeMismatch if the header claims another size.
InflateError inflateQtInto(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                           std::size_t expected);

// Compresses at zlib's default level into the same layout (used by our writers).
std::vector<std::uint8_t> deflateQt(const std::uint8_t* data, std::size_t size, int level = -1);

}  // namespace loom
