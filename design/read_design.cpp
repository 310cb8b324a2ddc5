#include "design/read_design.h"

#include "core/checked.h"
#include "design/file_types.h"
#include "design/lzw.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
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

// Records that the input ended inside what is being read and returns `rc`.
ResultCode truncated(ReadReport& report, const ByteCursor& in, ResultCode rc) {
    report.truncated(in.size());
    return rc;
}

// "row N": the first row of `rowBytes` a block starting at the cursor cannot
// complete from the bytes that are left.
std::string cutRow(const ByteCursor& in, std::uint64_t rowBytes) {
    return "row " + std::to_string(rowBytes ? in.remaining() / rowBytes : 0);
}

ResultCode readCurrentPixels(ByteCursor& in, const DesignHeader& header, LtBitmap& bitmap, ReadReport& report) {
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
        if (!total || !in.canHold(*total, 1)) {
            ReadScope scope(report, cutRow(in, std::uint64_t(stride)));
            return truncated(report, in, kDesignPixelError);
        }
        std::vector<std::uint8_t> raw(*total);
        if (!in.read(raw.data(), raw.size())) return truncated(report, in, kDesignPixelError);
        if (stride != used) {
            // Drop the padding so that only the used bytes reach each row.
            std::vector<std::uint8_t> packed(std::size_t(used) * std::size_t(h));
            for (std::int64_t y = 0; y < h; ++y)
                std::memcpy(packed.data() + std::size_t(y * used), raw.data() + std::size_t(y * stride),
                            std::size_t(used));
            raw.swap(packed);
        }
        return putRestrided(bitmap, raw, int(used), false) ? kOk : kDesignPixelError;
    }
    if (version < 222) {
        ReadScope scope(report, "pixel block");
        const std::int64_t rowBytes = bpp == 16 ? 2 * w : bpp == 24 ? 3 * w : w;
        auto total = checkedMul(std::uint64_t(rowBytes), std::uint64_t(h));
        if (!total || !blockPlausible(in, *total, packing)) return truncated(report, in, kDesignPixelError);
        std::vector<std::uint8_t> block(*total, 0);
        if (!readCompressedBlock(in, block.data(), block.size(), packing, &report)) return kDesignPixelError;
        return putRestrided(bitmap, block, int(rowBytes), false) ? kOk : kDesignPixelError;
    }
    if (version < 300) {
        ReadScope scope(report, "pixel block");
        auto total = checkedMul(std::uint64_t(bitmap.rowSize()), std::uint64_t(h));
        if (!total || !blockPlausible(in, *total, packing)) return truncated(report, in, kDesignPixelError);
        return bitmap.readPixelBlock(in, packing, &report) ? kOk : kDesignPixelError;
    }
    // A tile whose block is cut short does not fail the tile loop itself;
    // the cursor remembers it, and a cut-off design is a failed read.
    if (!bitmap.readTiledPixels(in, packing, &report) || in.failed()) return kDesignPixelError;
    return kOk;
}

// Whether the pixel data a current design announces could be in the bytes
// that are left, judged before the bitmap is allocated: exact sizes for raw
// data, the most deflate can pack for blocks, the flag bytes for tiles. When
// it cannot, `report` says where the data falls short (`cutBefore`: the data
// ended already in the reserved area before the pixels).
bool currentPixelsPlausible(const ByteCursor& in, const DesignHeader& header, bool cutBefore, ReadReport& report) {
    const int version = header.version();
    const int packing = header.packing();
    const std::uint64_t w = std::uint64_t(header.width()), h = std::uint64_t(header.height());
    const int bpp = header.bitsPerPixel();
    auto cut = [&](const std::string& what) {
        ReadScope scope(report, cutBefore ? std::string("reserved area") : what);
        return report.truncated(in.size());
    };
    auto block = [&](std::optional<std::uint64_t> total, std::uint64_t rowBytes) {
        if (total && blockPlausible(in, *total, packing)) return true;
        // Raw rows name the row that is cut; a compressed block has none.
        return cut(packing == 2 ? std::string("pixel block") : cutRow(in, rowBytes));
    };
    if (version < 220) {
        const std::uint64_t used = bpp == 8 ? w : 3 * w;
        const std::uint64_t stride = ((used + 3) / 4) * 4;
        auto total = checkedMul(stride, h);
        return (total && in.canHold(*total, 1)) || cut(cutRow(in, stride));
    }
    if (version < 222) {
        const std::uint64_t rowBytes = bpp == 16 ? 2 * w : bpp == 24 ? 3 * w : w;
        return block(checkedMul(rowBytes, h), rowBytes);
    }
    if (version < 300) {
        const std::int64_t row = toolkitRowSize(std::int64_t(w), bpp);
        return block(row > 0 ? checkedMul(std::uint64_t(row), h) : std::nullopt, row > 0 ? std::uint64_t(row) : 0);
    }
    ByteCursor peek = in;
    std::int32_t tile = 0, levels = 0;
    if (!peek.i32(tile) || !peek.i32(levels)) return cut("tile header");
    if (tile <= 0) {
        ReadScope scope(report, "tile header");
        return report.failAt(ReadFault::Damaged, in.offset(), "tile size " + std::to_string(tile) + " is not positive");
    }
    const std::uint64_t t = std::uint64_t(tile);
    auto flags = checkedMul((w + t - 1) / t, (h + t - 1) / t);
    return (flags && peek.canHold(*flags, 1)) || cut("tile flags");
}

