#pragma once
// The compressed-buffer layout used by every stored block: a 4-byte big-endian
// count of the uncompressed bytes, then a zlib stream of exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loom {

enum class InflateError {
    None,
    Truncated,     // fewer than 4 bytes, or the zlib stream ends early
    BadData,       // zlib reports damaged data
    SizeMismatch,  // the stream expands to a size other than its header says
    TooLarge,      // header claims more than the caller allows
    NoMemory,
};

// Expands one compressed buffer. `maxOut` bounds the header's claimed size
// before anything is allocated. On success `out` holds exactly the claimed
// number of bytes.
InflateError inflateQt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::size_t maxOut);

// Expands into a caller buffer of exactly `expected` bytes (no allocation).
// Fails with SizeMismatch if the header claims another size.
InflateError inflateQtInto(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, std::size_t expected);

// Fast one-shot expansion of a zlib stream (RFC 1950, no size word in front)
// into exactly `expected` bytes of dst. True only when zlib would take the
// stream (whole by zlib's rules, its checksum matching) and it expands to
// exactly `expected` bytes; dst then holds zlib's bytes. Every other case
// (damaged, truncated, longer or shorter) gives false with dst in an
// unspecified state, and the caller decides with zlib, whose rules are the
// reference; so callers that fall back keep zlib's outcome for every
// damaged stream. Bytes after the end of the stream are ignored, as
// zlib ignores them. Safe to call from several threads at once. A big
// stream on a thread outside any parallel loop is spread over the pool
// (core/parallel_inflate.h), which stops with `Cancelled` as every loop does.
bool inflateExactFast(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected);

// Compresses at zlib's default level into the same layout (used by our writers).
std::vector<std::uint8_t> deflateQt(const std::uint8_t* data, std::size_t size, int level = -1);

}  // namespace loom
