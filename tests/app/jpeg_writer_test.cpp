// Our parallel JPEG writer against the libraries it stands in for: every
// picture, size, quality and chroma layout must give exactly the bytes of
// Qt's writer (4:2:0) or of libjpeg at 4:4:4, at any thread count.
#include "app/jpeg_writer.h"
#include "app/output_picture.h"
#include "core/parallel.h"

#include <QColorSpace>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loom {
namespace {

enum class Kind { Noise, Gradient, Flat, Extremes };

const char* kindName(Kind k) {
    switch (k) {
    case Kind::Noise: return "noise";
    case Kind::Gradient: return "gradient";
    case Kind::Flat: return "flat";
    case Kind::Extremes: return "extremes";
    }
    return "?";
}

// Deterministic pictures: uniform noise (every coefficient busy, long
// codes, many 0xFF bytes to stuff), a smooth photo-like blend with a little
// grain, one flat colour, and random pixels of only 0 and 255 per channel
// (the largest coefficients). Alpha is random so that it must be ignored.
QImage picture(Kind kind, int w, int h, QImage::Format format = QImage::Format_ARGB32, std::uint32_t seed = 1) {
    QImage img(w, h, QImage::Format_ARGB32);
    std::uint32_t s = seed * 2654435761u + std::uint32_t(w * 31 + h);
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int a = int(next() & 255);
            switch (kind) {
            case Kind::Noise: row[x] = qRgba(int(next() & 255), int(next() & 255), int(next() & 255), a); break;
            case Kind::Gradient: {
                const int grain = int(next() % 7) - 3;
                const int r = std::clamp(x * 255 / std::max(1, w - 1) + grain, 0, 255);
                const int g = std::clamp(y * 255 / std::max(1, h - 1) - grain, 0, 255);
                const int b = std::clamp((x + y) * 127 / std::max(1, w + h - 2) + 64, 0, 255);
                row[x] = qRgba(r, g, b, a);
                break;
            }
            case Kind::Flat: row[x] = qRgba(201, 37, 118, a); break;
            case Kind::Extremes: {
                const std::uint32_t bits = next();
                row[x] = qRgba(bits & 1 ? 255 : 0, bits & 2 ? 255 : 0, bits & 4 ? 255 : 0, a);
                break;
            }
            }
        }
    }
    if (format == QImage::Format_ARGB32) return img;
    if (format == QImage::Format_RGB32) {
        // RGB32 as a renderer leaves it: alpha bytes need not be 0xFF.
        QImage rgb(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y) std::memcpy(rgb.scanLine(y), img.constScanLine(y), std::size_t(w) * 4);
        return rgb;
    }
    return img.convertToFormat(format);
}

std::string describe(Kind kind, int w, int h, int quality, bool full, int threads) {
    return std::string(kindName(kind)) + " " + std::to_string(w) + "x" + std::to_string(h) + " q" +
           std::to_string(quality) + (full ? " 4:4:4" : " 4:2:0") + " threads " + std::to_string(threads);
}

enum class Path { Own, Libraries };

// Encodes with the libraries, then with encodePicture at every thread count,
// and expects the same bytes; the first differing byte is reported. `path`
// says whether our writer must be the one that takes the picture: then its
// own output is compared as well, so that a silent fall-back cannot pass.
void expectSameBytes(const QImage& img, const EncodeSettings& settings, const std::vector<int>& threads,
                     const std::string& what, Path path = Path::Own) {
    QByteArray expected;
    ASSERT_TRUE(encodePictureWithLibraries(img, settings, expected)) << what;
    JpegLayout layout;
    const bool own = settings.format.toUpper() != "PNG" && ownJpegLayout(img, settings, layout);
    EXPECT_EQ(own, path == Path::Own) << what;
    auto compare = [&](const QByteArray& got, int n, const char* how) {
        if (got == expected) return;
        int at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        ADD_FAILURE() << what << " threads " << n << " " << how << ": " << got.size() << " bytes against "
                      << expected.size() << ", first difference at " << at;
    };
    for (int n : threads) {
        ScopedThreadCount scoped(n);
        QByteArray got;
        QString why;
        ASSERT_TRUE(encodePicture(img, settings, got, &why)) << what << ": " << why.toStdString();
        compare(got, n, "encodePicture");
        if (!own) continue;
        QByteArray direct;
        ASSERT_TRUE(encodeBaselineJpeg(img, layout, direct)) << what;
        compare(direct, n, "own writer");
    }
}

