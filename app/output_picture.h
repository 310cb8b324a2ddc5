#pragma once
// The last step of a request: the rendered picture scaled to the output size
// and encoded as JPEG (or PNG when a channel asks for the picture back).
// The defaults give exactly the bytes the server has always written: Qt's
// nearest-pixel scaling and Qt's JPEG writer at its default quality with
// 4:2:0 chroma.
#include "app/jpeg_writer.h"

#include <QByteArray>
#include <QImage>
#include <QString>

namespace loom {

struct EncodeSettings {
    QByteArray format = "JPG";  // "JPG" or "PNG"
    int quality = -1;           // JPEG quality 0..100; -1: the library's default (75)
    bool chroma444 = false;     // JPEG with full-resolution chroma instead of 4:2:0
};

// `source` scaled to exactly width x height, aspect ratio ignored. Fast:
// nearest pixel (Qt's fast transformation). Smooth: every output pixel is the
// area-weighted mean of the source pixels it covers, channel by channel,
// rounded to nearest; exact integer weights, so the same bytes at any thread
// count. A null picture when memory runs out or a size is below 1.
QImage scaledPicture(const QImage& source, int width, int height, bool smooth);

// Area-averaging resize of a 32-bit picture (ARGB32 or RGB32 layout; other
// formats are converted first). Exposed for tests.
QImage areaAveraged(const QImage& source, int width, int height);

// Encodes `image`; false, with a reason, when the format is unknown or the
// encoder fails. JPEG is made by our own parallel writer (app/jpeg_writer.h)
// whenever it gives the very bytes of encodePictureWithLibraries, else by
// that.
bool encodePicture(const QImage& image, const EncodeSettings& settings, QByteArray& out, QString* reason = nullptr);

// The layout our JPEG writer is given for `image` under `settings` (JPEG
// assumed): the quality, chroma and JFIF resolution the libraries would
// write. False when the picture is left to the libraries, as our writer
// could not be shown to give their bytes for it.
bool ownJpegLayout(const QImage& image, const EncodeSettings& settings, JpegLayout& layout);

// The same through the libraries alone, on one thread: JPEG with 4:2:0
// through Qt's writer, JPEG 4:4:4 through libjpeg directly (Qt's writer has
// no subsampling choice), PNG through Qt's writer. Exposed for tests.
bool encodePictureWithLibraries(const QImage& image, const EncodeSettings& settings, QByteArray& out,
                                QString* reason = nullptr);

}  // namespace loom
