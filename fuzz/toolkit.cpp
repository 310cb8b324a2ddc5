// The toolkit bitmap readers from arbitrary bytes: the file loader (bytes
// written to a scratch file, decoded by content), pixel blocks and tiled
// pixel data. The first byte picks the reader.
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/lt_bitmap.h"

namespace {

// Small limits keep one input's memory use modest.
const loom::Limits& fuzzLimits() {
    // The lambda runs once, on the first call, so later inputs share one set of limits.
    static const loom::Limits limits = [] {
        loom::Limits l;
        l.maxPixels = 4'000'000;
        l.maxDimension = 8192;
        return l;
    }();
    return limits;
}

// The process id keeps fuzzers running side by side from overwriting each other's file, and each
// run truncates the same one.
const QString& scratchPath() {
    static const QString path = QDir::tempPath() + "/loomsim-fuzz-toolkit-" + QString::number(getpid()) + ".img";
    return path;
}

// Closing flushes the bytes to disk before the bitmap opens the file by name. A refused file is a
// normal outcome; only a bitmap that reports itself allocated must convert to an image of equal
// width.
void loadFile(const std::uint8_t* data, std::size_t size) {
    QFile file(scratchPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();
    loom::LtBitmap bitmap(loom::defaultToolkit(), fuzzLimits());
    bitmap.loadFromFile(file.fileName());
    if (bitmap.isAllocated()) {
        const QImage image = bitmap.toQImage();
        if (image.isNull() || image.width() != bitmap.width()) std::abort();
    }
}

// Four bytes choose the bitmap and its packing, and the rest are pixels. Bytes 9, 4, 8 give 10 x 5
// at depths[2], 8 bits. Sides stay within 1 to 256, so a failed create aborts.
void readPixels(const std::uint8_t* data, std::size_t size, bool tiled) {
    loom::ByteCursor in(data, size);
    std::uint8_t w = 0, h = 0, depthPick = 0, packing = 0;
    if (!in.u8(w) || !in.u8(h) || !in.u8(depthPick) || !in.u8(packing)) return;
    static const int depths[] = {1, 4, 8, 16, 24, 32};
    const int bits = depths[depthPick % 6];
    loom::LtBitmap bitmap(loom::defaultToolkit(), fuzzLimits());
    if (!bitmap.create(int(w) + 1, int(h) + 1, bits)) std::abort();
    if (tiled)
        bitmap.readTiledPixels(in, packing % 4);
    else
        bitmap.readPixelBlock(in, packing % 4);
    if (bitmap.toQImage().isNull()) std::abort();
}

}  // namespace

// The selector byte is stripped before the reader sees the data; 7 % 3 is 1, an untiled block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: loadFile(data + 1, size - 1); break;
    case 1: readPixels(data + 1, size - 1, false); break;
    default: readPixels(data + 1, size - 1, true); break;
    }
    return 0;
}