const std::vector<int> kThreads = {1, 2, 7, 0};
const std::vector<int> kQualities = {-1, 0, 1, 2, 10, 50, 75, 90, 95, 100};

TEST(JpegWriter, SmallPicturesMatchTheLibrariesAtEveryQualityAndThreadCount) {
    // Sizes around the 8 and 16 pixel MCU edges (padding right and down,
    // dummy blocks of 4:2:0), single rows and columns, and tall pictures cut
    // into several strips whose DC values run on across the joins.
    const std::vector<std::pair<int, int>> sizes = {{1, 1},   {1, 37},   {45, 1},   {7, 9},    {15, 17},
                                                    {16, 16}, {17, 31},  {33, 65},  {8, 8},    {9, 16},
                                                    {2, 3},   {1, 5000}, {5000, 1}, {23, 4111}};
    for (Kind kind : {Kind::Noise, Kind::Gradient, Kind::Flat, Kind::Extremes})
        for (auto [w, h] : sizes) {
            const QImage img = picture(kind, w, h);
            for (int quality : kQualities)
                for (bool full : {false, true}) {
                    EncodeSettings settings;
                    settings.quality = quality;
                    settings.chroma444 = full;
                    expectSameBytes(img, settings, kThreads, describe(kind, w, h, quality, full, -1));
                }
        }
}

TEST(JpegWriter, LargePicturesMatchTheLibraries) {
    for (Kind kind : {Kind::Noise, Kind::Gradient, Kind::Flat, Kind::Extremes}) {
        const QImage img = picture(kind, 1600, 1200);
        for (int quality : kQualities)
            for (bool full : {false, true}) {
                EncodeSettings settings;
                settings.quality = quality;
                settings.chroma444 = full;
                expectSameBytes(img, settings, kThreads, describe(kind, 1600, 1200, quality, full, -1));
            }
    }
}

TEST(JpegWriter, AFullSizeRenderMatchesTheLibraries) {
    // The size of a full render, at the default quality.
    const QImage big = picture(Kind::Gradient, 4000, 3000);
    for (bool full : {false, true}) {
        EncodeSettings settings;
        settings.chroma444 = full;
        expectSameBytes(big, settings, {1, 0}, describe(Kind::Gradient, 4000, 3000, -1, full, -1));
    }
}

TEST(JpegWriter, EveryFormatGivesTheLibrariesBytes) {
    // Taken formats are encoded from their stored bytes (premultiplied ones
    // by Qt's writer as stored, by the 4:4:4 path after unpremultiplying, so
    // there the libraries keep it); the others are left to the libraries.
    for (QImage::Format format :
         {QImage::Format_ARGB32, QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
          QImage::Format_RGB16, QImage::Format_Grayscale8, QImage::Format_RGBA8888, QImage::Format_Indexed8})
        for (bool full : {false, true}) {
            const QImage img = format == QImage::Format_Indexed8
                                   ? picture(Kind::Gradient, 37, 29).convertToFormat(format, Qt::ThresholdDither)
                                   : picture(Kind::Gradient, 37, 29, format);
            EncodeSettings settings;
            settings.chroma444 = full;
            const bool own = format == QImage::Format_ARGB32 || format == QImage::Format_RGB32 ||
                             (format == QImage::Format_ARGB32_Premultiplied && !full);
            expectSameBytes(img, settings, {1, 0}, "format " + std::to_string(int(format)) + (full ? " 4:4:4" : ""),
                            own ? Path::Own : Path::Libraries);
        }
}

