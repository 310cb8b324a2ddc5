#pragma once
// Writer of design files in every stored generation, for tests, fuzz seeds
// and benchmarks: fixtures are made from a description instead of being kept
// as binaries. Not used by the server.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace loom::designwriter {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// A design of the current generation ("PT" header, versions 210 to 303).
struct CurrentDesign {
    std::uint16_t version = 303;
    std::uint16_t dpi = 100;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitsPerPixel = 8;
    std::uint8_t packing = 0;  // 0 raw, 2 zlib blocks
    int type = 1;              // file-type code; picks the palette layout
    std::uint16_t colorCount = 256;
    std::array<Rgb, 256> palette{};
    std::uint16_t reservedKind = 8;  // 8: 8000 bytes follow the palette, else 24000
    // Top row first, rows unpadded: width bytes (8 bit), 3 x width (24 bit,
    // blue green red), 2 x width (16 bit), (width + 7) / 8 (1 bit).
    Bytes pixels;
    // Tiled data (versions 300 and later).
    std::int32_t tileSize = 64;
    std::int32_t levels = 1;
    Bytes tileFlags;  // one per tile, row by row; empty means all stored
};

// An older design: kind letter in byte 1, 8-bit palettised picture.
struct OldDesign {
    char kind = 'T';
    std::uint16_t version = 150;  // meaningful for kind 'T'
    std::uint16_t colorCount = 225;
    // Kind 'T' below 200 and other letters: colours of the 225 short records
    // (record i is palette entry i + 1; channels are stored with 6 bits).
    // Kind 'T' 200 and above: palette entries 0..255 (layout 0).
    std::array<Rgb, 256> palette{};
    std::uint32_t flags = 0;  // kind 'T' only: low 4 bits compress, bit 4 pads rows
    std::uint16_t dpi = 100;  // kind 'T' only
    std::int32_t width = 0;
    std::int32_t height = 0;
    Bytes pixels;  // stored values, top row first, width bytes per row; empty: none written
    // Compression for kind 'C', or kind 'T' with compressing flags.
    int subBlockSize = 255;
    bool clearWhenFull = true;
    // Replaces the 4-byte length before the LZW data of kind 'T' above 100.
    std::optional<std::uint32_t> lengthOverride;
};

Bytes writeCurrentDesign(const CurrentDesign& d);
Bytes writeOldDesign(const OldDesign& d);

// Whether an older design is written compressed.
bool oldDesignCompressed(const OldDesign& d);

// LZW in the older designs' framing: codes of 9 to 12 bits, high part then
// low byte, least significant bit first, in sub-blocks closed by a zero
// length byte. Starts with a clear code, ends with the end code.
struct LzwOptions {
    int subBlockSize = 255;
    bool clearWhenFull = true;  // else the table stays full until the end
    bool leadingClear = true;
    bool endCode = true;
};
Bytes lzwEncode(const std::uint8_t* data, std::size_t size, const LzwOptions& options = {});

// Hand-made code streams for damaged-data tests: each code written at the
// given width, framed in sub-blocks.
struct LzwToken {
    int code;
    int width;
};
Bytes lzwPack(const std::vector<LzwToken>& tokens, int subBlockSize = 255);

// The compressed data block: packing 0 raw, 2 with a length and zlib data
// (or raw bytes when compression does not pay).
Bytes compressedBlock(const Bytes& data, int packing);

// Row size the imaging toolkit uses for a bitmap.
inline int bitmapRowSize(int width, int bitsPerPixel) { return ((width * bitsPerPixel + 31) / 32) * 4; }

// A grey ramp palette and a simple test picture, handy for fixtures.
std::array<Rgb, 256> rampPalette();
Bytes testPixels(int width, int height, int bytesPerPixel, unsigned seed = 1);

}  // namespace loom::designwriter
