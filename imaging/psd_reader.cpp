/*
 * Decodes the merged picture of a PSD file into a toolkit bitmap in one forward pass over the
 * bytes. The header's colour mode and depth settle how many channels are used and whether rows
 * become 8-bit palettised or 24-bit. The sections up to the pixel data are then stepped over, and
 * the sizes are checked against the bytes that remain before the bitmap is allocated, so a small
 * file stating a huge picture fails early. Channels are stored as whole planes, one after another,
 * so a colour row is completed over several passes of getRow and putRow.
 */
#include "imaging/psd_reader.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/byte_cursor.h"
#include "core/checked.h"

namespace loom {

namespace {

bool be16(ByteCursor& in, std::uint32_t& v) {
    std::uint8_t b[2];
    if (!in.read(b, 2)) return false;
    v = std::uint32_t(b[0]) << 8 | b[1];
    return true;
}

// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as an int
// would not fit.
bool be32(ByteCursor& in, std::uint32_t& v) {
    std::uint8_t b[4];
    if (!in.read(b, 4)) return false;
    v = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    return true;
}

// Steps over a block made of a 32-bit length and that many bytes. The pointer handed back is into
// the input, not a copy; the palette loop still reads through it after the cursor has moved on. On
// failure the outputs keep their old values.
bool skipSection(ByteCursor& in, const std::uint8_t** start = nullptr, std::uint32_t* length = nullptr) {
    std::uint32_t len;
    if (!be32(in, len)) return false;
    const std::uint8_t* p = in.take(len);
    if (!p) return false;
    if (start) *start = p;
    if (length) *length = len;
    return true;
}

// PackBits into exactly `out.size()` bytes from `src` (n bytes).
bool unpackBits(const std::uint8_t* src, std::size_t n, std::vector<std::uint8_t>& out) {
    std::size_t i = 0, o = 0;
    // Ends when the row is full, so source bytes left over are ignored, while a source that runs
    // dry first is a failure.
    while (o < out.size()) {
        if (i >= n) return false;
        // The control byte is signed: 0x02 copies the next 3 bytes, 0xFE (-2) repeats the next
        // byte 3 times, and 0x80 (-128) does nothing.
        const int c = std::int8_t(src[i++]);
        if (c >= 0) {
            const std::size_t len = std::size_t(c) + 1;
            // Both sides are compared by subtraction, since i and o never pass their ends and a
            // sum could wrap.
            if (n - i < len || out.size() - o < len) return false;
            for (std::size_t k = 0; k < len; ++k) out[o++] = src[i++];
        } else if (c != -128) {
            const std::size_t len = std::size_t(1 - c);
            if (i >= n || out.size() - o < len) return false;
            const std::uint8_t v = src[i++];
            for (std::size_t k = 0; k < len; ++k) out[o++] = v;
        }
    }
    return true;
}

// Compared directly with the mode word of the header; a number not listed here, such as 5, ends as
// unsupported.
enum Mode { Bitmap = 0, Grey = 1, Indexed = 2, Rgb = 3, Cmyk = 4, Multichannel = 7, Duotone = 8 };

}  // namespace

bool decodePsd(const std::uint8_t* data, std::size_t size, ToolkitAdapter& toolkit, BitmapDescriptor& d,
               const Limits& limits, ReadReport* report) {
    ByteCursor in(data, size);
    ReadScope picture(report, "PSD picture");
    // These helpers return false so that a check can report and leave in one statement.
    auto fail = [&](ReadFault fault, std::size_t at, const std::string& why) {
        if (report) report->failAt(fault, at, why);
        return false;
    };
    auto truncated = [&] {
        if (report) report->truncated(in.size());
        return false;
    };
    auto unsupported = [&](std::size_t at, const std::string& what, std::uint32_t value) {
        return fail(ReadFault::Unsupported, at, "unsupported " + what + " " + std::to_string(value));
    };

    char sig[4];
    std::uint32_t version, channels, height, width, depth, mode;
    std::uint8_t reserved[6];
    {
        ReadScope scope(report, "header");
        if (!in.read(sig, 4)) return truncated();
        if (std::memcmp(sig, "8BPS", 4) != 0) return fail(ReadFault::Damaged, 0, "no PSD signature");
        if (!be16(in, version)) return truncated();
        if (version != 1) return unsupported(4, "version", version);
        // Fields must be read in file order. The positions given to the failures follow from it: 4
        // signature, 2 version and 6 reserved bytes put the channel count at 12, height at 14,
        // depth at 22 and mode at 24.
        if (!in.read(reserved, 6) || !be16(in, channels) || !be32(in, height) || !be32(in, width) || !be16(in, depth) ||
            !be16(in, mode))
            return truncated();
        if (channels < 1 || channels > 56) return unsupported(12, "channel count", channels);
        if (width == 0 || height == 0)
            return fail(ReadFault::Damaged, 14, "picture size " + pictureSizeText(width, height) + " has no pixels");
    }
    if (report ? !report->checkPictureSize(width, height, limits) : !pictureSizeAllowed(width, height, limits))
        return false;
    if (depth != 1 && depth != 8 && depth != 16) return unsupported(22, "depth", depth);

    // Set by each accepted mode below; the default case has to return, or they would be used
    // uninitialised. Channels beyond `used` are never decoded.
    int used;  // channels that make up the picture
    bool palettised;
    bool depthAllowed;
    switch (mode) {
    case Bitmap:
        used = 1;
        palettised = true;
        depthAllowed = depth == 1;
        break;
    case Grey:
    case Duotone:
    case Multichannel:
        used = 1;
        // 8-bit samples serve as indexes into a grey ramp; 16-bit ones become 24-bit rows with
        // three equal bytes.
        palettised = depth == 8;
        depthAllowed = depth != 1;
        break;
    case Indexed:
        used = 1;
        palettised = true;
        depthAllowed = depth == 8;
        break;
    case Rgb:
        used = 3;
        palettised = false;
        depthAllowed = depth != 1;
        break;
    case Cmyk:
        used = 4;
        palettised = false;
        depthAllowed = depth != 1;
        break;
    default: return unsupported(24, "colour mode", mode);
    }
    if (!depthAllowed)
        return fail(ReadFault::Unsupported, 22,
                    "unsupported depth " + std::to_string(depth) + " in colour mode " + std::to_string(mode));
    if (int(channels) < used)
        return fail(ReadFault::Damaged, 12,
                    std::to_string(channels) + (channels == 1 ? " channel" : " channels") + ", colour mode " +
                        std::to_string(mode) + " needs " + std::to_string(used));

    const std::uint8_t* colourData = nullptr;
    std::uint32_t colourLength = 0;
    {
        ReadScope scope(report, "colour mode data");
        const std::size_t at = in.offset();
        if (!skipSection(in, &colourData, &colourLength)) return truncated();
        // The palette loop reads up to byte 512 + 255 = 767 of this table.
        if (mode == Indexed && colourLength < 768)
            return fail(ReadFault::Damaged, at,
                        "colour table of " + std::to_string(colourLength) + " bytes, 768 needed");
    }
    {
        ReadScope scope(report, "image resources");
        if (!skipSection(in)) return truncated();
    }
    {
        ReadScope scope(report, "layer and mask information");
        if (!skipSection(in)) return truncated();
    }
    std::uint32_t compression;
    {
        ReadScope scope(report, "compression");
        const std::size_t at = in.offset();
        if (!be16(in, compression)) return truncated();
        if (compression > 1) return unsupported(at, "compression", compression);
    }

    // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = (std::size_t(width) * depth + 7) / 8;
    // Counts the rows of all channels, used or not, because the length table covers them all and
    // has to be passed to reach the pixels.
    const std::size_t rows = std::size_t(height) * std::size_t(channels);
    std::vector<std::uint32_t> counts;
    if (compression == 1) {
        // Checked before the resize, so the table's memory is bounded by the data, and the be16
        // calls below cannot run short.
        if (!in.canHold(rows, 2)) {
            ReadScope scope(report, "row lengths");
            return truncated();
        }
        counts.resize(rows);
        std::uint64_t total = 0;
        for (auto& c : counts) {
            be16(in, c);
            total += c;
        }
        // Only the channels we use need to be present, and PackBits expands
        // at most 128 bytes from 2, which bounds the picture by the data.
        std::uint64_t needed = 0;
        // Lengths are stored channel by channel, so the used channels own the first height * used
        // entries.
        for (std::size_t i = 0; i < std::size_t(height) * std::size_t(used); ++i) needed += counts[i];
        ReadScope scope(report, "channel data");
        if (needed > in.remaining()) return truncated();
        // For 10 rows of 100 bytes in one channel, 1000 bytes are expected: 20 packed bytes pass
        // (21 * 64 = 1344), 14 do not (15 * 64 = 960).
        const auto expanded = checkedMul(rowBytes, std::size_t(height) * std::size_t(used));
        if (!expanded || *expanded > (needed + 1) * 64)
            return fail(ReadFault::Damaged, in.offset(),
                        std::to_string(needed) + " bytes of PackBits data cannot make a picture of " +
                            pictureSizeText(width, height));
    } else {
        const auto bytes = checkedMul(rowBytes, height, std::uint64_t(used));
        if (!bytes || !in.canHold(*bytes, 1)) {
            ReadScope scope(report, "channel data");
            return truncated();
        }
    }

    const int bits = palettised ? 8 : 24;
    if (!toolkit.allocate(d, int(width), int(height), bits, limits, report)) return false;
    bool complete = true;
    try {
        std::array<tagRGBQUAD, 256> palette{};
        for (int i = 0; i < 256; ++i) {
            std::uint8_t r = std::uint8_t(i), g = r, b = r;
            // The table holds 256 reds, then 256 greens, then 256 blues. Other modes keep the grey
            // ramp, except Bitmap.
            if (mode == Indexed) {
                r = colourData[i];
                g = colourData[256 + i];
                b = colourData[512 + i];
            } else if (mode == Bitmap) {
                r = g = b = i == 0 ? 255 : 0;  // set bits are black
            }
            palette[std::size_t(i)] = {b, g, r, 0};
        }
        if (palettised) toolkit.setPalette(d, 0, 256, palette.data());

        // `line` holds one channel's row as stored, `out` a whole bitmap row with its padding: 3
        // pixels of 24 bits use 9 of 12 bytes.
        std::vector<std::uint8_t> line(rowBytes), out(std::size_t(d.rowSize));
        // Runs on across channels to match the length table: with 100 rows, channel 1 row 5 is
        // entry 105.
        std::size_t rowIndex = 0;
        toolkit.beginAccess(d);
        for (int c = 0; c < used && complete; ++c) {
            for (std::uint32_t y = 0; y < height; ++y, ++rowIndex) {
                if (compression == 1) {
                    const std::size_t at = in.offset();
                    // Moves on by the stored length whatever unpackBits consumes, which keeps the
                    // next row in step.
                    const std::uint8_t* p = in.take(counts[rowIndex]);
                    if (!p || !unpackBits(p, counts[rowIndex], line)) {
                        ReadScope scope(report, "channel " + std::to_string(c) + " row " + std::to_string(y));
                        // The helpers' false is not returned here, because the bitmap is already
                        // allocated and must be freed below.
                        if (!p)
                            truncated();
                        else
                            fail(ReadFault::Damaged, at, "damaged PackBits data");
                        complete = false;
                        break;
                    }
                } else if (!in.read(line.data(), line.size())) {
                    ReadScope scope(report, "channel " + std::to_string(c) + " row " + std::to_string(y));
                    truncated();
                    complete = false;
                    break;
                }
                // Brings back the colours that earlier channels put in this row; without it each
                // pass would wipe them.
                toolkit.getRow(d, out.data(), int(y), out.size());
                const std::size_t step = depth == 16 ? 2 : 1;  // high byte of 16-bit samples
                if (palettised) {
                    // Leftmost pixel is the top bit: x = 10 reads byte 1, shifted right by 5.
                    for (std::uint32_t x = 0; x < width; ++x)
                        out[x] = depth == 1 ? std::uint8_t((line[x >> 3] >> (7 - (x & 7))) & 1) : line[x];
                } else if (c < 3 && (mode == Rgb || mode == Cmyk)) {
                    // Rows are blue, green, red, so channel 0 goes to byte 2 of the pixel.
                    // Inverted cyan, magenta and yellow serve directly as red, green and blue.
                    for (std::uint32_t x = 0; x < width; ++x) out[3 * x + std::size_t(2 - c)] = line[x * step];
                } else if (mode == Cmyk) {
                    // Stored CMYK is inverted (255 = no ink): black scales all three.
                    for (std::uint32_t x = 0; x < width; ++x) {
                        // Needs the other three channels in place, so black must come last. 255
                        // leaves a colour as it is, 0 makes it black, and 128 turns 200 into
                        // (25600 + 127) / 255 = 100.
                        const unsigned k = line[x * step];
                        for (int i = 0; i < 3; ++i)
                            out[3 * x + std::size_t(i)] = std::uint8_t((out[3 * x + std::size_t(i)] * k + 127) / 255);
                    }
                } else {  // 16-bit grey
                    for (std::uint32_t x = 0; x < width; ++x)
                        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = line[x * step];
                }
                toolkit.putRow(d, out.data(), int(y), out.size());
            }
        }
        toolkit.endAccess(d);
    } catch (const std::bad_alloc&) {
        toolkit.endAccess(d);
        complete = false;
        if (report) report->outOfMemory();
    }
    // An early stop and a failed allocation both end here, so no half-filled bitmap reaches the
    // caller.
    if (!complete) toolkit.free(d);
    return complete;
}

}  // namespace loom
