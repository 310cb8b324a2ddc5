#include "render/render.h"

#include "core/mask_bits.h"
#include "core/parallel.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/render_internal.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

using namespace loom;

namespace {

bool bit(const QImage& m, int x, int y) { return maskBit(m.constScanLine(y), x); }

void setBit(QImage& m, int x, int y, bool v) { putMaskBit(m.scanLine(y), x, v); }

// A document of w x h whose base picture is an opaque gradient with the
// corner colour `corner` at (0, 0).
std::unique_ptr<TN3D> makeDoc(int w, int h, QRgb corner = qRgb(200, 190, 180)) {
    auto doc = std::make_unique<TN3D>();
    doc->setSize(w, h);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(doc->baseImage.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = qRgb((x * 7) & 255, (y * 5) & 255, (x + y) & 255);
    }
    doc->baseImage.setPixel(0, 0, corner);
    return doc;
}

TLayer& addLayer(TN3D& doc) {
    doc.layers.push_back(std::make_unique<TLayer>());
    TLayer& l = *doc.layers.back();
    l.setSize(doc.width, doc.height);
    return l;
}

QImage whiteImage(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(0xFFFFFFFFu);
    return img;
}

// A transparent layer picture with one opaque square.
std::unique_ptr<QImage> squarePicture(int w, int h, QRect square, QRgb colour) {
    auto img = std::make_unique<QImage>(w, h, QImage::Format_ARGB32);
    img->fill(0u);
    QPainter p(img.get());
    p.fillRect(square, QColor::fromRgba(colour));
    return img;
}

// White pixels of a shadow picture, as "x,y " text.
std::string whitePixels(const QImage& shadow) {
    std::string s;
    for (int y = 0; y < shadow.height(); ++y)
        for (int x = 0; x < shadow.width(); ++x)
            if (shadow.pixel(x, y) == 0xFFFFFFFFu) s += std::to_string(x) + "," + std::to_string(y) + " ";
    return s;
}

std::string shadowOf(int w, int h, QPoint casting, double ox, double oy, double scale, double zoom) {
    TLayer layer;
    layer.setSize(w, h);
    layer.shadowOffsetX = ox;
    layer.shadowOffsetY = oy;
    layer.shadowScale = scale;
    layer.shadowZoom = zoom;
    setBit(layer.shadowCasterMask, casting.x(), casting.y(), false);
    detail::ShadowSettings s;
    EXPECT_TRUE(detail::shadowSettingsUsable(layer, s));
    detail::buildShadowImage(layer.shadowImage, layer.shadowCasterMask, s);
    return whitePixels(layer.shadowImage);
}

}  // namespace

TEST(Render, WithoutVisibleLayersTheOutputIsTheStartPicture) {
    const QRect square(4, 3, 5, 6);
    const QRgb squareColour = qRgb(1, 2, 3);
    struct Case {
        const char* name;
        bool showBase;
        int layerPictures;  // 0 none, 1 on a hidden layer, 2 on a visible layer
    };
    const Case cases[] = {
        {"base shown", true, 0},
        {"base hidden gives white", false, 0},
        {"hidden layer's picture is left out", true, 1},
        {"composite over white", false, 2},
        {"composite over base", true, 2},
    };
    for (const Case& c : cases) {
        auto doc = makeDoc(23, 17);
        doc->showBaseImage = c.showBase;
        if (c.layerPictures) {
            TLayer& l = addLayer(*doc);
            l.layerImage = squarePicture(23, 17, square, squareColour);
            // Layer pictures take part only through the composite; make the
            // layer itself contribute nothing else.
            l.visible = c.layerPictures == 2;
        }
        const QImage base = doc->baseImage.copy();
        composeLayerImages(*doc);
        EXPECT_EQ(doc->layerComposite != nullptr, c.layerPictures == 2) << c.name;
        EXPECT_TRUE(render(*doc, true)) << c.name;

        QImage want = c.showBase ? base : whiteImage(23, 17);
        if (c.layerPictures == 2) {
            QPainter p(&want);
            p.fillRect(square, QColor::fromRgba(squareColour));
        }
        EXPECT_EQ(doc->outputImage, want) << c.name;
        // The work masks live only during the render.
        EXPECT_FALSE(doc->coverMask || doc->backgroundMask || doc->itemCoverMask || doc->itemVisitMask) << c.name;
    }
}

