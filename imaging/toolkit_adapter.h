#pragma once
// The imaging toolkit as `LtBitmap` needs it: a small set of bitmap
// operations on a descriptor. The default adapter keeps pixels in plain
// memory and decodes files through GraphicsMagick; tests or other back ends
// can supply their own adapter.
#include <QRect>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/limits.h"
#include "core/read_report.h"
#include "palette/palette.h"

namespace loom {

// Pixel memory of one bitmap, owned by whichever adapter made it.
struct ToolkitStorage {
    virtual ~ToolkitStorage() = default;
};

// The toolkit's record of one bitmap.
struct BitmapDescriptor {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int rowSize = 0;  // ((width * bitsPerPixel + 31) / 32) * 4
    bool allocated = false;
    int rowOrder = 1;  // 1: row 0 is the top row
    std::unique_ptr<ToolkitStorage> storage;
};

// Row size in bytes of a bitmap, or -1 when it does not fit an int.
std::int64_t toolkitRowSize(std::int64_t width, int bitsPerPixel);

class ToolkitAdapter {
public:
    virtual ~ToolkitAdapter() = default;

    // Allocates zero-filled pixel memory (any previous memory is freed first).
    // Fails for a non-positive size, an unsupported depth (1, 4, 8, 16, 24,
    // 32 are supported), a size beyond `limits`, or when memory runs out;
    // `report` (when given) records which.
    virtual bool allocate(BitmapDescriptor& d, int width, int height, int bitsPerPixel, const Limits& limits,
                          ReadReport* report) = 0;
    virtual void free(BitmapDescriptor& d) = 0;
    virtual bool setPalette(BitmapDescriptor& d, int first, int count, const tagRGBQUAD* quads) = 0;
    virtual void getPalette(const BitmapDescriptor& d, int first, int count, tagRGBQUAD* quads) const = 0;
    virtual void beginAccess(BitmapDescriptor& d) = 0;
    virtual void endAccess(BitmapDescriptor& d) = 0;
    // Copy up to `bytes` (clipped to the row size) out of / into row `row`;
    // rows outside the bitmap are ignored.
    virtual void getRow(const BitmapDescriptor& d, std::uint8_t* buffer, int row, std::size_t bytes) const = 0;
    virtual void putRow(BitmapDescriptor& d, const std::uint8_t* buffer, int row, std::size_t bytes) = 0;
    // Decodes a picture file by its content into an upright bitmap of 24 bits
    // (blue, green, red) or, for pictures of 8 bits or less, of 8 bits with a
    // palette. Leaves `d` unallocated when the file cannot or may not be read,
    // and `report` (when given) says why.
    virtual void loadFile(BitmapDescriptor& d, const QString& path, const Limits& limits, ReadReport* report) = 0;
    // Sets every pixel of `rect` (clipped) to `value`: a palette index for
    // depths of 8 bits or less, a Windows colour value 0x00BBGGRR otherwise.
    virtual void fill(BitmapDescriptor& d, const QRect& rect, std::uint32_t value) = 0;
    // Copies all of `src` to (x, y) of `dst`, clipped to `dst`. Both must have
    // the same depth. Only the plain copy (0x00CC0020) is supported.
    virtual bool copy(BitmapDescriptor& dst, int x, int y, const BitmapDescriptor& src, std::uint32_t rasterOp) = 0;
};

// The plain-memory adapter with the GraphicsMagick file loader.
class MemoryToolkit : public ToolkitAdapter {
public:
    bool allocate(BitmapDescriptor& d, int width, int height, int bitsPerPixel, const Limits& limits,
                  ReadReport* report) override;
    void free(BitmapDescriptor& d) override;
    bool setPalette(BitmapDescriptor& d, int first, int count, const tagRGBQUAD* quads) override;
    void getPalette(const BitmapDescriptor& d, int first, int count, tagRGBQUAD* quads) const override;
    void beginAccess(BitmapDescriptor& d) override;
    void endAccess(BitmapDescriptor& d) override;
    void getRow(const BitmapDescriptor& d, std::uint8_t* buffer, int row, std::size_t bytes) const override;
    void putRow(BitmapDescriptor& d, const std::uint8_t* buffer, int row, std::size_t bytes) override;
    void loadFile(BitmapDescriptor& d, const QString& path, const Limits& limits, ReadReport* report) override;
    void fill(BitmapDescriptor& d, const QRect& rect, std::uint32_t value) override;
    bool copy(BitmapDescriptor& dst, int x, int y, const BitmapDescriptor& src, std::uint32_t rasterOp) override;
};

// The decoder a picture file's content calls for ("BMP", "PCX", "TGA",
// "TIFF", "PSD", "SUN", "PICT", "PNG", "JPEG", "GIF", "PNM"), or an empty
// string for anything else. PostScript, PDF, vector and text formats are
// never named, so they are never decoded.
std::string detectPictureFormat(const std::uint8_t* data, std::size_t size);

// Starts GraphicsMagick once per process (thread-safe); loads call it
// themselves, code that uses Magick++ directly calls it first.
void ensureMagickInitialized();

// Process-wide plain-memory adapter (stateless, so sharing it is safe).
ToolkitAdapter& defaultToolkit();

}  // namespace loom
