#include "design/read_design.h"

#include "core/checked.h"
#include "design/file_types.h"
#include "design/lzw.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace loom {

namespace {

constexpr std::size_t kColorTableBytes = 1800;  // 225 short records
constexpr int kColorTableRecords = 225;
// deflate never packs more than about 1032 bytes into one; a block claiming
// more output than that from the bytes left is refused before allocating.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// One LZW code of at least 9 bits stands for at most 4095 bytes.
constexpr std::uint64_t kMaxLzwRatio = 4096;

// Whether a compressed data block of `size` bytes could still be in the stream.
bool blockPlausible(const ByteCursor& in, std::uint64_t size, int packing) {
    if (packing == 2) {
        if (in.remaining() < 4) return false;
        return size <= (std::uint64_t(in.remaining()) - 4) * kMaxDeflateRatio + kMaxDeflateRatio;
    }
    return size <= in.remaining();
}

// Rows of `srcRow` bytes into a buffer of the bitmap's row size (the rest of
// each row zero), then into the bitmap top row first.
bool putRestrided(LtBitmap& bitmap, const std::vector<std::uint8_t>& src, int srcRow, bool bottomFirst) {
    const int dstRow = bitmap.rowSize();
    const int rows = bitmap.height();
    if (dstRow == srcRow) {
        bitmap.putRows(src.data(), src.size(), dstRow, bottomFirst);
        return true;
    }
    std::vector<std::uint8_t> rowsBuf(std::size_t(dstRow) * std::size_t(rows), 0);
    const std::size_t n = std::size_t(std::min(srcRow, dstRow));
    for (int y = 0; y < rows; ++y) {
        const std::size_t from = std::size_t(y) * std::size_t(srcRow);
        if (from + n > src.size()) break;
        std::memcpy(rowsBuf.data() + std::size_t(y) * std::size_t(dstRow), src.data() + from, n);
    }
    bitmap.putRows(rowsBuf.data(), rowsBuf.size(), dstRow, bottomFirst);
    return true;
}

ResultCode readCurrentPixels(ByteCursor& in, const DesignHeader& header, LtBitmap& bitmap) {
    const int version = header.version();
    const int packing = header.packing();
    const std::int64_t w = bitmap.width();
    const std::int64_t h = bitmap.height();
    const int bpp = bitmap.bitsPerPixel();

    if (version < 220) {
        // Raw rows padded to 4 bytes; deeper pictures store blue, green, red.
        const std::int64_t used = bpp == 8 ? w : 3 * w;
        const std::int64_t stride = ((used + 3) / 4) * 4;
        auto total = checkedMul(std::uint64_t(stride), std::uint64_t(h));
        if (!total || !in.canHold(*total, 1)) return kDesignPixelError;
        std::vector<std::uint8_t> raw(*total);
        if (!in.read(raw.data(), raw.size())) return kDesignPixelError;
        if (stride != used) {
            // Drop the padding so that only the used bytes reach each row.
            std::vector<std::uint8_t> packed(std::size_t(used) * std::size_t(h));
            for (std::int64_t y = 0; y < h; ++y)
                std::memcpy(packed.data() + std::size_t(y * used), raw.data() + std::size_t(y * stride), std::size_t(used));
            raw.swap(packed);
        }
        return putRestrided(bitmap, raw, int(used), false) ? kOk : kDesignPixelError;
    }
    if (version < 222) {
        const std::int64_t rowBytes = bpp == 16 ? 2 * w : bpp == 24 ? 3 * w : w;
        auto total = checkedMul(std::uint64_t(rowBytes), std::uint64_t(h));
        if (!total || !blockPlausible(in, *total, packing)) return kDesignPixelError;
        std::vector<std::uint8_t> block(*total, 0);
        if (!readCompressedBlock(in, block.data(), block.size(), packing)) return kDesignPixelError;
        return putRestrided(bitmap, block, int(rowBytes), false) ? kOk : kDesignPixelError;
    }
    if (version < 300) {
        auto total = checkedMul(std::uint64_t(bitmap.rowSize()), std::uint64_t(h));
        if (!total || !blockPlausible(in, *total, packing)) return kDesignPixelError;
        return bitmap.readPixelBlock(in, packing) ? kOk : kDesignPixelError;
    }
    // A tile whose block is cut short does not fail the tile loop itself;
    // the cursor remembers it, and a cut-off design is a failed read.
    if (!bitmap.readTiledPixels(in, packing) || in.failed()) return kDesignPixelError;
    return kOk;
}

// Whether the pixel data a current design announces could be in the bytes
// that are left, judged before the bitmap is allocated: exact sizes for raw
// data, the most deflate can pack for blocks, the flag bytes for tiles.
bool currentPixelsPlausible(const ByteCursor& in, const DesignHeader& header) {
    const int version = header.version();
    const int packing = header.packing();
    const std::uint64_t w = std::uint64_t(header.width()), h = std::uint64_t(header.height());
    const int bpp = header.bitsPerPixel();
    if (version < 220) {
        const std::uint64_t used = bpp == 8 ? w : 3 * w;
        auto total = checkedMul(((used + 3) / 4) * 4, h);
        return total && in.canHold(*total, 1);
    }
    if (version < 222) {
        auto total = checkedMul(bpp == 16 ? 2 * w : bpp == 24 ? 3 * w : w, h);
        return total && blockPlausible(in, *total, packing);
    }
    if (version < 300) {
        const std::int64_t row = toolkitRowSize(std::int64_t(w), bpp);
        auto total = row > 0 ? checkedMul(std::uint64_t(row), h) : std::nullopt;
        return total && blockPlausible(in, *total, packing);
    }
    ByteCursor peek = in;
    std::int32_t tile = 0, levels = 0;
    if (!peek.i32(tile) || !peek.i32(levels) || tile <= 0) return false;
    const std::uint64_t t = std::uint64_t(tile);
    auto flags = checkedMul((w + t - 1) / t, (h + t - 1) / t);
    return flags && peek.canHold(*flags, 1);
}

ResultCode readCurrentFamily(ByteCursor& in, Palette& palette, const DesignHeader& header, LtBitmap& bitmap,
                             int type, const Limits& limits) {
    if (header.version() > kNewestDesignVersion) return kReadError;
    // Colour count, entry block, entry 255 made white.
    if (!readPaletteSection(in, palette, paletteEntryMode(header.version(), paletteLayoutThreshold(type))))
        return kReadError;
    std::uint16_t reservedKind;
    if (!in.u16(reservedKind)) return kReadError;
    in.skip(reservedKind == 8 ? 8000 : 24000);

    const std::int32_t w = header.width(), h = header.height();
    if (w <= 0 || h <= 0 || !pictureSizeAllowed(w, h, limits)) return kReadError;
    const int bpp = header.bitsPerPixel();
    if (!currentPixelsPlausible(in, header)) return kDesignPixelError;
    bool created;
    if (bpp == 8) {
        const std::array<tagRGBQUAD, 256> quads = palette.rgbQuads();
        created = bitmap.create(w, h, 8, quads.data());
    } else {
        created = bitmap.create(w, h, bpp);
    }
    if (!created) return kReadError;
    return readCurrentPixels(in, header, bitmap);
}

ResultCode readOldFamily(ByteCursor& in, Palette& palette, DesignHeader& header, LtBitmap& bitmap,
                         bool topRowFirst, const Limits& limits) {
    in.seek(0);
    std::uint8_t lead[4];
    if (!in.read(lead, 4)) return kDesignPixelError;
    const char kind = char(lead[1]);
    const int version = loadLE<std::uint16_t>(lead + 2);
    in.skip(8000);
    std::uint16_t colorCount;
    if (!in.u16(colorCount)) return kDesignPixelError;
    palette.setColorCount(colorCount);

    std::uint32_t flags = 0;
    std::int32_t width = 0, height = 0;
    std::uint16_t dpi = 160;
    bool shifted = false;
    bool compressed = false;
    if (kind == 'T' && version >= 200) {
        if (!palette.readEntries(in, 0)) return kDesignPixelError;
        if (!in.u32(flags)) return kDesignPixelError;
        if (version == 200) {
            if (!in.u16(dpi) || !in.i32(width) || !in.i32(height)) return kDesignPixelError;
        } else {
            // Laid over header bytes 4 to 15: resolution, width, height as
            // the current generation places them.
            if (!in.read(header.bytes.data() + 4, 12)) return kDesignPixelError;
            dpi = header.dpi();
            width = header.width();
            height = header.height();
        }
    } else {
        std::uint8_t table[kColorTableBytes];
        if (!in.read(table, sizeof table)) return kDesignPixelError;
        palette.setFromColorTable(table, sizeof table, kColorTableRecords);
        shifted = true;
        std::int16_t w16, h16;
        if (kind == 'T') {
            if (!in.u32(flags) || !in.u16(dpi)) return kDesignPixelError;
        } else {
            flags = kind == 'C' ? 1 : 0;
            dpi = 160;
        }
        if (!in.i16(w16) || !in.i16(h16)) return kDesignPixelError;
        width = w16;
        height = h16;
    }
    compressed = (flags & 0x0F) != 0;
    header.setDpi(dpi);
    header.setWidth(width);
    header.setHeight(height);

    if (width <= 0 || height <= 0 || !pictureSizeAllowed(width, height, limits)) return kDesignPixelError;
    const bool padded = (flags & 0x10) != 0;
    const std::size_t stride = padded ? ((std::size_t(width) + 3) / 4) * 4 : std::size_t(width);
    auto total = checkedMul(stride, std::uint64_t(height));
    if (!total) return kDesignPixelError;
    const bool raw = padded || !compressed;
    const bool lengthPrefixed = !raw && kind == 'T' && version > 100;

    // Check what the pixel data can hold before the bitmap is allocated.
    std::uint32_t lzwLength = 0;
    if (raw) {
        if (!in.canHold(*total, 1)) return kDesignPixelError;
    } else if (lengthPrefixed) {
        if (!in.u32(lzwLength) || !in.canHold(lzwLength, 1)) return kDesignPixelError;
        if (*total > std::uint64_t(lzwLength) * kMaxLzwRatio) return kDesignPixelError;
    } else if (*total > std::uint64_t(in.remaining()) * kMaxLzwRatio) {
        return kDesignPixelError;
    }
    {
        const std::array<tagRGBQUAD, 256> quads = palette.rgbQuads();
        if (!bitmap.create(width, height, 8, quads.data())) return kDesignPixelError;
    }

    std::vector<std::uint8_t> pixels;
    if (raw) {
        pixels.resize(*total);
        if (!in.read(pixels.data(), pixels.size())) return kDesignPixelError;
    } else if (lengthPrefixed) {
        // Exactly that much LZW data, which must expand to exactly the
        // picture.
        pixels.assign(*total, 0);
        ByteCursor data(in.current(), lzwLength);
        const LzwResult r = lzwDecode(data, pixels.data(), pixels.size());
        if (r.status == LzwStatus::BadCode || r.produced != *total) return kDesignPixelError;
        in.skip(lzwLength);
    } else {
        pixels.assign(*total, 0);
        const LzwResult r = lzwDecode(in, pixels.data(), pixels.size());
        // Damaged codes fail; so does data cut off before both the end code
        // and a full picture (a truncated file, not a short design).
        if (r.status == LzwStatus::BadCode) return kDesignPixelError;
        if (r.status == LzwStatus::OutOfData && r.produced < *total) return kDesignPixelError;
    }

    if (shifted) {
        // Stored value i shows colour record i, which is palette entry i + 1.
        for (std::uint8_t& p : pixels) p = std::uint8_t(p + 1);
        palette.setColorCount(std::uint16_t(palette.colorCount() + 1));
    }
    return putRestrided(bitmap, pixels, int(stride), !topRowFirst) ? kOk : kDesignPixelError;
}

}  // namespace

ResultCode readDesign(ByteCursor& stream, Palette& palette, DesignHeader& header, LtBitmap& bitmap, int type,
                      bool topRowFirst, const Limits& limits) {
    try {
        if (!stream.read(header.bytes.data(), header.bytes.size())) return kReadError;
        if (header.hasMagic() && header.version() >= 210)
            return readCurrentFamily(stream, palette, header, bitmap, type, limits);
        return readOldFamily(stream, palette, header, bitmap, topRowFirst, limits);
    } catch (const std::bad_alloc&) {
        return kDesignPixelError;
    }
}

}  // namespace loom
