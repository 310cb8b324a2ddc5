#pragma once
// Baseline JPEG of a 32-bit picture, made on the threads of the pool, with
// the very bytes libjpeg writes for the same picture at its defaults (the
// integer "slow" DCT, the standard quantisation and Huffman tables scaled as
// jpeg_set_quality does with baseline limits, one interleaved scan, no
// restart markers). Qt's JPEG writer and our 4:4:4 path are both libjpeg at
// those defaults, so this gives their bytes too, several times faster.
//
// The picture is cut into strips of whole MCU rows by its size alone: the
// coefficients and Huffman codes of every strip are made side by side, then
// the strips' bit strings are joined at bit precision and byte-stuffed, so
// the bytes never depend on the thread count.
#include <QByteArray>
#include <QImage>

#include <cstdint>

namespace loom {

struct JpegLayout {
    int quality = 75;              // as jpeg_set_quality takes it; values beyond 1..100 are clamped the same way
    bool chroma444 = false;        // full-resolution chroma; else 2 x 2 subsampled (4:2:0)
    std::uint8_t densityUnit = 1;  // JFIF: 0 aspect ratio only, 1 dots per inch, 2 dots per centimetre
    std::uint16_t densityX = 1;
    std::uint16_t densityY = 1;
};

// True for the formats whose stored red, green and blue bytes are encoded
// as they are (alpha ignored, nothing unpremultiplied): RGB32, ARGB32 and
// ARGB32_Premultiplied.
bool jpegWriterTakes(QImage::Format format);

// Encodes `image` (a format jpegWriterTakes accepts) into `out`. False, with
// `out` empty, when the format is another one or a coefficient lies outside
// what baseline Huffman coding can hold (libjpeg stops with an error there);
// the caller then keeps to libjpeg itself. May throw std::bad_alloc.
bool encodeBaselineJpeg(const QImage& image, const JpegLayout& layout, QByteArray& out);

}  // namespace loom