TEST(Render, LayerHoldingAnEmptyPictureStillStartsTheComposite) {
    // Over white, the composite differs from a base whose corner is not
    // white: the background test must run on the composite.
    auto doc = makeDoc(20, 10);
    doc->showBaseImage = false;
    TLayer& l = addLayer(*doc);
    l.layerImage = std::make_unique<QImage>();
    composeLayerImages(*doc);
    ASSERT_NE(doc->layerComposite, nullptr);
    EXPECT_EQ(*doc->layerComposite, whiteImage(20, 10));
    render(*doc);
    EXPECT_EQ(doc->outputImage, whiteImage(20, 10));

    l.visible = false;  // a hidden layer's picture takes no part
    composeLayerImages(*doc);
    EXPECT_EQ(doc->layerComposite, nullptr);
}

TEST(Render, ArgumentHasNoEffectAndWorkImageFollowsTheDocumentSize) {
    auto a = makeDoc(31, 9);
    auto b = makeDoc(31, 9);
    a->workImage = QImage(5, 5, QImage::Format_ARGB32);
    EXPECT_TRUE(render(*a, true));
    EXPECT_TRUE(render(*b, false));
    EXPECT_EQ(a->outputImage, b->outputImage);
    EXPECT_EQ(a->workImage.size(), QSize(31, 9));
}

TEST(Render, TranslucentBaseIsPaintedOverWhite) {
    auto doc = makeDoc(8, 8);
    doc->baseImage.fill(qRgba(255, 0, 0, 128));
    render(*doc);
    const QRgb p = doc->outputImage.pixel(3, 3);
    EXPECT_EQ(qAlpha(p), 255);
    EXPECT_EQ(qRed(p), 255);
    EXPECT_NEAR(qGreen(p), 127, 1);
    EXPECT_NEAR(qBlue(p), 127, 1);
}

TEST(Render, LayersThatWereNeverSizedTakeNoPart) {
    auto doc = makeDoc(20, 12);
    const QImage base = doc->baseImage.copy();
    // A layer whose record ended at its version: no size, no masks.
    doc->layers.push_back(std::make_unique<TLayer>());
    TLayer& unsized = *doc->layers.back();
    unsized.shadowOn = true;
    unsized.mappings.push_back(std::make_unique<Data3D3>());
    EXPECT_TRUE(render(*doc));
    EXPECT_EQ(doc->outputImage, base);
    EXPECT_TRUE(unsized.shadowCasterMask.isNull());
}

TEST(Render, DocumentWithoutSizeDrawsNothing) {
    TN3D doc;
    EXPECT_TRUE(render(doc));
    EXPECT_TRUE(doc.outputImage.isNull() || doc.outputImage.width() == 0);
}

TEST(BackgroundTest, OnlyExactCornerColourIsBackground) {
    QImage src(19, 3, QImage::Format_ARGB32);
    const QRgb ref = qRgb(10, 20, 30);
    src.fill(ref);
    src.setPixel(5, 0, qRgb(10, 20, 31));      // one step off in blue
    src.setPixel(17, 2, qRgb(11, 20, 30));     // one step off in red, past the last full byte
    src.setPixel(9, 1, qRgba(10, 20, 30, 0));  // alpha is not compared
    QImage mask = makeMask(19, 3, true);
    detail::backgroundTest(mask, src, ref);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 19; ++x)
            EXPECT_EQ(bit(mask, x, y), !((x == 5 && y == 0) || (x == 17 && y == 2))) << x << "," << y;

    // A uniform base leaves every bit 1: nothing counts as picture.
    QImage uniform = makeMask(19, 3, true);
    src.fill(ref);
    detail::backgroundTest(uniform, src, ref);
    EXPECT_EQ(uniform, makeMask(19, 3, true));
}

