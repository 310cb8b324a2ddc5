#pragma once
// Bytes the template writer (tools/dzt) will not make: hostile counts, cut
// records, stored values it never writes. Tests build whole records with that
// writer and use this only for the odd part: a few raw fields, or a patch of
// the writer's bytes at an offset found from the writer's own output (write a
// record twice with one field changed; the first byte that differs is where
// the field lies), checking the bytes they replace.
#include "core/byte_writer.h"

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace loom::test {

using RawBytes = ByteWriter;

inline std::vector<std::uint8_t> toBytes(const QByteArray& b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData());
    return std::vector<std::uint8_t>(p, p + b.size());
}

// The first offset at which `a` and `b` differ (the shorter size when one
// is the start of the other).
inline std::size_t firstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The little-endian 32-bit word at `at` (0 where the bytes end early).
inline std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

inline void putWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + std::size_t(i)) = std::uint8_t(v >> (8 * i));
}

// A Mono picture with every byte defined, padding included (QImage::fill
// leaves the padding of 1-bit rows as allocated): the writer stores whole
// rows, so the bytes it writes from this are the same on every run.
inline QImage monoPicture(int width, int height, bool bit) {
    QImage mask(width, height, QImage::Format_Mono);
    std::memset(mask.bits(), bit ? 0xFF : 0x00, std::size_t(mask.sizeInBytes()));
    return mask;
}

inline void append(std::vector<std::uint8_t>& b, const std::vector<std::uint8_t>& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
}

}  // namespace loom::test
