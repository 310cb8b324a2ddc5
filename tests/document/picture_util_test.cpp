#include "document/picture_util.h"

#include "core/parallel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace loom {
namespace {

// What a picture is besides its pixels.
void expectSameShape(const QImage& a, const QImage& b, const char* what) {
    EXPECT_EQ(a.format(), b.format()) << what;
    EXPECT_EQ(a.size(), b.size()) << what;
    EXPECT_EQ(a.bytesPerLine(), b.bytesPerLine()) << what;
    EXPECT_EQ(a.sizeInBytes(), b.sizeInBytes()) << what;
    EXPECT_EQ(a.colorTable(), b.colorTable()) << what;
    EXPECT_EQ(a.dotsPerMeterX(), b.dotsPerMeterX()) << what;
    EXPECT_EQ(a.dotsPerMeterY(), b.dotsPerMeterY()) << what;
    EXPECT_EQ(a.devicePixelRatio(), b.devicePixelRatio()) << what;
    EXPECT_EQ(a.offset(), b.offset()) << what;
}

bool allZero(const QImage& p) {
    const uchar* bits = p.constBits();
    for (qsizetype i = 0; i < p.sizeInBytes(); ++i)
        if (bits[i]) return false;
    return true;
}

TEST(NewPicture, IsShapedLikeQtsOwnAndZeroFilled) {
    const struct {
        int w, h;
        QImage::Format format;
    } cases[] = {
        {7, 3, QImage::Format_ARGB32},        {1500, 700, QImage::Format_ARGB32},
        {1500, 700, QImage::Format_RGB32},    {1501, 701, QImage::Format_ARGB32_Premultiplied},
        {33, 9, QImage::Format_Mono},         {4001, 3001, QImage::Format_Mono},
        {4001, 3001, QImage::Format_MonoLSB}, {2001, 999, QImage::Format_RGB888},
        {2001, 999, QImage::Format_Indexed8}, {3000, 1000, QImage::Format_Grayscale8},
    };
    for (const auto& c : cases) {
        const QImage ours = newPicture(c.w, c.h, c.format);
        const QImage qts(c.w, c.h, c.format);
        ASSERT_FALSE(ours.isNull()) << c.w << "x" << c.h;
        expectSameShape(ours, qts, "new");
        EXPECT_TRUE(allZero(ours)) << c.w << "x" << c.h << " format " << c.format;
    }
    EXPECT_TRUE(newPicture(0, 10, QImage::Format_ARGB32).isNull());
    EXPECT_TRUE(newPicture(10, -1, QImage::Format_ARGB32).isNull());
    EXPECT_TRUE(newPicture(10, 10, QImage::Format_Invalid).isNull());
}

TEST(NewPicture, OutlivesItsCopiesAndDetachesLikeAnyPicture) {
    QImage a = newPicture(1024, 1024, QImage::Format_ARGB32);
    a.fill(0xFF112233u);
    QImage shared = a;  // shares the pixels
    a = QImage();       // the block stays while a copy holds it
    EXPECT_EQ(shared.pixel(1023, 1023), 0xFF112233u);
    QImage second = shared;
    second.setPixel(0, 0, 0xFF000000u);  // writes into a private copy
    EXPECT_EQ(shared.pixel(0, 0), 0xFF112233u);
    EXPECT_EQ(second.pixel(0, 0), 0xFF000000u);
}

TEST(CopyPicture, MatchesQtsCopyAtEveryThreadCount) {
    QImage source(1300, 900, QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(source.scanLine(y));
        for (int x = 0; x < source.width(); ++x) row[x] = qRgba(x * 7, y * 3, x ^ y, (x + y) & 0xFF);
    }
    source.setDotsPerMeterX(1234);
    source.setDotsPerMeterY(4321);
    source.setOffset(QPoint(5, -6));
    source.setText("Loom", "weave");
    QImage mono(3000, 700, QImage::Format_Mono);
    mono.setColorTable({qRgb(10, 20, 30), qRgb(200, 210, 220)});
    for (int y = 0; y < mono.height(); ++y) std::memset(mono.scanLine(y), y & 0xFF, size_t(mono.bytesPerLine()));
    for (int threads : {1, 2, 7, 0}) {
        ScopedThreadCount scope(threads);
        for (const QImage* p : {&source, &mono}) {
            const QImage ours = copyPicture(*p);
            const QImage qts = p->copy();
            expectSameShape(ours, qts, "copy");
            EXPECT_EQ(ours.text("Loom"), qts.text("Loom"));
            EXPECT_EQ(std::memcmp(ours.constBits(), qts.constBits(), size_t(qts.sizeInBytes())), 0) << threads;
            EXPECT_NE(ours.constBits(), p->constBits());  // a deep copy
        }
    }
    EXPECT_TRUE(copyPicture(QImage()).isNull());
}

TEST(FillPicture, GivesQtsFillBytes) {
    for (QImage::Format format : {QImage::Format_ARGB32, QImage::Format_RGB32, QImage::Format_Mono}) {
        for (int w : {3, 1777}) {
            QImage ours(w, 1200, format), qts(w, 1200, format);
            std::memset(ours.bits(), 0x5A, size_t(ours.sizeInBytes()));
            std::memset(qts.bits(), 0x5A, size_t(qts.sizeInBytes()));
            for (QRgb pixel : {0xFFFFFFFFu, 0x80123456u, 0u, 1u}) {
                fillPicture(ours, pixel);
                qts.fill(pixel);
                EXPECT_EQ(std::memcmp(ours.constBits(), qts.constBits(), size_t(qts.sizeInBytes())), 0)
                    << format << " " << w << " " << pixel;
            }
        }
    }
    QImage none;
    fillPicture(none, 0u);  // nothing to fill
}

}  // namespace
}  // namespace loom
