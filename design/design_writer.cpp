/*
 * Builds whole design files in memory, field by field in the order readDesign consumes them. Both
 * design writers put out a header, reserved bytes and a palette, then choose the pixel encoding
 * from the version, or from kind and flags. Rows are refitted to the stride that encoding needs
 * and stored raw, as zlib blocks, as tiles or as LZW codes. LZW codes collect in a BitPacker local
 * to the call and are framed only by its finish.
 */
#include "design/design_writer.h"

#include "core/byte_writer.h"
#include "design/file_types.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace loom::designwriter {

namespace {

void putRgbQuad(ByteWriter& o, const Rgb& c) {
    o.u8(c.b);
    o.u8(c.g);
    o.u8(c.r);
    o.u8(0);
}

// 256 entries, plain colours, in layout 0, 1 or 2.
void putEntryBlock(ByteWriter& o, const std::array<Rgb, 256>& pal, int mode, std::uint16_t colorCount) {
    // Only layout 2 has this 8-byte preamble. An entry then takes 10 bytes in layout 0, 9 in
    // layout 1 and 53 in layout 2.
    if (mode >= 2) {
        o.zeros(4);
        o.u16(colorCount);
        o.u16(256);
    }
    for (const Rgb& c : pal) {
        switch (mode) {
        case 0:
            o.u16(0);  // infor
            o.u16(0);  // page
            o.u8(0);   // number
            o.u8(0);
            putRgbQuad(o, c);
            break;
        case 1:
            o.u16(0);
            o.u16(0);
            o.u8(0);
            putRgbQuad(o, c);
            break;
        default:
            // The first of these four bytes doubles as the previous entry's
            // (absent) extension marker, so it must not be 50 or 255.
            o.zeros(4);
            o.u8(0);  // colour mode
            o.u16(0);
            o.u16(0);
            o.u8(0);
            o.u8(0);
            o.u16(0);
            o.u16(0);
            o.u16(0);
            putRgbQuad(o, c);
            for (double v : {double(c.r), double(c.g), double(c.b), 999.0}) o.f64(v);
            break;
        }
    }
}

// 225 records of 8 bytes make the 1800 bytes the reader takes as one table. Channels keep their
// upper 6 bits, so 200 is stored as 50.
void putColorTable(ByteWriter& o, const std::array<Rgb, 256>& pal) {
    for (int i = 0; i < 225; ++i) {
        const Rgb& c = pal[std::size_t(i)];
        o.u8(3);  // kind 3: no reference to renumber
        o.u8(c.r >> 2);
        o.u8(c.g >> 2);
        o.u8(c.b >> 2);
        o.zeros(4);
    }
}

int storedBytesPerRow(int width, int bpp) {
    switch (bpp) {
    case 1: return (width + 7) / 8;
    case 16: return width * 2;
    case 24: return width * 3;
    default: return width;
    }
}

// Rows of `src` (stride srcRow) copied into rows of dstRow bytes, zero padded.
Bytes restride(const Bytes& src, int rows, int srcRow, int dstRow) {
    if (rows <= 0 || srcRow <= 0 || dstRow <= 0) return {};
    Bytes out(std::size_t(rows) * std::size_t(dstRow), 0);
    const int n = std::min(srcRow, dstRow);
    for (int y = 0; y < rows; ++y) {
        const std::size_t from = std::size_t(y) * std::size_t(srcRow);
        // A row that src does not hold in full stays zero, so short pixel data never changes the
        // output size.
        if (from + std::size_t(n) <= src.size())
            std::copy_n(src.begin() + std::ptrdiff_t(from), n, out.begin() + std::ptrdiff_t(std::size_t(y) * dstRow));
    }
    return out;
}

// The pixels of one tile at one level, sampled from the full picture.
Bytes tilePixels(const CurrentDesign& d, int x0, int y0, int tw, int th, int scale) {
    const int bpp = d.bitsPerPixel;
    const int row = bitmapRowSize(tw, bpp);
    const int srcRow = storedBytesPerRow(d.width, bpp);
    Bytes out(std::size_t(row) * std::size_t(th), 0);
    const int bytesPer = std::max(1, bpp / 8);
    for (int y = 0; y < th; ++y) {
        // Levels are made by picking pixels, not averaging: at scale 2 a tile with x0 = 64 samples
        // columns 64, 66, 68. Clamping keeps the index inside the picture.
        const int sy = std::min(d.height - 1, y0 + y * scale);
        for (int x = 0; x < tw; ++x) {
            const int sx = std::min(d.width - 1, x0 + x * scale);
            if (bpp == 1) {
                const std::size_t s = std::size_t(sy) * srcRow + std::size_t(sx / 8);
                if (s < d.pixels.size() && (d.pixels[s] & (0x80 >> (sx % 8))))
                    out[std::size_t(y) * row + std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
                continue;
            }
            for (int b = 0; b < bytesPer; ++b) {
                const std::size_t s = std::size_t(sy) * srcRow + std::size_t(sx) * bytesPer + std::size_t(b);
                if (s < d.pixels.size())
                    out[std::size_t(y) * row + std::size_t(x) * bytesPer + std::size_t(b)] = d.pixels[s];
            }
        }
    }
    return out;
}

void putTiles(ByteWriter& o, const CurrentDesign& d) {
    const int t = d.tileSize;
    o.u32(std::uint32_t(t));
    o.u32(std::uint32_t(d.levels));
    // Leaves just the two header fields and avoids dividing by zero below.
    if (t <= 0) return;
    const int tilesX = (d.width + t - 1) / t;
    const int tilesY = (d.height + t - 1) / t;
    Bytes flags = d.tileFlags;
    // One flag per tile must precede the pixel data: missing flags become 0, meaning stored, and
    // extra ones are dropped.
    flags.resize(std::size_t(tilesX) * std::size_t(tilesY), 0);
    o.append(flags);
    for (int level = 0; level < d.levels; ++level) {
        const int scale = 1 << level;
        for (int ty = 0; ty < tilesY; ++ty) {
            for (int tx = 0; tx < tilesX; ++tx) {
                if (flags[std::size_t(ty) * tilesX + std::size_t(tx)] != 0) continue;
                // The last column takes what the full tiles leave of the scaled width: width 100
                // with tiles of 64 gives 64 and 36 at level 0, 32 and 18 at level 1. Width 65
                // leaves 32 - 32 = 0 at level 1, and that tile is skipped.
                const int tw = tx == tilesX - 1 ? d.width / scale - (tilesX - 1) * (t / scale) : t / scale;
                const int th = ty == tilesY - 1 ? d.height / scale - (tilesY - 1) * (t / scale) : t / scale;
                if (tw <= 0 || th <= 0) continue;
                o.append(compressedBlock(tilePixels(d, tx * t, ty * t, tw, th, scale), d.packing));
            }
        }
    }
}

// Packs codes least significant bit first: high part, then low byte.
class BitPacker {
public:
    // Needs a width of at least 8. Code 256 at width 9 sends a single 1 bit, then eight zero bits,
    // the order in which lzwDecode asks for them.
    void code(int c, int width) {
        bits(std::uint32_t(c) >> 8, width - 8);
        bits(std::uint32_t(c) & 0xFF, 8);
    }
    Bytes finish(int subBlockSize) {
        if (count_ > 0) data_.push_back(std::uint8_t(acc_));
        acc_ = 0;
        count_ = 0;
        Bytes out;
        // A block length must fit one byte and cannot be 0, which ends the data. 600 bytes at 255
        // become blocks of 255, 255 and 90 plus the closing 0.
        subBlockSize = std::clamp(subBlockSize, 1, 255);
        for (std::size_t i = 0; i < data_.size(); i += std::size_t(subBlockSize)) {
            const std::size_t n = std::min(data_.size() - i, std::size_t(subBlockSize));
            out.push_back(std::uint8_t(n));
            out.insert(out.end(), data_.begin() + std::ptrdiff_t(i), data_.begin() + std::ptrdiff_t(i + n));
        }
        out.push_back(0);
        return out;
    }

private:
    void bits(std::uint32_t v, int n) {
        // New bits go above those still waiting and whole bytes leave from the bottom, so at most
        // 7 bits remain between calls.
        acc_ |= (v & ((1u << n) - 1)) << count_;
        count_ += n;
        while (count_ >= 8) {
            data_.push_back(std::uint8_t(acc_));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    Bytes data_;
    std::uint32_t acc_ = 0;
    int count_ = 0;
};

}  // namespace

Bytes compressedBlock(const Bytes& data, int packing) {
    if (packing != 2) return data;
    ByteWriter out;
    uLongf len = compressBound(uLong(data.size()));
    Bytes z(len);
    // Packed data is kept only when it is smaller than the input, so a stored length equal to the
    // raw size means unpacked bytes follow.
    if (compress(z.data(), &len, data.data(), uLong(data.size())) != Z_OK || len >= data.size()) {
        out.u32(std::uint32_t(data.size()));
        out.append(data);
        return std::move(out.bytes());
    }
    out.u32(std::uint32_t(len));
    out.append(z.data(), len);
    return std::move(out.bytes());
}

Bytes lzwPack(const std::vector<LzwToken>& tokens, int subBlockSize) {
    BitPacker p;
    for (const LzwToken& t : tokens) p.code(t.code, t.width);
    return p.finish(subBlockSize);
}

// Greedy matching: current holds the code of the longest known string so far, or -1 before the
// first byte, and is emitted once the next byte no longer extends it. With default options, empty
// input gives just the clear and end codes, framed as 3, 1, 6, 0, 0.
Bytes lzwEncode(const std::uint8_t* data, std::size_t size, const LzwOptions& options) {
    // The reader learns each string one code after the writer makes it, and
    // its code width follows its own table; mirror the reader's table size so
    // that every code goes out at the width the reader expects.
    BitPacker p;
    int readerNext = 258, readerWidth = 9, readerLimit = 512;
    bool readerHasPrev = false;
    auto readerClear = [&] {
        readerNext = 258;
        readerWidth = 9;
        readerLimit = 512;
        readerHasPrev = false;
    };
    auto emit = [&](int code) {
        p.code(code, readerWidth);
        // The first code after a clear defines nothing in the reader. The count reaches 512 with
        // the 255th code, so that one still has 9 bits and the 256th has 10.
        if (readerHasPrev && readerNext < 4096) {
            ++readerNext;
            if (readerNext == readerLimit && readerWidth < 12) {
                ++readerWidth;
                readerLimit *= 2;
            }
        }
        readerHasPrev = true;
    };

    std::unordered_map<std::uint32_t, int> dict;  // (prefix code << 8 | byte) -> code
    int next = 258;
    auto reset = [&] {
        dict.clear();
        next = 258;
    };
    if (options.leadingClear) p.code(256, readerWidth);

    int current = -1;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (current < 0) {
            current = byte;
            continue;
        }
        const std::uint32_t key = (std::uint32_t(current) << 8) | byte;
        auto it = dict.find(key);
        if (it != dict.end()) {
            current = it->second;
            continue;
        }
        emit(current);
        if (next < 4096) {
            // The new string may be used before the reader has defined it: bytes 7, 7, 7 give
            // codes 7 and 258, which lzwDecode resolves in its code == nextFree branch.
            dict.emplace(key, next++);
        } else if (options.clearWhenFull) {
            // The clear code must go out at the old width, because the reader drops to 9 bits only
            // after reading it. Then both tables restart together.
            p.code(256, readerWidth);
            readerClear();
            reset();
        }
        current = byte;
    }
    if (current >= 0) emit(current);
    if (options.endCode) p.code(257, readerWidth);
    return p.finish(options.subBlockSize);
}

Bytes writeCurrentDesign(const CurrentDesign& d) {
    ByteWriter o;
    o.u8('P');
    o.u8('T');
    o.u16(d.version);
    o.u16(0);
    o.u16(d.dpi);
    o.u32(std::uint32_t(d.width));
    o.u32(std::uint32_t(d.height));
    o.u16(d.bitsPerPixel);
    o.u8(d.packing);
    o.zeros(13);

    o.u16(d.colorCount);
    // The threshold version itself already uses layout 2: for type 1 it is 302, so 301 gets layout
    // 1.
    const int mode = d.version < paletteLayoutThreshold(d.type) ? 1 : 2;
    putEntryBlock(o, d.palette, mode, d.colorCount);
    o.u16(d.reservedKind);
    o.zeros(d.reservedKind == 8 ? 8000 : 24000);

    // No pixels: a file that claims a picture it does not hold.
    if (d.pixels.empty()) return std::move(o.bytes());
    const int bpp = d.bitsPerPixel;
    const int stored = storedBytesPerRow(d.width, bpp);
    // Below 220 rows are raw and padded to 4 bytes whatever packing says, so an 8-bit row of 5
    // pixels takes 8 bytes. Versions 220 and 221 store unpadded rows, 222 to 299 rows of
    // bitmapRowSize, and later ones tiles.
    if (d.version < 220) {
        const int used = bpp == 8 ? d.width : 3 * d.width;
        o.append(restride(d.pixels, d.height, stored, ((used + 3) / 4) * 4));
    } else if (d.version < 222) {
        o.append(compressedBlock(restride(d.pixels, d.height, stored, stored), d.packing));
    } else if (d.version < 300) {
        o.append(compressedBlock(restride(d.pixels, d.height, stored, bitmapRowSize(d.width, bpp)), d.packing));
    } else {
        putTiles(o, d);
    }
    return std::move(o.bytes());
}

// Padding overrides compression: for kind 'T', flags 0x01 compress, while 0x11 gives raw padded
// rows.
bool oldDesignCompressed(const OldDesign& d) {
    if (d.kind != 'T') return d.kind == 'C';
    return (d.flags & 0x0F) != 0 && (d.flags & 0x10) == 0;
}

Bytes writeOldDesign(const OldDesign& d) {
    ByteWriter o;
    o.u8(0);
    o.u8(std::uint8_t(d.kind));
    o.u16(d.version);
    o.zeros(8000);
    o.u16(d.colorCount);
    if (d.kind == 'T' && d.version >= 200) {
        putEntryBlock(o, d.palette, 0, d.colorCount);
        o.u32(d.flags);
        if (d.version == 200) {
            o.u16(d.dpi);
            o.u32(std::uint32_t(d.width));
            o.u32(std::uint32_t(d.height));
        } else {
            // Without this word the resolution and sizes would sit two bytes early in the 12 bytes
            // the reader lays over its header.
            o.u16(0);
            o.u16(d.dpi);
            o.u32(std::uint32_t(d.width));
            o.u32(std::uint32_t(d.height));
        }
    } else {
        putColorTable(o, d.palette);
        if (d.kind == 'T') {
            o.u32(d.flags);
            o.u16(d.dpi);
        }
        // The reader takes both as signed 16-bit values, so sizes must stay within 32767.
        o.u16(std::uint16_t(d.width));
        o.u16(std::uint16_t(d.height));
    }

    const bool padded = d.kind == 'T' && (d.flags & 0x10) != 0;
    if (d.pixels.empty()) return std::move(o.bytes());
    if (padded) {
        o.append(restride(d.pixels, d.height, d.width, ((d.width + 3) / 4) * 4));
    } else if (oldDesignCompressed(d)) {
        LzwOptions opt;
        opt.subBlockSize = d.subBlockSize;
        opt.clearWhenFull = d.clearWhenFull;
        const Bytes lzw = lzwEncode(d.pixels.data(), d.pixels.size(), opt);
        // The length covers the framed data, including block lengths and terminator. Kind 'C' and
        // kind 'T' up to 100 have none, and the reader goes by the end code.
        if (d.kind == 'T' && d.version > 100) o.u32(d.lengthOverride.value_or(std::uint32_t(lzw.size())));
        o.append(lzw);
    } else {
        o.append(d.pixels);
    }
    return std::move(o.bytes());
}

// Red rises with the index, green falls and blue steps by 7 modulo 256: entry 40 is 40, 215, 24.
std::array<Rgb, 256> rampPalette() {
    std::array<Rgb, 256> p{};
    for (int i = 0; i < 256; ++i)
        p[std::size_t(i)] = Rgb{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t((i * 7) & 0xFF)};
    return p;
}

Bytes testPixels(int width, int height, int bytesPerPixel, unsigned seed) {
    // Smooth areas with some noise, like a woven design: compresses somewhat.
    Bytes out(std::size_t(width) * std::size_t(height) * std::size_t(bytesPerPixel));
    std::uint32_t s = seed * 2654435761u + 1;
    std::size_t i = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bytesPerPixel; ++b) {
                // The state depends only on seed, so equal arguments give equal bytes. At x = 16,
                // y = 8, b = 0 the value is 3 * 3 = 9 plus noise of 0 to 3.
                s = s * 1103515245u + 12345u;
                const unsigned noise = (s >> 16) & 3;
                out[i++] = std::uint8_t(((x / 8 + y / 8) * (b + 3) + noise) & 0xFF);
            }
    return out;
}

}  // namespace loom::designwriter
