#pragma once
// Inflation of one large zlib stream on several threads, for the big
// pictures a template stores whole. The compressed bytes are cut into parts;
// each part after the first looks for the first place where a block starts,
// decodes from there without knowing the 32 KB that come before it, and the
// references into that unknown window are filled in once the part before is
// known. Only what is proven is kept: every part must start exactly where
// the one before it ended, the stream must end with its final block, expand
// to exactly the bytes wanted and match its Adler-32. Anything else gives
// false, and the caller decides with its serial decoder.
#include <cstddef>
#include <cstdint>

namespace loom {

// Below this many output bytes one thread inflates the stream before the
// parts would have found their block starts.
inline constexpr std::size_t kParallelInflateMinBytes = std::size_t(4) << 20;
// Every part but the first is decoded twice (once to find where it ends and
// what its last 32 KB are, once into place), so fewer threads than this lose
// to one thread running the serial decoder.
inline constexpr int kParallelInflateMinThreads = 6;

// A stream that expands more than this many times over is mostly long
// matches, which one thread copies at memory speed.
inline constexpr std::size_t kParallelInflateMaxRatio = 64;

// True when inflateExactFast would spread a stream of `streamBytes` that
// expands to `expected` bytes over the threads when called from this thread:
// big enough, not mostly long matches, enough threads, and not inside a
// parallel loop (whose bodies run their own loops on their own thread).
bool parallelInflatePays(std::size_t streamBytes, std::size_t expected);

// Expands the zlib stream (RFC 1950, no size word) into exactly `expected`
// bytes of dst, cut into `parts` parts (0: one per thread), on the threads of
// core/parallel.h. True only when the stream is whole, ends with its final
// block, its checksum matches and it expands to exactly `expected` bytes;
// false for everything it cannot prove (then dst holds anything). Never
// reads past `size` bytes nor writes past `expected`. Throws `Cancelled`
// when the calling thread's cancel token fires.
bool inflateParallel(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected,
                     int parts = 0);

// The same decoder on the calling thread alone, the whole stream as one
// part: true exactly when zlib would expand the stream to `expected` bytes
// (zlib's rules throughout: code counts of at most 286 and 30, complete
// codes or the one-code and no-code trees zlib allows, whose unused
// codewords are errors, no reserved symbol of a fixed block, no match
// before the start, a final block, the checksum), with dst holding zlib's
// bytes; false otherwise, dst then holding anything. Never reads past
// `size` bytes nor writes past `expected`, and never throws.
bool inflateSerial(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected);

}  // namespace loom
