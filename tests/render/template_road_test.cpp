// Whole templates through the request road: written by the template writer,
// loaded by the reader, layer composite built, rendered.
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "render/render.h"
#include "tools/dzt/writer.h"

#include <QPainter>
#include <gtest/gtest.h>

using namespace loom;

namespace {

constexpr int kW = 64, kH = 48;

QImage basePicture() {
    QImage img(kW, kH, QImage::Format_ARGB32);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) img.setPixel(x, y, qRgb(100 + x, 100 + y, 150));
    img.setPixel(0, 0, qRgb(0, 0, 0));  // a corner colour found nowhere else: all picture
    return img;
}

dzt::Scene sceneWithBase() {
    dzt::Scene s;
    s.width = kW;
    s.height = kH;
    s.baseImage = basePicture();
    return s;
}

dzt::MappingSpec rectRegion(QRect r) {
    dzt::MappingSpec m;
    m.xUnitCount = m.yUnitCount = 2;
    m.fillColourMode = true;
    m.fillColour = QColor(20, 40, 60);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            dzt::MeshNodeSpec n;
            n.x = x ? r.right() : r.left();
            n.y = y ? r.bottom() : r.top();
            n.key = true;
            m.nodes.push_back(n);
        }
    return m;
}

std::unique_ptr<TN3D> loadAndRender(const dzt::Scene& s) {
    const QByteArray bytes = dzt::writeTemplate(s);
    auto doc = std::make_unique<TN3D>();
    EXPECT_EQ(
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), *doc),
        kOk);
    composeLayerImages(*doc);
    EXPECT_TRUE(render(*doc, true));
    return doc;
}

}  // namespace

TEST(TemplateRoad, WithoutLayersTheOutputIsTheBasePicture) {
    const auto doc = loadAndRender(sceneWithBase());
    EXPECT_EQ(doc->outputImage.convertToFormat(QImage::Format_ARGB32), basePicture());
}

TEST(TemplateRoad, LayerPicturesAndShadowsAroundTheirCover) {
    dzt::Scene s = sceneWithBase();
    dzt::LayerSpec unsized;  // a record that ends at its version: never sized
    unsized.version = 0;
    s.layers.push_back(unsized);

    dzt::LayerSpec pictured;
    pictured.layerImage = QImage(kW, kH, QImage::Format_ARGB32);
    pictured.layerImage.fill(0u);
    QPainter(&pictured.layerImage).fillRect(QRect(40, 4, 10, 6), QColor(250, 0, 0));
    s.layers.push_back(pictured);

    dzt::LayerSpec casting;
    casting.shadowOn = true;
    casting.shadowStrength = 50;
    casting.shadowBlur = 0;  // default direction and distance: 7 right, 7 down
    casting.mappings.push_back(rectRegion(QRect(10, 10, 16, 16)));
    s.layers.push_back(casting);

    const auto doc = loadAndRender(s);
    ASSERT_EQ(doc->layers.size(), 3u);
    EXPECT_TRUE(doc->layers[0]->shadowCasterMask.isNull());
    const QImage out = doc->outputImage;
    const QImage base = basePicture();
    EXPECT_EQ(out.pixel(44, 6), qRgb(250, 0, 0));      // the layer's own picture
    EXPECT_EQ(out.pixel(55, 40), base.pixel(55, 40));  // untouched picture
    EXPECT_EQ(out.pixel(5, 5), base.pixel(5, 5));      // above-left of the cover: no shadow
    EXPECT_NE(out.pixel(18, 18), base.pixel(18, 18));  // the region itself
    const QRgb shaded = out.pixel(30, 30);             // in the shifted cover, outside the region
    EXPECT_LT(qRed(shaded), qRed(base.pixel(30, 30)));
    EXPECT_GE(qRed(shaded), qRed(base.pixel(30, 30)) / 2);
}

// Layers that cast no shadow and carry nothing own no pictures of their
// size, before and after a render: they share one all-1 caster mask and have
// no shadow picture, so a template's memory does not grow with them. A layer
// that casts gets its own of both, and the output is what a document of
// fully sized layers gives.
TEST(TemplateRoad, LayersThatCastNothingOwnNoPicturesOfTheirSize) {
    dzt::Scene s = sceneWithBase();
    for (int i = 0; i < 6; ++i) s.layers.push_back(dzt::LayerSpec());
    dzt::LayerSpec casting;
    casting.shadowOn = true;
    casting.shadowBlur = 1;
    casting.mappings.push_back(rectRegion(QRect(10, 10, 16, 16)));
    s.layers.push_back(casting);
    s.layers.push_back(dzt::LayerSpec());

    const auto doc = loadAndRender(s);
    ASSERT_EQ(doc->layers.size(), 8u);
    const uchar* shared = doc->layers[0]->shadowCasterMask.constBits();
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 7}) {
        const TLayer& l = *doc->layers[i];
        EXPECT_EQ(l.shadowCasterMask.constBits(), shared) << i;
        EXPECT_EQ(l.shadowCasterMask.size(), QSize(kW, kH)) << i;
        EXPECT_TRUE(l.shadowImage.isNull()) << i;
    }
    const TLayer& caster = *doc->layers[6];
    EXPECT_NE(caster.shadowCasterMask.constBits(), shared);
    EXPECT_EQ(caster.shadowImage.size(), QSize(kW, kH));

    // The same document with every layer sized the plain way renders the
    // same bytes.
    const QByteArray bytes = dzt::writeTemplate(s);
    TN3D plain;
    ASSERT_EQ(
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), plain),
        kOk);
    for (auto& l : plain.layers) l->setSize(l->width, l->height);
    composeLayerImages(plain);
    ASSERT_TRUE(render(plain, true));
    EXPECT_EQ(plain.outputImage, doc->outputImage);
}
