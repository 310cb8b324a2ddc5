#pragma once
// LZW decoder of the older design files.
//
// The data is framed as sub-blocks (a length byte, then that many bytes).
// Codes are 9 to 12 bits wide, taken least significant bit first, each
// assembled from its high part (width - 8 bits) followed by its low byte.
// Code 256 clears the table, 257 ends the data.
#include "core/byte_cursor.h"

#include <cstddef>
#include <cstdint>

namespace loom {

enum class LzwStatus {
    Ended,      // the end code was seen (trailing sub-blocks skipped)
    OutOfData,  // input ran out before the end code
    BadCode,    // a code beyond the next free one: the data is damaged
};

struct LzwResult {
    LzwStatus status = LzwStatus::OutOfData;
    // Bytes the data expanded to, counted even past `outSize` (those are
    // dropped), so callers can tell an exact fit from too much or too little.
    std::uint64_t produced = 0;
    // With BadCode: the code, the next free code it went beyond, and the
    // offset in the input just past the byte that completed it.
    int badCode = -1;
    int nextFree = 0;
    std::size_t badCodeEnd = 0;
};

// Decodes from `in` into out[0, outSize). Output past outSize is discarded,
// never written. `in` is left right after the last byte consumed. Uses fixed
// 4096-entry tables; never reads outside them and never allocates.
LzwResult lzwDecode(ByteCursor& in, std::uint8_t* out, std::size_t outSize);

}  // namespace loom