TEST(LayerShadow, OffsetsDirectionAndMagnification) {
    // Distance 3 along (1, 0): dx = 3, dy = 0.
    EXPECT_EQ(shadowOf(30, 30, {10, 10}, 1, 0, 3, 100), "13,10 ");
    // The stored default direction (cos 315, sin 315) at distance 10 truncates
    // to dx = 7, dy = -7: 7 right and 7 down.
    EXPECT_EQ(shadowOf(30, 30, {10, 10}, std::cos(315 * M_PI / 180), std::sin(315 * M_PI / 180), 10, 100), "17,17 ");
    // Zoom 200 doubles the casting pixel about the origin.
    EXPECT_EQ(shadowOf(30, 30, {10, 10}, 1, 0, 0, 200), "19,19 20,19 19,20 20,20 ");
    // Truncation toward zero: source positions in (-1, 0) read column 0, so a
    // caster at the left edge shifted by 1 shows twice.
    EXPECT_EQ(shadowOf(30, 30, {0, 4}, 1, 0, 1, 100), "0,4 1,4 ");
}

TEST(LayerShadow, StepStrengthAndBlurRadiusFromTheLayer) {
    struct Case {
        double zoom, strength;
        int blur;
        float step;
        double factor, radius;
    };
    const Case cases[] = {
        {100, 20, 4, 1.0f, 20 / -25500.0, 24},
        {250, 50, 3, float(100 / 250.0), 50 / -25500.0, 18},
        {30, 0, 0, float(100 / 30.0), 0, 0},    // the step is kept in single precision
        {100, 20, -2, 1.0f, 20 / -25500.0, 0},  // a negative blur does not blur
    };
    for (const Case& c : cases) {
        TLayer l;
        l.setSize(4, 4);
        l.shadowZoom = c.zoom;
        l.shadowStrength = c.strength;
        l.shadowBlur = c.blur;
        detail::ShadowSettings s;
        ASSERT_TRUE(detail::shadowSettingsUsable(l, s)) << c.zoom;
        EXPECT_EQ(s.step, c.step) << c.zoom;
        EXPECT_DOUBLE_EQ(s.factor, c.factor) << c.zoom;
        EXPECT_EQ(s.blurRadius, c.radius) << c.zoom;
    }
}

TEST(LayerShadow, SettingsWithoutMeaningCastNoShadow) {
    struct Case {
        const char* name;
        double zoom, scale, ox, strength;
        bool usable;
    };
    const Case cases[] = {
        {"defaults", 100, 10, 0.7, 20, true},
        {"zoom 0", 0, 10, 0.7, 20, false},
        {"zoom NaN", NAN, 10, 0.7, 20, false},
        {"tiny zoom overflows the single-precision step", 1e-300, 10, 0.7, 20, false},
        {"infinite distance", 100, INFINITY, 0.7, 20, false},
        {"NaN direction", 100, 10, NAN, 20, false},
        {"NaN strength", 100, 10, 0.7, NAN, false},
        {"huge but finite offset", 100, 1e300, 0.7, 20, true},
    };
    for (const Case& c : cases) {
        TLayer l;
        l.setSize(8, 8);
        l.shadowZoom = c.zoom;
        l.shadowScale = c.scale;
        l.shadowOffsetX = c.ox;
        l.shadowStrength = c.strength;
        detail::ShadowSettings s;
        EXPECT_EQ(detail::shadowSettingsUsable(l, s), c.usable) << c.name;
        if (c.usable) {
            setBit(l.shadowCasterMask, 3, 3, false);
            detail::buildShadowImage(l.shadowImage, l.shadowCasterMask, s);  // must stay in bounds
        }
    }
}

