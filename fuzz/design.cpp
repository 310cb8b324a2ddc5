// Feeds arbitrary bytes to the design reader. The first byte picks the file
// type (which decides the palette layout of the newest generation) and the
// row order; the rest is the file.
#include "design/read_design.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const int kTypes[4] = {1, 2, 5, 7};
    const int type = kTypes[data[0] & 3];
    const bool topRowFirst = (data[0] & 4) == 0;
    // Small enough that a hostile size is refused quickly, large enough for
    // every seed.
    loom::Limits limits;
    limits.maxPixels = 4'000'000;
    limits.maxDimension = 8192;
    loom::ByteCursor in(data + 1, size - 1);
    loom::Palette palette;
    loom::DesignHeader header;
    loom::LtBitmap bitmap(loom::defaultToolkit(), limits);
    loom::ReadReport report;
    if (loom::readDesign(in, palette, header, bitmap, type, topRowFirst, limits, report) == loom::kOk) {
        const QImage image = bitmap.toQImage();
        (void)image;
    }
    bitmap.release();
    return 0;
}
