#pragma once
// The program's bitmap wrapper over the imaging toolkit: receives rows from
// the design and template readers, loads files the image library does not
// handle, and converts the result into a QImage.
#include <QImage>
#include <QRect>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byte_cursor.h"
#include "core/limits.h"
#include "imaging/toolkit_adapter.h"
#include "palette/palette.h"

namespace loom {

inline constexpr std::uint32_t kRasterSrcCopy = 0x00CC0020;

class LtBitmap {
public:
    // Every size the bitmap is asked to take is checked against `limits`.
    LtBitmap(ToolkitAdapter& toolkit, const Limits& limits);
    // The same on the process's plain-memory toolkit.
    explicit LtBitmap(const Limits& limits);
    ~LtBitmap();
    LtBitmap(const LtBitmap&) = delete;
    LtBitmap& operator=(const LtBitmap&) = delete;

    // Releases, then allocates a zero-filled bitmap. With a palette (256
    // quads) the palette is set too. False when the size or depth is refused
    // or memory runs out (recorded in `report` when given); the bitmap is
    // then unallocated.
    bool create(int width, int height, int bitsPerPixel, const tagRGBQUAD* palette = nullptr,
                ReadReport* report = nullptr);
    void release();
    // Always true; a file that cannot be read leaves the bitmap unallocated
    // and `report` (when given) says why.
    bool loadFromFile(const QString& path, ReadReport* report = nullptr);

    bool isAllocated() const { return desc_.allocated; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint16_t bitsPerPixel() const { return bitsPerPixel_; }
    int rowSize() const { return desc_.rowSize; }

    void setPaletteEntries(int first, int count, const tagRGBQUAD* quads);
    void getPaletteEntries(int first, int count, tagRGBQUAD* quads) const;

    // Writes `height` rows of `rowSize` bytes each from `src` (which holds
    // `srcSize` bytes; rows past its end are not written), top row first or
    // bottom row first.
    void putRows(const std::uint8_t* src, std::size_t srcSize, int rowSize, bool bottomFirst);

    // Row access nests; only the outermost begin/end allocate and free the
    // row buffer.
    bool beginRowAccess();
    void endRowAccess();
    int accessDepth() const { return accessDepth_; }
    bool hasRowBuffer() const { return rowBufferOpen_; }
    // Copies row `row` into the row buffer and returns it (nullptr when row
    // access is not open or the row is outside the bitmap).
    std::uint8_t* readRow(int row);
    // Copies the row buffer into row `row`.
    void writeRow(int row);

    // A compressed data block of rowSize x height bytes, put top row first.
    // A false result is recorded in `report` (when given).
    bool readPixelBlock(ByteCursor& in, int packing, ReadReport* report = nullptr);
    // Tiled pixel data of the newest design files, into this (already
    // created) bitmap. A tile whose block is cut short does not make this
    // false (the cursor remembers it, and the caller decides); `report`
    // records it all the same, under "level L tile I", together with every
    // reason for a false result.
    bool readTiledPixels(ByteCursor& in, int packing, ReadReport* report = nullptr);

    // Copies `src` into this bitmap at (x, y), clipped. True without drawing
    // when this bitmap is unallocated.
    bool drawBitmap(int x, int y, const LtBitmap& src, std::uint32_t rasterOp = kRasterSrcCopy);
    // Sets the pixels of the rectangle (clipped) to `value`: a palette index
    // for 8 bits or less, a Windows colour value 0x00BBGGRR for deeper
    // bitmaps. The int form takes left, top, right and bottom, the right and
    // bottom edges exclusive as in a Windows rectangle.
    void fillRect(const QRect& rect, std::uint32_t value);
    void fillRect(int left, int top, int right, int bottom, std::uint32_t value);

    // 1 bit: Format_Mono with the bitmap's two palette colours; 8 bits:
    // ARGB32 from the palette; other depths: ARGB32 from blue-green-red bytes.
    // A null image when the bitmap is unallocated or memory runs out.
    QImage toQImage();

    const BitmapDescriptor& descriptor() const { return desc_; }

private:
    ToolkitAdapter* toolkit_;
    Limits limits_;
    BitmapDescriptor desc_;
    std::uint16_t bitsPerPixel_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> rowBuffer_;
    bool rowBufferOpen_ = false;
    int accessDepth_ = 0;
};

}  // namespace loom
