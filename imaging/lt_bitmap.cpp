/*
 * Holds one picture in a toolkit descriptor and offers creation, file loading, palette, row
 * access, drawing, decoding from a byte stream and conversion to QImage on top of it.
 * desc_.allocated decides whether there is a picture, and the methods test it before they hand the
 * descriptor to the toolkit for pixel or palette work. Width, height and depth are mirrored in
 * members that create() and loadFromFile() fill and release() zeroes. Row access goes through a
 * single shared buffer: beginRowAccess() and endRowAccess() must be paired, and readRow() and
 * writeRow() work only between them.
 */
#include "imaging/lt_bitmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

namespace loom {

// The toolkit is kept as a plain pointer and not owned, so it must outlive the bitmap.
LtBitmap::LtBitmap(ToolkitAdapter& toolkit, const Limits& limits) : toolkit_(&toolkit), limits_(limits) {}

LtBitmap::LtBitmap(const Limits& limits) : LtBitmap(defaultToolkit(), limits) {}

LtBitmap::~LtBitmap() { release(); }

// Any earlier picture is released first, so a failed create() leaves the bitmap empty rather than
// with its old content. The palette is used only up to 8 bits per pixel and must then hold 1 <<
// bitsPerPixel entries, for instance 16 at 4 bits.
bool LtBitmap::create(int width, int height, int bitsPerPixel, const tagRGBQUAD* palette, ReadReport* report) {
    release();
    if (!toolkit_->allocate(desc_, width, height, bitsPerPixel, limits_, report)) return false;
    if (palette && bitsPerPixel <= 8) {
        if (!toolkit_->setPalette(desc_, 0, 1 << bitsPerPixel, palette)) {
            release();
            if (report) report->fail(ReadFault::Damaged, "the toolkit refused the palette");
            return false;
        }
    }
    // The fields are read back from the descriptor and not from the arguments, so they describe
    // what the toolkit really made.
    bitsPerPixel_ = std::uint16_t(desc_.bitsPerPixel);
    width_ = desc_.width;
    height_ = desc_.height;
    return true;
}

void LtBitmap::release() {
    if (desc_.allocated) {
        // Close row access however deeply it was opened: the buffer belongs
        // to pixels that are about to go.
        accessDepth_ = std::min(accessDepth_, 1);
        // Capping the depth at 1 makes this single call bring it to 0 and close the access. It has
        // to come before free(), because endAccess() still needs the live descriptor.
        endRowAccess();
        toolkit_->free(desc_);
    }
    bitsPerPixel_ = 0;
    width_ = 0;
    height_ = 0;
}

bool LtBitmap::loadFromFile(const QString& path, ReadReport* report) {
    release();
    toolkit_->loadFile(desc_, path, limits_, report);
    // When the load leaves no picture, the fields keep the zeros set by release() above.
    if (desc_.allocated) {
        bitsPerPixel_ = std::uint16_t(desc_.bitsPerPixel);
        width_ = desc_.width;
        height_ = desc_.height;
    }
    return true;
}

void LtBitmap::setPaletteEntries(int first, int count, const tagRGBQUAD* quads) {
    if (desc_.allocated) toolkit_->setPalette(desc_, first, count, quads);
}

// Without a bitmap `quads` is left untouched, so callers should initialise it, as the ones in this
// class do.
void LtBitmap::getPaletteEntries(int first, int count, tagRGBQUAD* quads) const {
    if (desc_.allocated) toolkit_->getPalette(desc_, first, count, quads);
}

// Copies as many whole rows as `src` holds; if the data ends early, the remaining rows of the
// picture keep what they had.
void LtBitmap::putRows(const std::uint8_t* src, std::size_t srcSize, int rowSize, bool bottomFirst) {
    if (!desc_.allocated || !src || rowSize <= 0) return;
    toolkit_->beginAccess(desc_);
    const std::size_t step = std::size_t(rowSize);
    for (int i = 0; i < desc_.height; ++i) {
        const std::size_t offset = std::size_t(i) * step;
        // The first test keeps the subtraction from wrapping around, as both values are unsigned.
        if (offset > srcSize || srcSize - offset < step) break;
        // With bottomFirst and a height of 3, source rows 0, 1, 2 go to picture rows 2, 1, 0.
        const int row = bottomFirst ? desc_.height - 1 - i : i;
        toolkit_->putRow(desc_, src + offset, row, step);
    }
    toolkit_->endAccess(desc_);
}

// Calls may nest: only the first one allocates the buffer and opens the toolkit access, and later
// ones just raise the depth. Each call that returned true needs its own endRowAccess().
bool LtBitmap::beginRowAccess() {
    if (!desc_.allocated) return false;
    ++accessDepth_;
    if (!rowBufferOpen_) {
        try {
            rowBuffer_.assign(std::size_t(desc_.rowSize), 0);
        } catch (const std::bad_alloc&) {
            // The buffer is not open yet, so this only takes back the depth raised above. A failed
            // call must therefore not be paired with endRowAccess().
            endRowAccess();
            return false;
        }
        rowBufferOpen_ = true;
        toolkit_->beginAccess(desc_);
    }
    return true;
}

// The toolkit access and the buffer go away only when the depth is back at 0, so an inner user
// cannot close them under an outer one. A surplus call does nothing.
void LtBitmap::endRowAccess() {
    if (accessDepth_ > 0) --accessDepth_;
    if (accessDepth_ == 0 && rowBufferOpen_) {
        toolkit_->endAccess(desc_);
        rowBuffer_.clear();
        rowBuffer_.shrink_to_fit();
        rowBufferOpen_ = false;
    }
}

// The pointer leads into the shared buffer: the next readRow() overwrites it and the last
// endRowAccess() frees it. Nested users share it too. Null means no open access or a row outside
// the picture.
std::uint8_t* LtBitmap::readRow(int row) {
    if (!rowBufferOpen_ || row < 0 || row >= desc_.height) return nullptr;
    toolkit_->getRow(desc_, rowBuffer_.data(), row, rowBuffer_.size());
    return rowBuffer_.data();
}

// Stores whatever the shared buffer holds at this moment, so a row is changed by readRow(), an
// edit in place and writeRow() with no other read in between.
void LtBitmap::writeRow(int row) {
    if (!rowBufferOpen_ || row < 0 || row >= desc_.height) return;
    toolkit_->putRow(desc_, rowBuffer_.data(), row, rowBuffer_.size());
}

namespace {

bool noBitmap(ReadReport* report) {
    if (report) report->fail(ReadFault::Damaged, "no bitmap to read pixels into");
    return false;
}

}  // namespace

bool LtBitmap::readPixelBlock(ByteCursor& in, int packing, ReadReport* report) {
    if (!desc_.allocated) return noBitmap(report);
    const std::size_t size = std::size_t(desc_.rowSize) * std::size_t(desc_.height);
    // Raw blocks that cannot be complete are refused before the buffer is
    // allocated; they would fail as a short read anyway.
    if (packing != 1 && packing != 2 && !in.canHold(size, 1)) {
        // The result is ignored; the call is made so that the cursor ends up as after a short
        // read.
        in.take(size);
        if (report) report->truncated(in.size());
        return false;
    }
    // Decoding goes into a separate buffer so that a block that fails leaves the picture's pixels
    // as they were.
    std::vector<std::uint8_t> buffer;
    try {
        buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
        if (report) report->outOfMemory();
        return false;
    }
    if (!readCompressedBlock(in, buffer.data(), size, packing, report)) return false;
    putRows(buffer.data(), buffer.size(), desc_.rowSize, false);
    return true;
}

// Expects the stream to hold the tile size, the number of levels, one flag byte per tile in row
// order, and then the pixel blocks of the tiles whose flag is 0, level by level. The bitmap must
// already have its final size, depth and palette, because the tiles are created to match it.
bool LtBitmap::readTiledPixels(ByteCursor& in, int packing, ReadReport* report) {
    if (!desc_.allocated) return noBitmap(report);
    std::int32_t tile = 0, levels = 0;
    {
        ReadScope scope(report, "tile header");
        // Taken before the reads so that a bad tile size is reported at the place where it stands,
        // not behind the header.
        const std::size_t at = in.offset();
        if (!in.i32(tile) || !in.i32(levels)) {
            if (report) report->truncated(in.size());
            return false;
        }
        if (tile <= 0) {
            if (report)
                report->failAt(ReadFault::Damaged, at, "tile size " + std::to_string(tile) + " is not positive");
            return false;
        }
    }
    // The sums are done in 64 bits because the tile size comes from the stream and width + t - 1
    // could overflow an int. A width of 250 with tiles of 100 gives (250 + 99) / 100 = 3 columns.
    const std::int64_t width = width_, height = height_, t = tile;
    const std::int64_t tilesX = (width + t - 1) / t;
    const std::int64_t tilesY = (height + t - 1) / t;
    const std::uint64_t tileCount = std::uint64_t(tilesX) * std::uint64_t(tilesY);
    // take() refuses a flag count beyond the data left.
    const std::uint8_t* flags = in.take(std::size_t(tileCount));
    if (!flags) {
        ReadScope scope(report, "tile flags");
        if (report) report->truncated(in.size());
        return false;
    }
    // A piece's own result does not decide the outcome; a cut-off stream is
    // still named where it happened.
    auto readPiece = [&](LtBitmap& piece) {
        // Truncation is reported only on the change from good to failed, so later tiles do not
        // report the same break again.
        const bool wasFailed = in.failed();
        piece.readPixelBlock(in, packing);
        if (report && in.failed() && !wasFailed) report->truncated(in.size());
    };
    // Pieces get the picture's own palette so that their indexes mean the same colours when they
    // are drawn in. Entries the toolkit does not fill stay zero.
    std::array<tagRGBQUAD, 256> palette{};
    getPaletteEntries(0, 256, palette.data());

    // Tile size along one axis at a level: t div scale, the last tile taking
    // what is left of the scaled extent.
    auto extent = [](std::int64_t total, std::int64_t t, std::int64_t count, std::int64_t index,
                     int level) -> std::int64_t {
        // A shift by 64 or more would be undefined for this type, hence the early zero. For width
        // 250 and tiles of 100, the last column is 250 - 200 = 50 wide at level 0 and 125 - 100 =
        // 25 at level 1. For width 201 it is 1 wide at level 0 and 100 - 100 = 0 at level 1.
        if (level >= 62) return 0;
        const std::int64_t part = t >> level;
        return index == count - 1 ? (total >> level) - (count - 1) * part : part;
    };

    // With no levels the header and flags have been consumed, the picture stays as it was, and the
    // read counts as a success.
    if (levels <= 0) return true;
    for (std::int64_t row = 0; row < tilesY; ++row) {
        for (std::int64_t col = 0; col < tilesX; ++col) {
            const std::int64_t w = extent(width, t, tilesX, col, 0);
            const std::int64_t h = extent(height, t, tilesY, row, 0);
            const int x = int(col * t), y = int(row * t);
            if (flags[row * tilesX + col] == 0) {
                ReadScope scope(report, report ? "level 0 tile " + std::to_string(row * tilesX + col) : std::string());
                LtBitmap piece(*toolkit_, limits_);
                if (!piece.create(int(w), int(h), bitsPerPixel_, palette.data(), report)) return false;
                // A piece whose pixels could not be read is still drawn below; only failing to
                // create or draw it ends the whole read.
                readPiece(piece);
                if (!drawBitmap(x, y, piece)) {
                    if (report) report->fail(ReadFault::Damaged, "the tile could not be drawn into the picture");
                    return false;
                }
            } else {
                // Tiles without stored data take palette index (or colour) 3.
                fillRect(x, y, int(x + w), int(y + h), 3);
            }
        }
    }

    // Reduced levels are read to keep the stream in step and then dropped.
    // Only stored tiles matter there; once reads can no longer consume
    // anything the outcome depends only on whether a tile shrinks to nothing,
    // which every tile does by level 62, so the loop ends even for a hostile
    // level count.
    std::vector<std::int64_t> stored;
    for (std::int64_t i = 0; i < std::int64_t(tileCount); ++i)
        if (flags[i] == 0) stored.push_back(i);
    if (stored.empty()) return true;
    for (std::int32_t level = 1; level < levels; ++level) {
        // Decided once per level: if the stream breaks inside a level, its remaining tiles are
        // still tried, and from the next level on only the sizes are checked.
        const bool dry = in.failed() || packing == 1;
        for (std::int64_t index : stored) {
            const std::int64_t row = index / tilesX, col = index % tilesX;
            const std::int64_t w = extent(width, t, tilesX, col, level);
            const std::int64_t h = extent(height, t, tilesY, row, level);
            ReadScope scope(
                report, report ? "level " + std::to_string(level) + " tile " + std::to_string(index) : std::string());
            // This test must stay ahead of the skip for dry levels, because it is what ends the
            // loop when nothing is read any more.
            if (w <= 0 || h <= 0) {
                if (report) report->fail(ReadFault::Damaged, "the tile shrinks to " + pictureSizeText(w, h));
                return false;
            }
            if (dry) continue;
            LtBitmap piece(*toolkit_, limits_);
            if (!piece.create(int(w), int(h), bitsPerPixel_, palette.data(), report)) return false;
            readPiece(piece);
        }
    }
    return true;
}

bool LtBitmap::drawBitmap(int x, int y, const LtBitmap& src, std::uint32_t rasterOp) {
    // Drawing into an empty bitmap counts as done, while a missing source is a failure.
    if (!desc_.allocated) return true;
    if (!src.desc_.allocated) return false;
    return toolkit_->copy(desc_, x, y, src.desc_, rasterOp);
}

void LtBitmap::fillRect(const QRect& rect, std::uint32_t value) {
    if (desc_.allocated) toolkit_->fill(desc_, rect, value);
}

// Right and bottom are exclusive: left 100 and right 150 fill columns 100 to 149. Parts outside
// the picture are cut off, and an empty or reversed rectangle does nothing.
void LtBitmap::fillRect(int left, int top, int right, int bottom, std::uint32_t value) {
    if (!desc_.allocated) return;
    // Clip before building the rectangle so that no edge arithmetic overflows.
    const int l = std::max(left, 0), t = std::max(top, 0);
    const int r = std::min(right, desc_.width), b = std::min(bottom, desc_.height);
    if (l >= r || t >= b) return;
    toolkit_->fill(desc_, QRect(l, t, r - l, b - t), value);
}

// Gives a null image when there is no bitmap or memory runs out. It reads through the shared row
// buffer, so unsaved edits of an outer row access are lost, and each exit after this first check
// has to call endRowAccess().
QImage LtBitmap::toQImage() {
    if (!beginRowAccess()) return QImage();
    const int w = desc_.width, h = desc_.height, bits = desc_.bitsPerPixel;
    QImage image;
    std::array<tagRGBQUAD, 256> palette{};
    // One-bit pictures keep their packed form and carry two colours in the image's table; other
    // depths are expanded to opaque 32-bit pixels.
    if (bits == 1) {
        image = QImage(w, h, QImage::Format_Mono);
        if (!image.isNull()) {
            image.fill(1);
            getPaletteEntries(0, 2, palette.data());
            image.setColorTable({qRgb(palette[0].rgbRed, palette[0].rgbGreen, palette[0].rgbBlue),
                                 qRgb(palette[1].rgbRed, palette[1].rgbGreen, palette[1].rgbBlue)});
        }
    } else {
        image = QImage(w, h, QImage::Format_ARGB32);
        if (!image.isNull()) image.fill(0xFFFFFFFFu);
        if (bits <= 8) getPaletteEntries(0, 1 << bits, palette.data());
    }
    if (image.isNull()) {
        endRowAccess();
        return QImage();
    }
    std::array<QRgb, 256> colours;
    for (int i = 0; i < 256; ++i)
        colours[std::size_t(i)] =
            qRgb(palette[std::size_t(i)].rgbRed, palette[std::size_t(i)].rgbGreen, palette[std::size_t(i)].rgbBlue);
    // The toolkit and QImage may pad their rows differently, so only the bytes that both rows have
    // are copied.
    const std::size_t monoBytes = std::min<std::size_t>(std::size_t(image.bytesPerLine()), rowBuffer_.size());
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = readRow(y);
        if (!src) {
            endRowAccess();
            return QImage();
        }
        if (bits == 1) {
            std::memcpy(image.scanLine(y), src, monoBytes);
            continue;
        }
        QRgb* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Each depth is read at its own pixel size, so no depth reads past
        // the end of its row.
        switch (bits) {
        case 4:
            // The left pixel of each pair sits in the high half of the byte: 0x2F gives index 2
            // for an even x and 15 for the odd one after it.
            for (int x = 0; x < w; ++x) dst[x] = colours[(x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)];
            break;
        case 8:
            for (int x = 0; x < w; ++x) dst[x] = colours[src[x]];
            break;
        case 16:
            // 5-5-5 words, the layout of 16-bit device-independent bitmaps.
            for (int x = 0; x < w; ++x) {
                const unsigned v = unsigned(src[2 * x]) | (unsigned(src[2 * x + 1]) << 8);
                const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                // Repeating the top bits at the bottom spreads 0 to 31 over the full 0 to 255: 31
                // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132. A plain shift would stop
                // white at 248.
                dst[x] = qRgb(int((r << 3) | (r >> 2)), int((g << 3) | (g >> 2)), int((b << 3) | (b >> 2)));
            }
            break;
        // Bytes are taken as blue, green, red. The fourth is ignored, and qRgb() makes the pixel
        // opaque.
        case 32:
            for (int x = 0; x < w; ++x) dst[x] = qRgb(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
            break;
        default:
            for (int x = 0; x < w; ++x) dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
            break;
        }
    }
    endRowAccess();
    return image;
}

}  // namespace loom
