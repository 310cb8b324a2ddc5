#pragma once
// Small picture makers shared by the document readers.
#include <QImage>

namespace loom {

// The one mask maker: a new W x H 1-bit picture (Format_Mono, colour table
// black 0 / white 1) with every bit set to `bit`, row padding included, so
// that a mask holds the same bytes on every run. Null when the size is not
// positive or the memory cannot be had; callers check isNull(). The bits of a
// row are read and written with core/mask_bits.h.
QImage makeMask(int width, int height, bool bit = true);
// Sets every bit of 1-bit picture `m` to `bit`, row padding included (the
// image library's own fill leaves the padding bytes as allocated). Anything
// else is left unchanged. Throws std::bad_alloc when `m` shares its pixels
// and the private copy cannot be had.
void fillMask(QImage& m, bool bit);
// A 32-bit ARGB picture filled with `fill`; null when empty or unallocatable.
QImage makeArgb(int width, int height, QRgb fill);

// A new width x height picture like QImage(width, height, format) gives
// (the same rows, colour table, resolution), except that a large one lives
// in memory from core/page_memory.h, faulted in on all threads before the
// first write. Every byte is zero, where Qt leaves the pixels as allocated.
// Null when the size is not positive or the memory cannot be had.
QImage newPicture(int width, int height, QImage::Format format);

// A deep copy of `picture` as QImage::copy() makes it (pixels, colour table,
// resolution, offset, text), in a picture from newPicture with the rows
// copied side by side. Null when the memory cannot be had.
QImage copyPicture(const QImage& picture);

// Sets every pixel of `picture` to `pixel` as QImage::fill(uint) does, the
// rows of a large ARGB32 picture side by side.
void fillPicture(QImage& picture, QRgb pixel);

}  // namespace loom