// Refuses a picture size the file gives before anything is made for it.
bool pictureSizeUsable(std::int64_t width, std::int64_t height, const Limits& limits, ReadReport& report) {
    ReadScope scope(report, "design picture");
    if (width < 0 || height < 0 || (width > 0 && height > 0)) return report.checkPictureSize(width, height, limits);
    return report.fail(ReadFault::Damaged, "picture size " + pictureSizeText(width, height) + " has no pixels");
}

ResultCode readCurrentFamily(ByteCursor& in, Palette& palette, const DesignHeader& header, LtBitmap& bitmap, int type,
                             const Limits& limits, ReadReport& report) {
    if (header.version() > kNewestDesignVersion) {
        ReadScope scope(report, "design header");
        report.failAt(ReadFault::Unsupported, 2,
                      "unsupported version " + std::to_string(header.version()) + " (newest " +
                          std::to_string(kNewestDesignVersion) + ")");
        return kReadError;
    }
    // Colour count, entry block, entry 255 made white.
    if (!readPaletteSection(in, palette, paletteEntryMode(header.version(), paletteLayoutThreshold(type)), &report))
        return kReadError;
    std::uint16_t reservedKind;
    // Entries take a short read as it comes, so the data may have ended
    // among them rather than here.
    const bool paletteCut = in.failed();
    if (!in.u16(reservedKind)) {
        ReadScope scope(report, paletteCut ? "palette" : "reserved area");
        return truncated(report, in, kReadError);
    }
    const std::size_t reserved = reservedKind == 8 ? 8000 : 24000;
    const bool reservedCut = in.remaining() < reserved;
    in.skip(reserved);

    const std::int32_t w = header.width(), h = header.height();
    if (!pictureSizeUsable(w, h, limits, report)) return kReadError;
    const int bpp = header.bitsPerPixel();
    if (!currentPixelsPlausible(in, header, reservedCut, report)) return kDesignPixelError;
    bool created;
    {
        ReadScope scope(report, "design picture");
        if (bpp == 8) {
            const std::array<tagRGBQUAD, 256> quads = palette.rgbQuads();
            created = bitmap.create(w, h, 8, quads.data(), &report);
        } else {
            created = bitmap.create(w, h, bpp, nullptr, &report);
        }
    }
    if (!created) return kReadError;
    return readCurrentPixels(in, header, bitmap, report);
}

