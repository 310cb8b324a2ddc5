#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/mask_bits.h"
#include "imaging/toolkit_adapter.h"

namespace loom {

namespace {

// The palette is present at every depth, so the palette calls need no depth test.
struct MemoryStorage : ToolkitStorage {
    std::vector<std::uint8_t> pixels;
    std::array<tagRGBQUAD, 256> palette{};
};

// The cast is unchecked, so an allocated descriptor must have got its storage from this toolkit. A
// const descriptor still yields writable storage.
MemoryStorage* storageOf(const BitmapDescriptor& d) {
    return d.allocated ? static_cast<MemoryStorage*>(d.storage.get()) : nullptr;
}

bool supportedDepth(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Bitmaps without a palette of their own show their indices as greys from
// black to white (for 1 bit: black and white).
void greyRamp(std::array<tagRGBQUAD, 256>& palette, int bits) {
    // At 4 bits there are 16 levels: index 5 becomes 5 * 255 / 15 = 85, and entries 16 to 255 stay
    // black.
    const int levels = bits >= 8 ? 256 : 1 << bits;
    for (int i = 0; i < 256; ++i) {
        const int v = i < levels ? i * 255 / (levels - 1) : 0;
        palette[std::size_t(i)] = {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 0};
    }
}

// For 1 and 4 bits only. Pixels share a byte here, so the neighbour's bits are read and kept: at 4
// bits, pixel 5 is the low nibble of byte 2 and pixel 4 the high one.
void setPixelBits(std::uint8_t* row, int x, int bits, std::uint32_t value) {
    if (bits == 1) {
        putMaskBit(row, x, value & 1);
    } else {  // 4 bits, high nibble first
        std::uint8_t& b = row[x >> 1];
        if (x & 1)
            b = std::uint8_t((b & 0xF0) | (value & 0x0F));
        else
            b = std::uint8_t((b & 0x0F) | ((value & 0x0F) << 4));
    }
}

std::uint32_t pixelBits(const std::uint8_t* row, int x, int bits) {
    if (bits == 1) return maskBit(row, x);
    return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
}

}  // namespace

std::int64_t toolkitRowSize(std::int64_t width, int bitsPerPixel) {
    // The width cap keeps the product below in 64 bits: 2^40 pixels at 32 bits are 2^45 bits.
    if (width < 0 || bitsPerPixel <= 0 || width > (std::int64_t(1) << 40)) return -1;
    // Rows are padded to whole 4-byte units. Ten pixels at 24 bits are 240 bits; (240 + 31) / 32 =
    // 8 units, so 32 bytes, two of them padding.
    const std::int64_t size = (width * bitsPerPixel + 31) / 32 * 4;
    return size > std::numeric_limits<int>::max() ? -1 : size;
}

bool MemoryToolkit::allocate(BitmapDescriptor& d, int width, int height, int bitsPerPixel, const Limits& limits,
                             ReadReport* report) {
    // Freed before the checks, so a refused request also drops the previous bitmap and leaves the
    // descriptor unallocated.
    free(d);
    auto refuse = [&](ReadFault fault, const std::string& why) {
        if (report) report->fail(fault, why);
        return false;
    };
    if (width <= 0 || height <= 0)
        return refuse(ReadFault::Damaged, "picture size " + pictureSizeText(width, height) + " has no pixels");
    if (!supportedDepth(bitsPerPixel))
        return refuse(ReadFault::Unsupported,
                      "unsupported depth of " + std::to_string(bitsPerPixel) + " bits per pixel");
    if (report ? !report->checkPictureSize(width, height, limits) : !pictureSizeAllowed(width, height, limits))
        return false;
    const std::int64_t rowSize = toolkitRowSize(width, bitsPerPixel);
    const auto bytes = rowSize < 0 ? std::nullopt : checkedMul(std::uint64_t(rowSize), std::uint64_t(height));
    // Half the size_t range is the usual upper bound of a byte vector. Beyond its bound, assign
    // throws std::length_error, which the handler below does not catch.
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max() / 2)
        return refuse(ReadFault::TooLarge, pictureSizeText(width, height) + " at " + std::to_string(bitsPerPixel) +
                                               " bits per pixel is too large to address");
    try {
        // Built in a local first, so running out of memory leaves the descriptor as free() set it.
        auto storage = std::make_unique<MemoryStorage>();
        storage->pixels.assign(std::size_t(*bytes), 0);
        greyRamp(storage->palette, bitsPerPixel);
        d.storage = std::move(storage);
    } catch (const std::bad_alloc&) {
        return refuse(ReadFault::OutOfMemory, {});
    }
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bitsPerPixel;
    d.rowSize = int(rowSize);
    d.rowOrder = 1;
    d.allocated = true;
    return true;
}

void MemoryToolkit::free(BitmapDescriptor& d) {
    d.storage.reset();
    d.allocated = false;
    d.width = d.height = d.bitsPerPixel = d.rowSize = 0;
    d.rowOrder = 1;
}

bool MemoryToolkit::setPalette(BitmapDescriptor& d, int first, int count, const tagRGBQUAD* quads) {
    MemoryStorage* s = storageOf(d);
    // Testing first before subtracting avoids the overflow that first + count could have. With
    // first = 250 at most 6 entries pass; a longer range is refused whole, not cut.
    if (!s || !quads || first < 0 || count < 0 || first > 256 || count > 256 - first) return false;
    std::copy(quads, quads + count, s->palette.begin() + first);
    return true;
}

void MemoryToolkit::getPalette(const BitmapDescriptor& d, int first, int count, tagRGBQUAD* quads) const {
    const MemoryStorage* s = storageOf(d);
    // A refused range leaves the caller's quads untouched and gives no other sign.
    if (!s || !quads || first < 0 || count < 0 || first > 256 || count > 256 - first) return;
    std::copy(s->palette.begin() + first, s->palette.begin() + first + count, quads);
}

// Plain memory needs no locking; the calls exist for adapters that do.
void MemoryToolkit::beginAccess(BitmapDescriptor&) {}
void MemoryToolkit::endAccess(BitmapDescriptor&) {}

void MemoryToolkit::getRow(const BitmapDescriptor& d, std::uint8_t* buffer, int row, std::size_t bytes) const {
    const MemoryStorage* s = storageOf(d);
    if (!s || !buffer || row < 0 || row >= d.height) return;
    // A short buffer receives just the start of the row; in a longer one, the bytes past rowSize
    // keep their old content.
    const std::size_t n = std::min(bytes, std::size_t(d.rowSize));
    std::memcpy(buffer, s->pixels.data() + std::size_t(row) * std::size_t(d.rowSize), n);
}

void MemoryToolkit::putRow(BitmapDescriptor& d, const std::uint8_t* buffer, int row, std::size_t bytes) {
    MemoryStorage* s = storageOf(d);
    if (!s || !buffer || row < 0 || row >= d.height) return;
    // With fewer bytes than a row, the rest of the stored row keeps its old pixels.
    const std::size_t n = std::min(bytes, std::size_t(d.rowSize));
    std::memcpy(s->pixels.data() + std::size_t(row) * std::size_t(d.rowSize), buffer, n);
}

void MemoryToolkit::fill(BitmapDescriptor& d, const QRect& rect, std::uint32_t value) {
    MemoryStorage* s = storageOf(d);
    if (!s) return;
    // Swapped edges are put in order before clipping. QRect's right and bottom are inclusive,
    // hence the <= in the loops.
    const QRect r = rect.normalized().intersected(QRect(0, 0, d.width, d.height));
    if (r.isEmpty()) return;
    const int bits = d.bitsPerPixel;
    // A Windows colour value: red in the lowest byte.
    const std::uint8_t red = value & 0xFF, green = (value >> 8) & 0xFF, blue = (value >> 16) & 0xFF;
    // Five bits a channel, red on top: pure red, 0x000000FF, gives 31 << 10 = 0x7C00, stored low
    // byte first as 00 7C.
    const std::uint16_t rgb555 = std::uint16_t(((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3));
    for (int y = r.top(); y <= r.bottom(); ++y) {
        std::uint8_t* row = s->pixels.data() + std::size_t(y) * std::size_t(d.rowSize);
        switch (bits) {
        case 1:
        case 4:
            for (int x = r.left(); x <= r.right(); ++x) setPixelBits(row, x, bits, value);
            break;
        case 8: std::memset(row + r.left(), int(value & 0xFF), std::size_t(r.width())); break;
        case 16:
            for (int x = r.left(); x <= r.right(); ++x) {
                row[2 * x] = std::uint8_t(rgb555 & 0xFF);
                row[2 * x + 1] = std::uint8_t(rgb555 >> 8);
            }
            break;
        default: {
            const int step = bits / 8;
            for (int x = r.left(); x <= r.right(); ++x) {
                std::uint8_t* p = row + std::size_t(x) * std::size_t(step);
                p[0] = blue;
                p[1] = green;
                p[2] = red;
                if (step == 4) p[3] = 0;
            }
        }
        }
    }
}

// Palettes are not copied, so indices keep their value but may show other colours. Source and
// target must be different bitmaps, because memcpy does not allow overlapping rows.
bool MemoryToolkit::copy(BitmapDescriptor& dst, int x, int y, const BitmapDescriptor& src, std::uint32_t rasterOp) {
    MemoryStorage* ds = storageOf(dst);
    const MemoryStorage* ss = storageOf(src);
    if (!ds || !ss || rasterOp != 0x00CC0020 || dst.bitsPerPixel != src.bitsPerPixel) return false;
    // Clip in 64 bits so that far-away positions cannot overflow.
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + src.width, dst.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + src.height, dst.height);
    // A source lying wholly outside the target counts as success with nothing to draw.
    if (left >= right || top >= bottom) return true;
    const int bits = dst.bitsPerPixel;
    for (std::int64_t ty = top; ty < bottom; ++ty) {
        std::uint8_t* drow = ds->pixels.data() + std::size_t(ty) * std::size_t(dst.rowSize);
        const std::uint8_t* srow = ss->pixels.data() + std::size_t(ty - y) * std::size_t(src.rowSize);
        if (bits >= 8) {
            const std::size_t step = std::size_t(bits / 8);
            // left - x turns a target column into a source column: a source 100 wide at x = -30 on
            // a target 50 wide gives left 0 and right 50, read from source column 30.
            std::memcpy(drow + std::size_t(left) * step, srow + std::size_t(left - x) * step,
                        std::size_t(right - left) * step);
        } else {
            // Pixels smaller than a byte go one at a time, since source and target columns may sit
            // at different bit positions.
            for (std::int64_t tx = left; tx < right; ++tx)
                setPixelBits(drow, int(tx), bits, pixelBits(srow, int(tx - x), bits));
        }
    }
    return true;
}

// Built on the first call and shared from then on. One instance can serve many bitmaps because the
// pixels and geometry live in the descriptors.
ToolkitAdapter& defaultToolkit() {
    static MemoryToolkit toolkit;
    return toolkit;
}

}  // namespace loom
