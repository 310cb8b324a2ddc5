#pragma once
// The bits of one row of a 1-bit mask, as raw bytes: pixel x is bit
// 7 - (x & 7) of byte x >> 3 (most significant bit first, the layout of
// QImage::Format_Mono and of the masks stored in templates). 1 means free,
// 0 marked (covered, inside, ink). No picture type here, so the readers, the
// render, the drawing and the template writer all share these.
#include <cstdint>

namespace loom {

// The bit of pixel x within its byte.
inline constexpr std::uint8_t maskBitOf(int x) { return std::uint8_t(0x80u >> (x & 7)); }

inline bool maskBit(const std::uint8_t* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
inline void setMaskBit(std::uint8_t* row, int x) { row[x >> 3] |= maskBitOf(x); }
inline void clearMaskBit(std::uint8_t* row, int x) { row[x >> 3] &= std::uint8_t(~maskBitOf(x)); }
inline void putMaskBit(std::uint8_t* row, int x, bool bit) {
    if (bit)
        setMaskBit(row, x);
    else
        clearMaskBit(row, x);
}

// The bits of a row's last byte that lie beyond `width` pixels (0 when the
// width fills whole bytes): the padding a byte-wise pass must not count.
inline constexpr std::uint8_t maskPaddingBits(int width) {
    return (width & 7) == 0 ? std::uint8_t(0) : std::uint8_t(0xFFu >> (width & 7));
}

}  // namespace loom