TEST(LayerShadow, DarkeningRuleAndZeroStrengthTouchesOnlyAlpha) {
    const int w = 12, h = 2;
    QImage out(w, h, QImage::Format_ARGB32);
    out.fill(qRgba(201, 100, 50, 100));
    QImage bg = makeMask(w, h, false);     // nothing is background
    setBit(bg, 1, 0, true);                // ... except (1, 0)
    QImage caster = makeMask(w, h, true);  // nothing casts
    setBit(caster, 2, 0, false);           // ... except (2, 0)
    QImage blurred(w, h, QImage::Format_ARGB32);
    blurred.fill(0xFFFFFFFFu);
    blurred.setPixel(3, 0, 0u);  // not reached by the blur
    blurred.setPixel(4, 0, qRgba(128, 0, 255, 255));

    QImage zero = out.copy();
    detail::darkenByShadow(zero, bg, caster, blurred, 0.0 / -25500);
    for (int x = 0; x < w; ++x) {
        const bool qualifies = x != 1 && x != 2 && x != 3;
        EXPECT_EQ(zero.pixel(x, 0), qualifies ? qRgba(201, 100, 50, 255) : qRgba(201, 100, 50, 100)) << x;
    }

    QImage half = out.copy();
    detail::darkenByShadow(half, bg, caster, blurred, 50.0 / -25500);
    EXPECT_EQ(half.pixel(0, 0), qRgba(100, 50, 25, 255));  // trunc(0.5 c)
    // b = 128 in red: trunc((1 - 128/510) * 201) = 150; b = 0 in green keeps it.
    EXPECT_EQ(half.pixel(4, 0), qRgba(150, 100, 25, 255));
    EXPECT_EQ(half.pixel(1, 0), out.pixel(1, 0));

    // Strengths beyond 100 percent limit the channels at 0 instead of wrapping.
    QImage over = out.copy();
    detail::darkenByShadow(over, bg, caster, blurred, 300.0 / -25500);
    EXPECT_EQ(over.pixel(0, 1), qRgba(0, 0, 0, 255));
}

TEST(LayerShadow, BlurIsTheLibraryExponentialBlur) {
    QImage shadow(41, 41, QImage::Format_ARGB32);
    shadow.fill(0xFF000000u);
    shadow.setPixel(20, 20, 0xFFFFFFFFu);
    const QImage blurred = detail::blurShadow(shadow, 6.0 * 2);
    ASSERT_EQ(blurred.format(), QImage::Format_ARGB32);
    EXPECT_NE(blurred.pixel(0, 0), 0u);         // even the fading edge is never the all-zero value
    EXPECT_GT(qRed(blurred.pixel(24, 20)), 0);  // the light spread
    EXPECT_LT(qRed(blurred.pixel(20, 20)), 255);
    EXPECT_EQ(shadow.pixel(20, 20), 0xFFFFFFFFu);  // the layer's picture is not changed

    // Nothing cast: red, green and blue stay exactly 0 everywhere (what lets
    // the render skip the blur for layers that cast nothing).
    for (double radius : {0.0, 6.0, 24.0, 60.0}) {
        shadow.fill(0xFF000000u);
        const QImage dark = detail::blurShadow(shadow, radius);
        for (int y = 0; y < dark.height(); ++y)
            for (int x = 0; x < dark.width(); ++x) ASSERT_EQ(dark.pixel(x, y) & 0xFFFFFFu, 0u) << radius;
    }
}