TEST(JpegWriter, ResolutionTextAndColourSpaceAreWrittenAsBefore) {
    // Qt records dots per inch or per centimetre as it sees fit; the 4:4:4
    // path always dots per inch, wrapping at 16 bits.
    for (int dpm : {-3780, 0, 1, 3, 19, 20, 100, 2835, 3780, 3800, 3937, 11811, 2580001, 3000000}) {
        QImage img = picture(Kind::Noise, 19, 11);
        img.setDotsPerMeterX(dpm);
        img.setDotsPerMeterY(dpm / 2 + 1);
        for (bool full : {false, true}) {
            EncodeSettings settings;
            settings.chroma444 = full;
            expectSameBytes(img, settings, {1, 0}, "dots per metre " + std::to_string(dpm));
        }
    }
    QImage text = picture(Kind::Noise, 19, 11);
    text.setText("Description", "a woven cushion");
    QImage colour = picture(Kind::Noise, 19, 11);
    colour.setColorSpace(QColorSpace(QColorSpace::SRgb));
    for (const QImage& img : {text, colour})
        for (bool full : {false, true}) {
            EncodeSettings settings;
            settings.chroma444 = full;
            // Qt writes them as segments of their own; the 4:4:4 path leaves them out.
            expectSameBytes(img, settings, {1, 0}, "text or colour space", full ? Path::Own : Path::Libraries);
        }
}

TEST(JpegWriter, QualitiesBeyondTheRangeGiveTheLibrariesBytes) {
    const QImage img = picture(Kind::Gradient, 21, 18);
    for (int quality : {-100, -2, 101, 1000})
        for (bool full : {false, true}) {
            EncodeSettings settings;
            settings.quality = quality;
            settings.chroma444 = full;
            // Qt warns and keeps its own reading; the 4:4:4 path clamps.
            expectSameBytes(img, settings, {1, 0}, "quality " + std::to_string(quality),
                            full ? Path::Own : Path::Libraries);
        }
}

TEST(JpegWriter, RefusesWhatItCannotWrite) {
    QByteArray out;
    EXPECT_FALSE(encodeBaselineJpeg(QImage(), JpegLayout{}, out));
    EXPECT_FALSE(encodeBaselineJpeg(picture(Kind::Flat, 4, 4, QImage::Format_RGB888), JpegLayout{}, out));
    EXPECT_TRUE(out.isEmpty());
    // Beyond libjpeg's largest dimension the libraries report the failure.
    const QImage wide(65501, 1, QImage::Format_RGB32);
    ASSERT_FALSE(wide.isNull());
    EXPECT_FALSE(encodeBaselineJpeg(wide, JpegLayout{}, out));
    EXPECT_FALSE(jpegWriterTakes(QImage::Format_RGB888));
    EXPECT_TRUE(jpegWriterTakes(QImage::Format_ARGB32_Premultiplied));
}

TEST(JpegWriter, ASaveIsNotCutShortByTheRequestsToken) {
    // The libraries never looked at the token; a request past its deadline
    // still gets its picture from the save it has started.
    const QImage img = picture(Kind::Noise, 640, 480);
    QByteArray expected;
    ASSERT_TRUE(encodePictureWithLibraries(img, EncodeSettings{}, expected));
    CancelToken token;
    token.cancel();
    ScopedCancelToken scope(&token);
    ScopedThreadCount threads(0);
    QByteArray got;
    ASSERT_TRUE(encodePicture(img, EncodeSettings{}, got));
    EXPECT_EQ(got, expected);
}

TEST(JpegWriter, PngIsLeftToQt) {
    const QImage img = picture(Kind::Noise, 13, 7);
    EncodeSettings settings;
    settings.format = "PNG";
    expectSameBytes(img, settings, {1, 0}, "PNG", Path::Libraries);
}

}  // namespace
}  // namespace loom
