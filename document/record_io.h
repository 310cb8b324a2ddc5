#pragma once
// Field readers shared by the layer, mapping and document records.
#include "core/byte_cursor.h"
#include "document/read_context.h"
#include "document/stream.h"

#include <QImage>
#include <QPoint>

#include <cstdint>

namespace loom {

// A point record (x then y) read as one 8-byte record.
inline bool readPoint(ByteCursor& in, std::int32_t& x, std::int32_t& y) {
    std::uint8_t raw[8];
    if (!in.read(raw, sizeof raw)) return false;
    ByteCursor c(raw, sizeof raw);
    c.i32(x);
    c.i32(y);
    return true;
}

inline bool readPoint(ByteCursor& in, QPoint& p) {
    std::int32_t x, y;
    if (!readPoint(in, x, y)) return false;
    p = QPoint(x, y);
    return true;
}

// Windows colour value up to `newRecords` - 1, colour record from there.
inline bool readColour(ByteCursor& in, QColor& dst, bool colourRecord) {
    return colourRecord ? readColourRecord(in, dst) : readWinColour(in, dst);
}

// A toolkit pixel block picture of width x height x bits, converted to a
// QImage. `out` is replaced only when the conversion gives a picture; the
// outcome of the block read itself is not checked (a failed block keeps the
// bitmap as it was created). False when the size is refused.
bool readToolkitPicture(ByteCursor& in, ReadContext& ctx, int width, int height, int bits, int packing,
                        const std::uint8_t* palette1024, QImage& out);

// A compressed image block charged against the budget. False when the kept
// picture would exceed it. With a deferring context the block is queued and
// `out` becomes null until the loader expands it, so `out` must be where the
// picture finally lives. `needed` false: the picture is charged, passed over
// and left null (deferring contexts only; the others read it anyway).
bool readChargedImageBlock(ByteCursor& in, ReadContext& ctx, QImage& out, bool needed = true);

}  // namespace loom
