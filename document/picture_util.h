#pragma once
// Small picture makers shared by the document readers.
#include <QImage>

namespace loom {

// A 1-bit picture (black 0, white 1), every bit set to `bit`; null when the
// size is empty or cannot be allocated.
QImage makeMask(int width, int height, bool bit);
// A 32-bit ARGB picture filled with `fill`; null when empty or unallocatable.
QImage makeArgb(int width, int height, QRgb fill);

}  // namespace loom