TEST(LayerShadow, OneThreadAndManyGiveTheSameBytes) {
    const int w = 401, h = 203;  // large enough for the row loops to split across threads
    std::mt19937 rng(9);
    QImage src(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src.setPixel(x, y, (rng() % 4) ? qRgb(9, 9, 9) : qRgb(rng() & 255, 3, 4));
    QImage caster = makeMask(w, h, true);
    for (int i = 0; i < 4000; ++i) setBit(caster, int(rng() % w), int(rng() % h), false);
    TLayer layer;
    layer.setSize(w, h);
    layer.shadowBlur = 2;
    detail::ShadowSettings s;
    ASSERT_TRUE(detail::shadowSettingsUsable(layer, s));

    auto run = [&](int threads) {
        setThreadCount(threads);
        QImage bg = makeMask(w, h, true);
        detail::backgroundTest(bg, src, qRgb(9, 9, 9));
        QImage shadow(w, h, QImage::Format_ARGB32);
        detail::buildShadowImage(shadow, caster, s);
        QImage out = src.copy();
        detail::darkenByShadow(out, bg, caster, detail::blurShadow(shadow, s.blurRadius), s.factor);
        return std::make_pair(bg, out);
    };
    const auto one = run(1);
    const auto many = run(7);
    setThreadCount(0);
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(one.second, many.second);
}

namespace {

// A region filled from its fill colour over a flat 2 x 2 mesh spanning `rect`
// (corner points at its edges).
Data3D3& addRectRegion(TN3D& doc, TLayer& layer, QRect rect, QColor fill = QColor(30, 60, 90)) {
    layer.mappings.push_back(std::make_unique<Data3D3>());
    Data3D3& r = *layer.mappings.back();
    r.setSize(doc.width, doc.height);
    r.fillColourMode = true;
    r.patternOn = true;
    r.fillColour = fill;
    r.hasMesh = true;
    EXPECT_TRUE(r.allocateMesh(2, 2, Limits{}));
    const double xs[2] = {double(rect.left()), double(rect.right())};
    const double ys[2] = {double(rect.top()), double(rect.bottom())};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            MeshNode& n = r.meshPoints[std::size_t(y * 2 + x)];
            n.x = xs[x];
            n.y = ys[y];
            n.keyFlag = 1;
        }
    return r;
}

std::unique_ptr<TN3D> uniformDoc(int w, int h, QRgb colour) {
    auto doc = std::make_unique<TN3D>();
    doc->setSize(w, h);
    doc->baseImage.fill(colour);
    return doc;
}

}  // namespace

TEST(RenderShadow, UniformCornerColourLeavesNothingToDarken) {
    auto doc = uniformDoc(60, 60, qRgb(180, 170, 160));
    TLayer& l = addLayer(*doc);
    l.shadowOn = true;
    l.shadowStrength = 100;
    addRectRegion(*doc, l, QRect(10, 10, 20, 20));
    render(*doc);
    for (QPoint p : {QPoint(45, 45), QPoint(35, 35), QPoint(5, 5), QPoint(59, 0)})
        EXPECT_EQ(doc->outputImage.pixel(p), qRgb(180, 170, 160)) << p.x() << "," << p.y();
    EXPECT_NE(doc->outputImage.pixel(20, 20), qRgb(180, 170, 160));  // the region itself was drawn
}

TEST(RenderShadow, ShadowDarkensPictureNearTheShiftedCoverOnly) {
    // Corner colour differs from the rest: every other pixel is picture.
    auto doc = uniformDoc(80, 80, qRgb(200, 200, 200));
    doc->baseImage.setPixel(0, 0, qRgb(1, 1, 1));
    TLayer& l = addLayer(*doc);
    l.shadowOn = true;
    l.shadowStrength = 50;
    l.shadowBlur = 0;  // default direction, distance 10: 7 right, 7 down
    addRectRegion(*doc, l, QRect(20, 20, 20, 20));
    render(*doc);
    const QImage& out = doc->outputImage;
    auto red = [&](int x, int y) { return qRed(out.pixel(x, y)); };
    EXPECT_LT(red(45, 45), 200);  // inside the shifted cover, outside the region
    EXPECT_LT(red(30, 45), 200);
    EXPECT_EQ(red(10, 10), 200);  // above-left: no shadow
    EXPECT_EQ(red(70, 70), 200);  // far below-right
    EXPECT_EQ(red(45, 22), 200);  // right of the region but above its shadow
    EXPECT_GE(red(45, 45), 100);  // at most 50 percent darker
}

