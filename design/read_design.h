#pragma once
// Reader of the design program's own pattern files (.tex, .tfc, .wea, .knt).
//
// Two generations exist side by side: the current one opens with a 32-byte
// header starting "PT" (versions 210 to 303) and stores raw rows, one block
// or tiles; the older ones carry a kind letter in byte 1 and an 8-bit
// picture that may be LZW-compressed. Both end as an LtBitmap plus the
// design's Palette.
#include "core/byte_cursor.h"
#include "core/byte_writer.h"
#include "core/limits.h"
#include "core/read_report.h"
#include "core/result_codes.h"

#include <array>
#include <cstdint>

namespace loom {

class Palette;
class LtBitmap;

// The first 32 bytes of a design file. For the older generations the reader
// rewrites resolution, width and height from the file's own layout so that
// the fields below mean the same for every generation.
struct DesignHeader {
    std::array<std::uint8_t, 32> bytes{};

    bool hasMagic() const { return bytes[0] == 'P' && bytes[1] == 'T'; }
    std::uint16_t version() const { return u16At(2); }
    std::uint16_t dpi() const { return u16At(6); }
    std::int32_t width() const { return std::int32_t(u32At(8)); }
    std::int32_t height() const { return std::int32_t(u32At(12)); }
    std::uint16_t bitsPerPixel() const { return u16At(16); }
    std::uint8_t packing() const { return bytes[18]; }

    void setDpi(std::uint16_t v) { putU16(6, v); }
    void setWidth(std::int32_t v) { putU32(8, std::uint32_t(v)); }
    void setHeight(std::int32_t v) { putU32(12, std::uint32_t(v)); }

private:
    std::uint16_t u16At(int o) const { return loadLE<std::uint16_t>(bytes.data() + o); }
    std::uint32_t u32At(int o) const { return loadLE<std::uint32_t>(bytes.data() + o); }
    void putU16(int o, std::uint16_t v) { storeLE(bytes.data() + o, v); }
    void putU32(int o, std::uint32_t v) { storeLE(bytes.data() + o, v); }
};

// Highest version of the current generation any design type is read in.
inline constexpr std::uint16_t kNewestDesignVersion = 303;

// Reads one design from `stream` (positioned at the file's first byte) into
// `palette` and `bitmap`. `type` is the file-type code of the name (1 .tex,
// 2 .tfc, 5 .wea, 7 .knt); it picks the palette layout of the current
// generation. With `topRowFirst` the first stored row of an older design
// becomes the bitmap's top row (the current generation is always stored top
// row first).
//
// Returns kOk, kReadError (header unreadable, version above 303, palette
// stage short, bitmap not creatable in the current generation) or
// kDesignPixelError (pixel data short or damaged, LZW data corrupt, memory,
// any failure of the older generations). Pictures larger than `limits`
// allows are refused before anything is allocated. On failure the bitmap and
// palette are partly filled and must be discarded, and `report` holds the
// reason ("truncated at byte 412 while reading row 3", "design picture
// 40000 × 40000 exceeds [Limits] MaxPixels 250000000"); nothing is thrown.
// After a successful read the stream stands right after the last byte used.
ResultCode readDesign(ByteCursor& stream, Palette& palette, DesignHeader& header, LtBitmap& bitmap, int type,
                      bool topRowFirst, const Limits& limits, ReadReport& report);

}  // namespace loom
