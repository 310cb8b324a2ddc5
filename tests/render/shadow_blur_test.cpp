// The shadow's exponential blur against the image library's own
// (qt_blurImage), which it replaces because the library's writes through
// scratch pictures it never checks: the same bytes over sizes, radii and
// pictures, odd sizes and the half-size path included.
#include "render/render_internal.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <random>

// Exported by QtWidgets from its private headers.
Q_DECL_IMPORT void qt_blurImage(QPainter* p, QImage& blurImage, qreal radius, bool quality, bool alphaOnly,
                                int transposed = 0);

namespace loom {
namespace {

// What the shadow pass made before: the library's blur of a premultiplied
// view of the opaque shadow, painted into a fresh ARGB32 picture.
QImage libraryBlur(const QImage& shadow, double radius) {
    QImage blurred(shadow.size(), QImage::Format_ARGB32);
    blurred.fill(0);
    QImage copy = shadow.format() == QImage::Format_ARGB32
                      ? QImage(shadow.constBits(), shadow.width(), shadow.height(), shadow.bytesPerLine(),
                               QImage::Format_ARGB32_Premultiplied)
                      : shadow;
    QPainter p(&blurred);
    qt_blurImage(&p, copy, radius, true, false, 0);
    p.end();
    return blurred;
}

enum class Content { Shadow, Colours };

QImage picture(int w, int h, Content content, unsigned seed) {
    std::mt19937 rng(seed);
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            if (content == Content::Shadow) {
                // Blobs of white on black, as a caster mask casts them.
                const bool lit = ((x / 7 + y / 5) % 3 == 0) != (rng() % 11 == 0);
                row[x] = lit ? 0xFFFFFFFFu : 0xFF000000u;
            } else {
                row[x] = 0xFF000000u | (rng() & 0x00FFFFFFu);
            }
        }
    }
    return img;
}

TEST(ShadowBlur, GivesTheImageLibrarysBytes) {
    const QSize sizes[] = {{1, 1}, {2, 2}, {1, 9}, {9, 1}, {3, 5}, {17, 9}, {64, 48}, {101, 77}, {240, 130}};
    const double radii[] = {0, 0.3, 1, 2.5, 3.99, 4, 6, 12, 24, 48, 150};
    unsigned seed = 1;
    for (const QSize size : sizes)
        for (const Content content : {Content::Shadow, Content::Colours})
            for (const double radius : radii) {
                const QImage shadow = picture(size.width(), size.height(), content, seed++);
                const QImage expected = libraryBlur(shadow, radius);
                const QImage got = detail::blurShadow(shadow, radius);
                ASSERT_FALSE(got.isNull());
                EXPECT_EQ(got.format(), expected.format());
                EXPECT_TRUE(got == expected) << size.width() << "x" << size.height() << " radius " << radius
                                             << (content == Content::Shadow ? " shadow" : " colours");
            }
}

}  // namespace
}  // namespace loom