TEST(RenderShadow, EarlierLayersReceiveLaterShadowsEvenOnPlainBackground) {
    auto doc = uniformDoc(80, 80, qRgb(200, 200, 200));
    TLayer& under = addLayer(*doc);
    addRectRegion(*doc, under, QRect(30, 30, 40, 40), QColor(250, 250, 250));
    TLayer& over = addLayer(*doc);
    over.shadowOn = true;
    over.shadowStrength = 60;
    over.shadowBlur = 0;
    addRectRegion(*doc, over, QRect(20, 20, 20, 20));

    auto doc2 = uniformDoc(80, 80, qRgb(200, 200, 200));
    TLayer& under2 = addLayer(*doc2);
    addRectRegion(*doc2, under2, QRect(30, 30, 40, 40), QColor(250, 250, 250));
    render(*doc);
    render(*doc2);  // the same without the shadow-casting layer

    // (45, 45): covered by the earlier layer, under the shadow: darkened.
    EXPECT_LT(qRed(doc->outputImage.pixel(45, 45)), qRed(doc2->outputImage.pixel(45, 45)));
    // (28, 45): plain background under the shadow: untouched.
    EXPECT_EQ(doc->outputImage.pixel(28, 45), qRgb(200, 200, 200));
}

TEST(RenderRegions, CasterMaskFollowsLayerMaskAndVisitRules) {
    struct Case {
        const char* name;
        bool limitsCover, layerMaskOn, fromVisit, patternOn;
        bool castsWhereMaskFree, castsWhereMaskBlocked;
    };
    const Case cases[] = {
        {"layer mask limits the caster", true, true, false, true, true, false},
        {"document flag off", false, true, false, true, true, true},
        {"layer ignores the mask", true, false, false, true, true, true},
        {"visit mask casts without the merge", true, true, true, true, true, true},
        {"unpatterned regions cast nothing", true, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        auto doc = makeDoc(50, 40);
        doc->layerMaskLimitsCover = c.limitsCover;
        // The layer mask blocks the left half.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 25; ++x) setBit(doc->layerMask, x, y, false);
        TLayer& l = addLayer(*doc);
        l.layerMaskOn = c.layerMaskOn;
        Data3D3& r = addRectRegion(*doc, l, QRect(10, 10, 30, 20));
        r.shadowFromVisitMask = c.fromVisit;
        r.patternOn = c.patternOn;
        render(*doc);
        EXPECT_FALSE(r.dirty) << c.name;
        EXPECT_TRUE(r.drawnThisPass) << c.name;
        EXPECT_EQ(r.coverTarget, nullptr) << c.name;  // no link to a released mask survives
        const QImage& m = l.shadowCasterMask;
        EXPECT_EQ(!bit(m, 35, 20), c.castsWhereMaskFree) << c.name;
        EXPECT_EQ(!bit(m, 15, 20), c.castsWhereMaskBlocked) << c.name;
        EXPECT_TRUE(bit(m, 45, 35)) << c.name;  // outside the region
    }
}

TEST(RenderRegions, LayerMaskLimitsWhatCountsAsCoveredForLaterShadows) {
    // All plain background, so only covered pixels can take a shadow. The
    // lower layer's region spans both halves; the layer mask blocks the left
    // half. The upper layer's shadow falls across the middle.
    struct Case {
        const char* name;
        bool limitsCover, underHonoursMask;
        bool leftShaded;
    };
    const Case cases[] = {
        {"excluded pixels do not count as covered", true, true, false},
        {"document flag off: the warp's cover counts", false, true, true},
        {"layer ignores the mask", true, false, true},
    };
    for (const Case& c : cases) {
        auto build = [&](bool shadowOn) {
            auto doc = uniformDoc(80, 60, qRgb(200, 200, 200));
            doc->layerMaskLimitsCover = c.limitsCover;
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 40; ++x) setBit(doc->layerMask, x, y, false);
            TLayer& under = addLayer(*doc);
            under.layerMaskOn = c.underHonoursMask;
            addRectRegion(*doc, under, QRect(10, 10, 60, 40), QColor(250, 250, 250));
            TLayer& over = addLayer(*doc);
            over.layerMaskOn = false;
            over.shadowOn = shadowOn;
            over.shadowStrength = 60;
            over.shadowBlur = 0;
            over.shadowOffsetX = 0;  // straight down by 10
            over.shadowOffsetY = -1;
            over.shadowScale = 10;
            addRectRegion(*doc, over, QRect(30, 18, 16, 10));
            render(*doc);
            return doc;
        };
        const auto with = build(true);
        const auto without = build(false);
        auto shaded = [&](int x, int y) {
            return qRed(with->outputImage.pixel(x, y)) < qRed(without->outputImage.pixel(x, y));
        };
        EXPECT_EQ(shaded(35, 33), c.leftShaded) << c.name;
        EXPECT_TRUE(shaded(43, 33)) << c.name;   // free under the mask: covered in every case
        EXPECT_FALSE(shaded(43, 45)) << c.name;  // below the shadow
    }
}