ResultCode readOldFamily(ByteCursor& in, Palette& palette, DesignHeader& header, LtBitmap& bitmap, bool topRowFirst,
                         const Limits& limits, ReadReport& report) {
    in.seek(0);
    std::uint8_t lead[4];
    if (!in.read(lead, 4)) {
        ReadScope scope(report, "design header");
        return truncated(report, in, kDesignPixelError);
    }
    const char kind = char(lead[1]);
    const int version = loadLE<std::uint16_t>(lead + 2);
    const bool reservedCut = in.remaining() < 8000;
    in.skip(8000);
    std::uint16_t colorCount;
    if (!in.u16(colorCount)) {
        ReadScope scope(report, reservedCut ? "reserved area" : "colour count");
        return truncated(report, in, kDesignPixelError);
    }
    palette.setColorCount(colorCount);

    std::uint32_t flags = 0;
    std::int32_t width = 0, height = 0;
    std::uint16_t dpi = 160;
    bool shifted = false;
    bool compressed = false;
    auto pictureHeaderCut = [&] {
        ReadScope scope(report, "picture header");
        return truncated(report, in, kDesignPixelError);
    };
    if (kind == 'T' && version >= 200) {
        if (!palette.readEntries(in, 0, &report)) return kDesignPixelError;
        if (in.failed()) {  // the entries took a short read as it came
            ReadScope scope(report, "palette");
            return truncated(report, in, kDesignPixelError);
        }
        if (!in.u32(flags)) return pictureHeaderCut();
        if (version == 200) {
            if (!in.u16(dpi) || !in.i32(width) || !in.i32(height)) return pictureHeaderCut();
        } else {
            // Laid over header bytes 4 to 15: resolution, width, height as
            // the current generation places them.
            if (!in.read(header.bytes.data() + 4, 12)) return pictureHeaderCut();
            dpi = header.dpi();
            width = header.width();
            height = header.height();
        }
    } else {
        std::uint8_t table[kColorTableBytes];
        if (!in.read(table, sizeof table)) {
            ReadScope scope(report, "colour table");
            return truncated(report, in, kDesignPixelError);
        }
        palette.setFromColorTable(table, sizeof table, kColorTableRecords);
        shifted = true;
        std::int16_t w16, h16;
        if (kind == 'T') {
            if (!in.u32(flags) || !in.u16(dpi)) return pictureHeaderCut();
        } else {
            flags = kind == 'C' ? 1 : 0;
            dpi = 160;
        }
        if (!in.i16(w16) || !in.i16(h16)) return pictureHeaderCut();
        width = w16;
        height = h16;
    }
    compressed = (flags & 0x0F) != 0;
    header.setDpi(dpi);
    header.setWidth(width);
    header.setHeight(height);

    if (!pictureSizeUsable(width, height, limits, report)) return kDesignPixelError;
    const bool padded = (flags & 0x10) != 0;
    const std::size_t stride = padded ? ((std::size_t(width) + 3) / 4) * 4 : std::size_t(width);
    auto total = checkedMul(stride, std::uint64_t(height));
    if (!total) {
        ReadScope scope(report, "design picture");
        report.fail(ReadFault::TooLarge, pictureSizeText(width, height) + " is too large to address");
        return kDesignPixelError;
    }
    const bool raw = padded || !compressed;
    const bool lengthPrefixed = !raw && kind == 'T' && version > 100;

    // Check what the pixel data can hold before the bitmap is allocated.
    std::uint32_t lzwLength = 0;
    if (raw) {
        if (!in.canHold(*total, 1)) {
            ReadScope scope(report, cutRow(in, stride));
            return truncated(report, in, kDesignPixelError);
        }
    } else if (lengthPrefixed) {
        ReadScope scope(report, "LZW data");
        const std::size_t at = in.offset();
        if (!in.u32(lzwLength) || !in.canHold(lzwLength, 1)) return truncated(report, in, kDesignPixelError);
        if (*total > std::uint64_t(lzwLength) * kMaxLzwRatio) {
            report.failAt(ReadFault::Damaged, at,
                          std::to_string(lzwLength) + " bytes of LZW data cannot make a picture of " +
                              pictureSizeText(width, height));
            return kDesignPixelError;
        }
    } else if (*total > std::uint64_t(in.remaining()) * kMaxLzwRatio) {
        ReadScope scope(report, "LZW data");
        return truncated(report, in, kDesignPixelError);
    }
    {
        ReadScope scope(report, "design picture");
        const std::array<tagRGBQUAD, 256> quads = palette.rgbQuads();
        if (!bitmap.create(width, height, 8, quads.data(), &report)) return kDesignPixelError;
    }

    std::vector<std::uint8_t> pixels;
    auto badCode = [&](const LzwResult& r, std::size_t base) {
        report.failAt(ReadFault::Damaged, base + r.badCodeEnd,
                      "damaged LZW data: code " + std::to_string(r.badCode) + " beyond the next free code " +
                          std::to_string(r.nextFree));
        return kDesignPixelError;
    };
    if (raw) {
        pixels.resize(*total);
        if (!in.read(pixels.data(), pixels.size())) return truncated(report, in, kDesignPixelError);
    } else if (lengthPrefixed) {
        // Exactly that much LZW data, which must expand to exactly the
        // picture.
        ReadScope scope(report, "LZW data");
        pixels.assign(*total, 0);
        const std::size_t base = in.offset();
        ByteCursor data(in.current(), lzwLength);
        const LzwResult r = lzwDecode(data, pixels.data(), pixels.size());
        if (r.status == LzwStatus::BadCode) return badCode(r, base);
        if (r.produced != *total) {
            report.failAt(ReadFault::Damaged, base,
                          "LZW data expands to " + std::to_string(r.produced) + " bytes, the picture needs " +
                              std::to_string(*total));
            return kDesignPixelError;
        }
        in.skip(lzwLength);
    } else {
        ReadScope scope(report, "LZW data");
        pixels.assign(*total, 0);
        const LzwResult r = lzwDecode(in, pixels.data(), pixels.size());
        // Damaged codes fail; so does data cut off before both the end code
        // and a full picture (a truncated file, not a short design).
        if (r.status == LzwStatus::BadCode) return badCode(r, 0);
        if (r.status == LzwStatus::OutOfData && r.produced < *total) return truncated(report, in, kDesignPixelError);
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
                      bool topRowFirst, const Limits& limits, ReadReport& report) {
    ResultCode rc;
    try {
        if (!stream.read(header.bytes.data(), header.bytes.size())) {
            ReadScope scope(report, "design header");
            return truncated(report, stream, kReadError);
        }
        if (header.hasMagic() && header.version() >= 210)
            rc = readCurrentFamily(stream, palette, header, bitmap, type, limits, report);
        else
            rc = readOldFamily(stream, palette, header, bitmap, topRowFirst, limits, report);
    } catch (const std::bad_alloc&) {
        ReadScope scope(report, "design pixels");
        report.outOfMemory();
        return kDesignPixelError;
    }
    // Every failure above names itself; this only guards the promise that a
    // failed read always says why.
    if (rc != kOk && !report.failed()) report.fail(ReadFault::Damaged, "damaged design data");
    return rc;
}

}  // namespace loom