TEST(RenderRegions, RegionWithoutMeshComposesNothing) {
    auto doc = makeDoc(30, 30);
    const QImage base = doc->baseImage.copy();
    TLayer& l = addLayer(*doc);
    l.shadowOn = true;
    Data3D3& r = addRectRegion(*doc, l, QRect(5, 5, 10, 10));
    r.meshPoints.clear();
    r.xUnitCount = r.yUnitCount = 0;
    render(*doc);
    EXPECT_TRUE(r.dirty);
    EXPECT_TRUE(r.drawnThisPass);
    EXPECT_EQ(doc->outputImage, base);
}

TEST(RenderRegions, CleanRegionIsComposedFromItsBoxAgain) {
    auto doc = makeDoc(40, 40);
    TLayer& l = addLayer(*doc);
    l.shadowOn = true;
    Data3D3& r = addRectRegion(*doc, l, QRect(8, 8, 16, 16));
    render(*doc);
    const QImage first = doc->outputImage.copy();
    ASSERT_FALSE(r.dirty);
    // Moving the mesh without marking the region dirty changes nothing: the
    // cached box is composed.
    for (auto& n : r.meshPoints) n.x += 10;
    render(*doc);
    EXPECT_EQ(doc->outputImage, first);
}

TEST(Render, WholeRenderIsTheSameOnOneThreadAndMany) {
    auto build = [] {
        // Large enough for the row loops to split across threads.
        auto doc = makeDoc(400, 300);
        for (int i = 0; i < 3; ++i) {
            TLayer& l = addLayer(*doc);
            l.shadowOn = i != 1;
            l.shadowBlur = i + 1;
            addRectRegion(*doc, l, QRect(30 + 80 * i, 40 + 30 * i, 130, 100), QColor(40 * i, 100, 200 - 50 * i));
        }
        return doc;
    };
    auto a = build();
    auto b = build();
    setThreadCount(1);
    render(*a);
    setThreadCount(8);
    render(*b);
    setThreadCount(0);
    EXPECT_EQ(a->outputImage, b->outputImage);
}

TEST(LayerShadow, ShadowPictureMatchesThePlainFormulaOnOddSizes) {
    // Reference: every pixel by the per-pixel rule, with the truncation of
    // values in (-1, 0) onto 0.
    auto reference = [](const QImage& caster, int w, int h, float step, int dx, int dy) {
        QImage img(w, h, QImage::Format_ARGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int sy = int(std::trunc(double(float(y) * step + float(dy)) + 0.5));
                const int sx = int(std::trunc(double(float(x) * step - float(dx)) + 0.5));
                const bool white =
                    sy >= 0 && sy < caster.height() && sx >= 0 && sx < caster.width() && !bit(caster, sx, sy);
                img.setPixel(x, y, white ? 0xFFFFFFFFu : 0xFF000000u);
            }
        return img;
    };
    std::mt19937 rng(4);
    const int w = 37, h = 23;
    QImage caster = makeMask(w, h, true);
    for (int i = 0; i < 300; ++i) setBit(caster, int(rng() % w), int(rng() % h), false);
    for (double zoom : {100.0, 150.0, 50.0, 333.0})
        for (int dx : {0, 1, 3, 8, 9, -1, -5, 36, 40, -40})
            for (int dy : {0, -7, 4}) {
                TLayer l;
                l.setSize(w, h);
                l.shadowZoom = zoom;
                l.shadowOffsetX = dx;
                l.shadowOffsetY = dy;
                l.shadowScale = 1;
                detail::ShadowSettings s;
                ASSERT_TRUE(detail::shadowSettingsUsable(l, s));
                QImage shadow(w, h, QImage::Format_ARGB32);
                detail::buildShadowImage(shadow, caster, s);
                EXPECT_EQ(shadow, reference(caster, w, h, s.step, dx, dy)) << zoom << " " << dx << " " << dy;
            }
}

TEST(RenderShadow, LayerThatCastsNothingLeavesAnOpaquePictureAlone) {
    // An unpatterned region relights the picture but casts no shadow.
    auto build = [](bool shadowOn) {
        auto doc = makeDoc(90, 70);
        TLayer& l = addLayer(*doc);
        l.shadowOn = shadowOn;
        Data3D3& r = addRectRegion(*doc, l, QRect(20, 20, 30, 30));
        r.fillColourMode = false;
        return doc;
    };
    auto with = build(true);
    auto without = build(false);
    render(*with);
    render(*without);
    EXPECT_EQ(with->outputImage, without->outputImage);
    EXPECT_EQ(with->layers[0]->shadowImage.pixel(45, 45), 0xFF000000u);
}

// A floor whose mesh reaches far past the picture on both sides draws the
// part inside it; regions whose every cell has a damaged corner, or whose
// cells pile up over the picture, draw nothing and are named in the report.
TEST(RenderRegions, WideMeshesDrawAndVanishedRegionsAreReported) {
    auto doc = makeDoc(140, 80);
    TLayer& l = addLayer(*doc);
    Data3D3& floor = addRectRegion(*doc, l, QRect(0, 40, 10, 30));
    floor.meshPoints[0].x = floor.meshPoints[2].x = -180;  // reaches x = -180 .. 320 in a 140-wide picture
    floor.meshPoints[1].x = floor.meshPoints[3].x = 320;
    Data3D3& damaged = addRectRegion(*doc, l, QRect(5, 5, 20, 20));
    damaged.meshPoints[3].x = std::nan("");
    Data3D3& hostile = addRectRegion(*doc, l, QRect(5, 5, 20, 20));
    ASSERT_TRUE(hostile.allocateMesh(60, 60, Limits{}));
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            hostile.node(x, y)->x = x % 2 ? -30 : 170, hostile.node(x, y)->y = y % 2 ? -20 : 100;
    for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
        for (auto& r : l.mappings) r->dirty = true;
        RenderReport report;
        ASSERT_TRUE(render(*doc, RenderOptions{quality}, &report));
        EXPECT_EQ(floor.boxX, 0);
        EXPECT_EQ(floor.boxWidth, 140);
        EXPECT_EQ(floor.boxHeight, 30);
        EXPECT_EQ(doc->outputImage.pixel(70, 55), QColor(30, 60, 90).rgb());
        EXPECT_EQ(damaged.boxWidth, 0);
        EXPECT_EQ(hostile.boxWidth, 0);
        EXPECT_EQ(report.vanished, (QStringList{"layer 0 region 1: 1 cells with unusable corners",
                                                "layer 0 region 2: cells cover the picture too often"}));
    }
    EXPECT_EQ(parseRenderQuality("fine"), RenderQuality::Fine);
    EXPECT_EQ(parseRenderQuality("exact"), RenderQuality::Exact);
    EXPECT_FALSE(parseRenderQuality("Fine").has_value());
    EXPECT_FALSE(parseRenderQuality("").has_value());
}
