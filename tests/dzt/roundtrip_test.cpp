// Templates written by our writer and read back by the template readers,
// over the record versions at which a layout changes: every field that the
// version stores must come back as written, every field it does not store
// must keep the reader's initial value.
#include "core/byte_cursor.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tools/dzt/bench_scenes.h"
#include "tools/dzt/procedural.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <cmath>

namespace loom::dzt {
namespace {

// QImage rows are aligned to 4 bytes, so 21 pixels fill 3 bytes at 1 bit, 21 at 8 bits and 63 at
// 24 bits, and the rows grow to 4, 24 and 64 bytes. A width that is a multiple of 32 would need no
// padding at these depths.
constexpr int kW = 21, kH = 13;  // odd sizes: rows of every depth need padding

// Each seed gives a different but repeatable picture, so two pictures swapped on the way through
// the file show up as a mismatch. At (0, 0) seed 1 gives (1, 3, 1) and seed 2 gives (2, 6, 2).
// qRgb sets alpha to 255, so a format that drops alpha loses nothing.
QImage opaquePicture(int w, int h, int seed) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = qRgb((x * 37 + seed) & 255, (y * 53 + seed * 3) & 255, (x * y + seed) & 255);
    }
    return img;
}

// Pseudo-random pixels: zlib cannot shrink them, so packing 2 falls back to
// storing the raw bytes behind a length equal to the block size.
QImage noisePicture(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    std::uint32_t s = 12345;
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps modulo 2^32, so the fixed start value yields the same
            // pixels on every run and platform.
            s = s * 1664525u + 1013904223u;
            // The low bits of such a generator repeat with short periods, which would give zlib
            // something to shrink. The shift drops the lowest eight and leaves 24 bits of colour
            // below the opaque alpha byte.
            row[x] = 0xff000000u | (s >> 8);
        }
    }
    return img;
}

// The inset is the fraction of the width and height left free on each side, so it must stay below
// 0.5. With 0.15 on 21 x 13 the ellipse starts at (3.15, 1.95) and measures 14.7 x 9.1.
QImage ellipseMask(int w, int h, double inset) {
    QImage canvas = maskCanvas(w, h);
    {
        // The inner block destroys the painter, and so ends painting, before the canvas is
        // converted. The conversion must not run while a painter is still active on the image.
        QPainter p(&canvas);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(w * inset, h * inset, w * (1 - 2 * inset), h * (1 - 2 * inset)));
    }
    return maskFromCanvas(canvas);
}

// Both sides are brought to ARGB32 first, so a picture that comes back in another storage format
// still compares equal if its colours match. Alpha takes part in the comparison, and formats
// without alpha convert to 255. Two null pictures count as equal.
bool samePixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return false;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    for (int r = 0; r < x.height(); ++r)
        if (std::memcmp(x.constScanLine(r), y.constScanLine(r), std::size_t(x.width()) * 4) != 0) return false;
    return true;
}

// Mono pictures compared bit by bit within the width (padding bits are free).
bool sameBits(const QImage& a, const QImage& b) {
    // The format is checked as well as the size because the bit masks below read the leftmost
    // pixel from the highest bit. That fits Format_Mono but not Format_MonoLSB. A null picture has
    // neither format and fails here.
    if (a.size() != b.size() || a.format() != QImage::Format_Mono || b.format() != QImage::Format_Mono) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // Pixel 20, the last in a 21 pixel row, sits in byte 2 under mask 0x80 >> 4, which is
            // 0x08. The three lower bits of that byte are padding and are not looked at.
            const bool ba = a.constScanLine(y)[x >> 3] & (0x80 >> (x & 7));
            const bool bb = b.constScanLine(y)[x >> 3] & (0x80 >> (x & 7));
            if (ba != bb) return false;
        }
    return true;
}

// A set bit means free, so the first clear bit within the width ends the search. The bits are read
// from the highest down, so the image must be one bit deep in that order.
bool allFree(const QImage& m) {
    for (int y = 0; y < m.height(); ++y)
        for (int x = 0; x < m.width(); ++x)
            if (!(m.constScanLine(y)[x >> 3] & (0x80 >> (x & 7)))) return false;
    return true;
}

// The values are chosen to differ from the reader's initial ones wherever the test expects a
// fallback, for example depthScale 2.5 against 5.0 and patternDpi 300 against 160. A value equal
// to the initial one could not show whether the field was read. Keep that difference when changing
// numbers here.
MappingSpec fixtureMapping(int version, int reliefBits) {
    MappingSpec m;
    m.version = version;
    m.hasMesh = true;
    m.xUnitCount = 3;
    m.yUnitCount = 2;
    // The node count must equal xUnitCount times yUnitCount, here 3 x 2. Node 3 becomes 4.5, 6.75,
    // -1.5, 0.375 and no key. All these fractions are exact in binary, so the test can compare
    // them without a tolerance.
    for (int i = 0; i < 6; ++i) m.nodes.push_back({1.5 + i, 2.25 * i, -i * 0.5, 0.125 * i, i % 2 == 0});
    m.ignoreRegion = false;
    m.regionMask = ellipseMask(kW, kH, 0.15);
    m.pattern = opaquePicture(5, 3, 9);
    m.relief = opaquePicture(4, 4, 77);
    // The trip through Indexed8 reduces the picture to palette colours before it is stored in the
    // spec. The test compares against this same spec, so any colour change from the reduction is
    // already in the expected picture.
    if (reliefBits == 8)
        m.relief = m.relief.convertToFormat(QImage::Format_Indexed8).convertToFormat(QImage::Format_ARGB32);
    m.reliefBits = reliefBits;
    m.patternAngle = 30;
    // Cosine and sine are separate fields beside the angle, so all three must be changed together.
    // The sine is the literal 0.5 because the test compares it exactly, and a computed sine of 30
    // degrees can miss it by one rounding step.
    m.patternCos = 0.8660254037844387;
    m.patternSin = 0.5;
    m.reliefAngle = 90;
    m.reliefCos = 0;
    m.reliefSin = 1;
    m.unitWidth = 11;
    m.unitHeight = 12;
    m.patternZoomX = 150;
    m.patternZoomY = 75;
    m.reliefZoomX = 120;
    m.reliefZoomY = 80;
    m.patternOpacity = 60;
    m.reliefStrength = 40;
    m.patternBlur = 2;
    m.fillColourMode = true;
    // The pattern flags are on and the relief flags off, so reading one pair in place of the other
    // fails the test.
    m.patternClipY = true;
    m.patternClipX = true;
    m.reliefClipY = false;
    m.reliefClipX = false;
    m.shadowFromVisitMask = true;
    m.reliefRefOn = true;
    m.reliefRef = 100;
    m.fillColour = QColor(10, 200, 30);
    m.reliefOn = true;
    m.keyColourOn = {true, false, true, false, true};
    m.keyColour = {QColor(1, 2, 3), QColor(4, 5, 6), QColor(7, 8, 9), QColor(250, 251, 252), QColor(0, 0, 0)};
    m.keyTolerance = {1, 2, 3, 4, 5};
    // Each offset has one negative coordinate, and these are the two the test checks: -3 for the
    // pattern's x and -6 for the relief's y. A read that lost the sign would return a large
    // positive number.
    m.patternOffset = QPoint(-3, 4);
    m.patternOrigin = QPoint(1, 1);
    m.reliefOffset = QPoint(5, -6);
    m.reliefOrigin = QPoint(2, 0);
    m.patternMirrorX = true;
    m.reliefMirrorY = true;
    m.patternOn = false;
    m.regionOption = 9;
    m.depthScale = 2.5;
    m.scaleMode = 2;
    m.reliefScaleMode = 3;
    m.patternRepeat = 64;
    m.reliefRepeat = 32;
    m.patternDpi = 300;
    m.reliefDpi = 72;
    m.toneMode = 2;
    m.toneAmount = 15;
    // The two folds differ in kind and points, and the test takes the last point of the second
    // one. That point is right only if the first fold was consumed at its full length.
    m.folds = {{{QPoint(1, 2), QPoint(3, 4), QPoint(5, 6)}, 3}, {{QPoint(-1, 0), QPoint(0, 9), QPoint(20, 12)}, 1}};
    m.patternTarget = 2;
    return m;
}

// Documents, sections, layers and mappings each carry their own version number, so a row can
// combine them freely, such as a version 9 mapping in a version 10 layer. The test rows fill the
// members by position, so their order must not change.
struct Versions {
    int doc, section, layer, mapping, packing, reliefBits;
    bool noisyPictures = false;
};

// Googletest needs a unique name for each row, made of letters, digits and underscores. The relief
// depth is not part of the name, so two rows must differ in something else as well. The noisy
// suffix separates the two rows that otherwise share all their numbers.
std::string versionName(const ::testing::TestParamInfo<Versions>& info) {
    const Versions& v = info.param;
    return "doc" + std::to_string(v.doc) + "_section" + std::to_string(v.section) + "_layer" + std::to_string(v.layer) +
           "_mapping" + std::to_string(v.mapping) + "_packing" + std::to_string(v.packing) +
           (v.noisyPictures ? "_noisy" : "");
}

Scene fixtureScene(const Versions& v) {
    Scene s;
    s.width = kW;
    s.height = kH;
    // The format number follows the document version: 150 is written with 242, while 200 and later
    // use 250. A test that needs another pairing overwrites the field afterwards.
    s.formatVersion = v.doc >= 200 ? 250 : 242;
    s.palette = {QColor(255, 0, 0), QColor(0, 0, 255)};
    s.packing = std::uint8_t(v.packing);
    s.documentVersion = v.doc;
    // Noise replaces only this picture and the first layer picture. The others stay regular, so
    // one file holds both kinds of pixel data.
    s.baseImage = v.noisyPictures ? noisePicture(kW, kH) : opaquePicture(kW, kH, 1);
    s.outputImage = opaquePicture(kW, kH, 2);
    s.sectionVersion = v.section;
    s.documentFlag = 5;
    s.colours = {QColor(11, 22, 33), QColor(44, 55, 66), QColor(77, 88, 99)};
    LayerSpec l;
    l.version = v.layer;
    l.name = QStringLiteral("Front panel");
    l.shadowAngle = 300;
    // The offsets must agree with the angle, because a version 1 layer derives the angle from
    // them. For 300 degrees they are 0.5 and about -0.866.
    l.shadowOffsetX = std::cos(300 * M_PI / 180);
    l.shadowOffsetY = std::sin(300 * M_PI / 180);
    l.shadowOn = true;
    l.shadowStrength = 33;
    l.shadowScale = 12;
    l.shadowBlur = 6;
    l.shadowZoom = 100;  // version 1 converts old shadows; at 100 % nothing changes
    l.visible = false;
    // The second mapping is left at its defaults and keeps its own default version instead of the
    // one under test. Its values come out right only if the reader ended the first mapping at the
    // correct byte.
    l.mappings = {fixtureMapping(v.mapping, v.reliefBits), MappingSpec{}};
    l.layerMaskOn = false;
    l.layerValue = 7;
    l.layerImage = v.noisyPictures ? noisePicture(9, 5) : opaquePicture(9, 5, 4);
    l.secondImage = opaquePicture(9, 5, 5);
    l.extraCount = 2;
    l.extraBlock = {1, 2, 3};
    LayerSpec empty;
    // A version 0 layer comes back without mappings. As the last layer it also shows that the
    // reader stays in step after the full one.
    empty.version = 0;
    s.layers = {l, empty};
    // Index 1 is used because 0 is what the reader keeps for sections that do not store a
    // selection.
    s.selectedLayer = 1;
    s.rulerLength = 50;
    s.rulerStart = QPoint(2, 3);
    s.rulerEnd = QPoint(12, 3);
    GridSpec g;
    g.columns = 3;
    g.rows = 2;
    // Point 5 becomes (5, -5) with value 7.5 and flag 200. The factor 40 keeps the largest flag
    // within a byte for six points; a seventh would give 240 and an eighth would wrap to 24.
    for (int i = 0; i < 6; ++i) g.points.push_back({i, -i, i * 1.5, std::uint8_t(i * 40)});
    s.grids = {g, GridSpec{}};
    // The inset differs from the 0.15 of the region mask, so the two masks cannot be mistaken for
    // each other although they have the same size.
    s.layerMask = ellipseMask(kW, kH, 0.3);
    return s;
}

class TemplateRoundTrip : public ::testing::TestWithParam<Versions> {};

// The version checks below follow the nesting of the records: section, then layer, then mapping.
// The grids and the document mask depend on the document version alone and are checked for every
// row. Conditional expectations give the written value on one side and the reader's initial value
// on the other.
TEST_P(TemplateRoundTrip, FieldsComeBackAsWritten) {
    const Versions v = GetParam();
    const Scene s = fixtureScene(v);
    const QByteArray bytes = writeTemplate(s);
    TN3D doc;
    ASSERT_EQ(
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), doc),
        kOk);
    EXPECT_EQ(doc.width, kW);
    EXPECT_EQ(doc.height, kH);
    EXPECT_TRUE(samePixels(doc.baseImage, s.baseImage));
    EXPECT_TRUE(samePixels(doc.outputImage, s.outputImage));

    if (v.section < 1) {
        EXPECT_TRUE(doc.layers.empty());
    } else {
        EXPECT_EQ(doc.documentFlag, 5);
        EXPECT_EQ(doc.colour1.rgb(), s.colours[0].rgb());
        EXPECT_EQ(doc.colour3.rgb(), s.colours[2].rgb());
        // This has to stop the test on failure, since the lines after it index both layers.
        ASSERT_EQ(doc.layers.size(), 2u);
        const TLayer& l = *doc.layers[0];
        const LayerSpec& ls = s.layers[0];
        if (v.layer >= 1) {
            EXPECT_EQ(l.width, kW);
            EXPECT_EQ(l.name, ls.name);
            EXPECT_FALSE(l.visible);
            EXPECT_TRUE(l.shadowOn);
            EXPECT_EQ(l.shadowStrength, 33);
            EXPECT_EQ(l.shadowBlur, 6);
            // The shadow numbers get a tolerance because version 1 converts them on reading, which
            // can leave rounding errors.
            EXPECT_NEAR(l.shadowScale, 12, 1e-9);
            EXPECT_NEAR(l.shadowOffsetX, ls.shadowOffsetX, 1e-9);
            EXPECT_NEAR(l.shadowOffsetY, ls.shadowOffsetY, 1e-9);
            // Version 1 recomputes the angle from the offsets (atan, so -60).
            EXPECT_NEAR(std::fmod(l.shadowAngle + 360, 360), 300, 1e-9);
            ASSERT_EQ(l.mappings.size(), 2u);
        } else {
            EXPECT_TRUE(l.mappings.empty());
        }
        // The fixture writes false, and the field is stored from version 3 on. Older layers keep
        // the initial true.
        EXPECT_EQ(l.layerMaskOn, v.layer < 3);
        EXPECT_EQ(l.layerValue, v.layer >= 4 ? 7 : 0);
        if (v.layer >= 5) {
            ASSERT_TRUE(l.layerImage && l.secondLayerImage);
            EXPECT_TRUE(samePixels(*l.layerImage, ls.layerImage));
            // From version 5 to 9 only the size of the second picture is checked, and its pixels
            // join in at version 10. Comparing with the size of the first picture works because
            // the fixture makes both 9 x 5.
            EXPECT_EQ(l.secondLayerImage->size(), ls.layerImage.size());
            if (v.layer >= 10) {
                EXPECT_TRUE(samePixels(*l.secondLayerImage, ls.secondImage));
            }
        } else {
            EXPECT_FALSE(l.layerImage);
        }
        EXPECT_TRUE(doc.layers[1]->mappings.empty());

        if (v.layer >= 1) {
            const Data3D3& m = *l.mappings[0];
            const MappingSpec& ms = ls.mappings[0];
            if (v.mapping >= 1) {
                ASSERT_EQ(m.xUnitCount, 3);
                ASSERT_EQ(m.yUnitCount, 2);
                EXPECT_TRUE(m.hasMesh);
                ASSERT_EQ(m.meshPoints.size(), 6u);
                for (std::size_t i = 0; i < 6; ++i) {
                    EXPECT_EQ(m.meshPoints[i].x, ms.nodes[i].x);
                    EXPECT_EQ(m.meshPoints[i].y, ms.nodes[i].y);
                    EXPECT_EQ(m.meshPoints[i].depth, ms.nodes[i].depth);
                    EXPECT_EQ(m.meshPoints[i].shadeOffset, ms.nodes[i].shadeOffset);
                    // The reader keeps the flag as a number and the spec as a bool, so only zero
                    // or non-zero is compared.
                    EXPECT_EQ(m.meshPoints[i].keyFlag != 0, ms.nodes[i].key);
                }
                EXPECT_FALSE(m.ignoreRegion);
                EXPECT_TRUE(sameBits(m.regionMask, ms.regionMask));
                ASSERT_TRUE(m.pattern && m.relief);
                EXPECT_TRUE(samePixels(*m.pattern, ms.pattern));
                EXPECT_TRUE(samePixels(*m.relief, ms.relief));
                EXPECT_EQ(m.patternSin, 0.5);
                EXPECT_EQ(m.reliefAngle, 90);
                EXPECT_EQ(m.unitHeight, 12);
                EXPECT_EQ(m.patternZoomY, 75);
                EXPECT_EQ(m.reliefStrength, 40);
                EXPECT_EQ(m.patternBlur, 2);
                EXPECT_TRUE(m.fillColourMode && m.patternClipY && m.patternClipX && m.shadowFromVisitMask &&
                            m.reliefRefOn);
                EXPECT_FALSE(m.reliefClipX || m.reliefClipY);
                EXPECT_EQ(m.reliefRef, 100);
                EXPECT_EQ(m.fillColour.rgb(), ms.fillColour.rgb());
                EXPECT_TRUE(m.reliefOn);
                EXPECT_EQ(m.keyColourOn, ms.keyColourOn);
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(m.keyColour[std::size_t(k)].rgb(), ms.keyColour[std::size_t(k)].rgb());
                EXPECT_EQ(m.keyTolerance, ms.keyTolerance);
                EXPECT_EQ(m.patternOffsetX, -3);
                EXPECT_EQ(m.reliefOffsetY, -6);
                // The origins are stored from version 4 on. Before that they stay at 0, which is
                // why the fixture uses 1 and 2 for these coordinates.
                EXPECT_EQ(m.patternOriginX, v.mapping >= 4 ? 1 : 0);
                EXPECT_EQ(m.reliefOriginX, v.mapping >= 4 ? 2 : 0);
                EXPECT_EQ(m.patternMirrorX, v.mapping >= 2);
                EXPECT_EQ(m.reliefMirrorY, v.mapping >= 2);
                EXPECT_EQ(m.patternOn, v.mapping < 3);  // version 2 sets it without reading
                EXPECT_EQ(m.regionOption, v.mapping >= 5 ? 9 : 0);
                // Version 6 adds the scale, repeat and resolution fields together. A version 5
                // mapping must therefore show 5.0 for the depth scale and 160 for both
                // resolutions, and not the 2.5, 300 and 72 of the fixture.
                EXPECT_EQ(m.depthScale, v.mapping >= 6 ? 2.5 : 5.0);
                EXPECT_EQ(m.scaleMode, v.mapping >= 6 ? 2 : 0);
                EXPECT_EQ(m.reliefRepeat, v.mapping >= 6 ? 32 : 0);
                EXPECT_EQ(m.patternDpi, v.mapping >= 6 ? 300 : 160);
                EXPECT_EQ(m.reliefDpi, v.mapping >= 6 ? 72 : 160);
                EXPECT_EQ(m.toneAmount, v.mapping >= 7 ? 15 : 10);
                if (v.mapping >= 8) {
                    // The count is asserted first because the next lines index both folds.
                    // Versions below 8 must leave the list empty.
                    ASSERT_EQ(m.folds.size(), 2u);
                    EXPECT_EQ(m.folds[1].points[2], QPoint(20, 12));
                    EXPECT_EQ(m.folds[0].kind, 3);
                } else {
                    EXPECT_TRUE(m.folds.empty());
                }
                EXPECT_EQ(m.patternTarget, v.mapping >= 9 ? 2 : 0);
            } else {
                EXPECT_EQ(m.xUnitCount, 0);
                EXPECT_FALSE(m.pattern);
                EXPECT_EQ(m.unitWidth, 9);
            }
            // The second region is written with the defaults; they read back as such.
            const Data3D3& d = *l.mappings[1];
            EXPECT_TRUE(d.ignoreRegion);
            EXPECT_FALSE(d.pattern);
            EXPECT_EQ(d.patternZoomX, 100);
        }
        // The selection comes with section version 2 and the ruler with version 3. A version 2
        // section therefore has selected layer 1 but still the initial ruler, with length 0 and
        // end (100, 0).
        EXPECT_EQ(doc.selectedLayerIndex, v.section >= 2 ? 1 : 0);
        EXPECT_EQ(doc.rulerLength, v.section >= 3 ? 50 : 0);
        EXPECT_EQ(doc.rulerEnd, v.section >= 3 ? QPoint(12, 3) : QPoint(100, 0));
    }

    if (v.doc >= 110) {
        ASSERT_EQ(doc.gridRecordCount, 2);
        const GridRecord& g = *doc.gridRecords[0];
        ASSERT_EQ(g.points.size(), 6u);
        // The expected numbers follow from the loop in the fixture: point 5 is (5, -5), value 3 is
        // 3 * 1.5 = 4.5 and flag 2 is 2 * 40 = 80. Taking a different index for each array also
        // checks that the arrays are filled in order.
        EXPECT_EQ(g.points[5], QPoint(5, -5));
        EXPECT_EQ(g.values[3], 4.5);
        EXPECT_EQ(g.flags[2], 80);
        EXPECT_TRUE(doc.gridRecords[1]->points.empty());
    } else {
        EXPECT_EQ(doc.gridRecordCount, 0);
    }
    // Documents before 120 store no mask, and the reader then supplies one in which every pixel is
    // free, even though the scene holds an ellipse.
    if (v.doc >= 120)
        EXPECT_TRUE(sameBits(doc.layerMask, s.layerMask));
    else
        EXPECT_TRUE(allFree(doc.layerMask));
}

// Each row changes at least one layout: document 100 (no grids, no mask),
// 110 (grids), 120 (mask as toolkit bits), 300 (compressed blocks); section
// 0 to 4; layer 1 (old shadow), 3, 4, 5 (pictures), 6 (extra block), 10;
// mapping 1 to 10; pixel packing raw and zlib, and zlib that does not pay.
INSTANTIATE_TEST_SUITE_P(Versions, TemplateRoundTrip,
                         ::testing::Values(Versions{100, 0, 0, 0, 0, 24}, Versions{105, 1, 1, 1, 0, 24},
                                           Versions{110, 2, 2, 2, 2, 24}, Versions{120, 3, 3, 3, 0, 24},
                                           Versions{150, 3, 4, 4, 2, 24}, Versions{200, 3, 5, 5, 2, 8},
                                           Versions{250, 3, 6, 6, 0, 24}, Versions{299, 3, 7, 7, 2, 24},
                                           Versions{299, 3, 8, 8, 2, 8}, Versions{299, 4, 9, 9, 2, 24},
                                           Versions{299, 4, 9, 9, 2, 24, true}, Versions{300, 4, 10, 10, 2, 24},
                                           Versions{300, 4, 10, 9, 2, 24}, Versions{300, 1, 0, 0, 2, 24}),
                         versionName);

TEST(TemplateWriter, EmptyStoredMaskReadsAsNullPicture) {
    Scene s = fixtureScene({300, 4, 10, 10, 2, 24});
    // A newer document can hold a mask record without a picture. The result is then a null image,
    // unlike the all-free mask of documents that have no such record, so code using the mask must
    // expect both.
    s.emptyLayerMask = true;
    const QByteArray bytes = writeTemplate(s);
    TN3D doc;
    ASSERT_EQ(
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), doc),
        kOk);
    EXPECT_TRUE(doc.layerMask.isNull());
}

TEST(TemplateWriter, SkipSelectorAndPaletteModeChangeTheFront) {
    // The loops give nine files that differ only in selector and format number. The checks inside
    // do not stop the test, so one bad pair does not hide the others, and the message names the
    // pair.
    for (std::uint16_t selector : {std::uint16_t(8), std::uint16_t(24), std::uint16_t(0)})
        for (std::uint16_t format : {std::uint16_t(242), std::uint16_t(243), std::uint16_t(250)}) {
            Scene s = fixtureScene({300, 4, 10, 10, 2, 24});
            s.skipSelector = selector;
            s.formatVersion = format;
            const QByteArray bytes = writeTemplate(s);
            TN3D doc;
            EXPECT_EQ(loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        std::size_t(bytes.size()), doc),
                      kOk)
                << "selector " << selector << " format " << format;
            // Two layers can be found only if the reader got past the changed front and reached
            // the section at the right position.
            EXPECT_EQ(doc.layers.size(), 2u);
        }
}

// ---- vector section ----

VectorSectionSpec fixtureVectors(std::uint32_t version) {
    // Four objects are written in a fixed order: a path, a group, a type 3 object and a text. The
    // test finds the last three results by position, so adding or moving an object here means
    // changing the indices there.
    VectorSectionSpec s;
    s.version = version;
    VectorObjectSpec p;
    p.type = 1;
    p.points = {QPointF(1, 2),  QPointF(3, 4),   QPointF(5, 6),  QPointF(7, 8),
                QPointF(9, 10), QPointF(11, 12), QPointF(13, 14)};
    p.penStyle = 5;
    p.penWidth = 3;
    p.roundEnds = true;
    p.lineColour = QColor(200, 10, 20);
    p.fillColour = QColor(5, 6, 7);
    // Two numbers share one decimal code: 110007 splits into 7 as the remainder by 10000 and 11 as
    // the quotient.
    p.styleCode = 7 + 11 * 10000;
    p.layerIndex = 1;
    p.cutLayers[0] = 0;
    p.cutLayers[1] = 2;
    // The count must match the number of slots filled above, and the same goes for dashCount and
    // the six dash slots below.
    p.cutLayerCount = 2;
    p.dashCount = 2;
    p.dashes = {3, 1, 0, 0, 0, 0};
    p.lineEndMode = 1;
    p.lineEndMode2 = 0;
    p.opacity = 55;
    s.objects.push_back(p);

    VectorObjectSpec g;
    g.type = 1;
    g.closed = true;
    g.points = {QPointF(0, 0), QPointF(10, 0), QPointF(10, 10), QPointF(0, 10)};
    g.gradientOn = true;
    g.gradientKind = 3;
    g.gradientDirection = 2;
    // The first colour has alpha 0x80 so that a lost alpha is visible: it reads back as 0xff in
    // sections that store none. The second colour is opaque and would look the same either way.
    g.gradientColours = {0x80102030u, 0xff405060u};
    g.groupOn = true;
    g.repeatMode = 1;
    g.spacing = 12.5;
    g.repeatCount = 4;
    g.motiveCentreX = 2;
    g.motiveCentreY = 3;
    VectorObjectSpec child;
    child.type = 0;
    child.points = {QPointF(0, 0), QPointF(1, 0), QPointF(2, 0), QPointF(3, 0)};
    child.childPicture = opaquePicture(3, 2, 1);
    child.lineEndMode = 1;
    // The same child goes in twice. The second one has its four points only if the reader consumed
    // the first, including its picture, to the exact end.
    g.children = {child, child};
    s.objects.push_back(g);

    VectorObjectSpec other;
    other.type = 3;  // no body; read and discarded
    s.objects.push_back(other);

    VectorObjectSpec t;
    t.type = 5;
    t.origin = QPointF(20, 30);
    t.rotationCentre = QPointF(21, 31);
    t.angle = 12.5;
    t.layerIndex = 1;
    // Index 0 refers to the path at the head of the list. It stands before the discarded type 3
    // object, so dropping that object does not shift it.
    t.pathIndex = 0;
    t.lines.resize(2);
    // The line break is stored as a character of its own at the end of the first line. It counts
    // towards the total, so the text has 3 + 1 = 4 characters.
    for (char16_t ch : {u'H', u'i', u'\r'}) {
        CharSpec c;
        c.code = ch;
        c.family = QStringLiteral("DejaVu Sans");
        c.pointSize = 24;
        c.bold = true;
        c.colour = QColor(1, 100, 200);
        t.lines[0].chars.push_back(c);
    }
    CharSpec last;
    // The last character is italic where the first line is bold, and smaller, so a style carried
    // over from one character to the next would be noticed.
    last.code = u'!';
    last.italic = true;
    last.pointSize = 12;
    t.lines[1].chars.push_back(last);
    s.objects.push_back(t);
    return s;
}

class VectorRoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(VectorRoundTrip, ObjectsComeBackAsWritten) {
    const std::uint32_t v = GetParam();
    const QByteArray bytes = writeVectorSection(fixtureVectors(v));
    ByteCursor in(bytes.constData(), std::size_t(bytes.size()));
    VectorObjectSet set;
    ReadReport report;
    ASSERT_TRUE(readVectorSection(in, set, Limits{}, report)) << report.message();
    EXPECT_EQ(in.remaining(), 0u) << "the reader must end exactly where the section ends";
    ASSERT_EQ(set.objects.size(), 3u);  // the type-3 object is discarded

    const VectorObject& p = *set.objects[0];
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.penStyle, 5);
    EXPECT_EQ(p.penWidth, 3);
    EXPECT_EQ(p.penColour.rgb(), QColor(200, 10, 20).rgb());
    EXPECT_EQ(p.areaColour.rgb(), QColor(5, 6, 7).rgb());
    // Opacity is stored from version 130 on; older objects read as fully opaque at 100 although 55
    // was set.
    EXPECT_EQ(p.opacity, v >= 130 ? 55 : 100);
    if (v >= 110) {
        EXPECT_EQ(p.layerIndex, 1);
        EXPECT_EQ(p.cutLayerCount, 2);
        EXPECT_EQ(p.cutLayers[1], 2);
        EXPECT_EQ(p.styleCode, 7 + 11 * 10000);
    }
    // Version 110 itself falls into neither branch, so nothing is claimed about the points there.
    // From 111 all seven must be present, and at 100 the object must report no path points.
    if (v > 110) {
        ASSERT_EQ(p.points.size(), 7u);
        EXPECT_EQ(p.points[6], QPointF(13, 14));
    } else if (v < 110) {
        EXPECT_FALSE(p.hasPathPoints());
    }
    if (v >= 150) {
        EXPECT_EQ(p.dashCount, 2);
        EXPECT_EQ(p.dashes[0], 3);
        EXPECT_EQ(p.lineEndMode, 1);
    }

    const VectorObject& g = *set.objects[1];
    EXPECT_EQ(g.closed != 0, v >= 110);
    if (v >= 160) {
        EXPECT_TRUE(g.gradientOn);
        EXPECT_EQ(g.gradientKind, 3);
        ASSERT_EQ(g.gradientColours.size(), 2u);
        // Older sections store no alpha: the colours read as opaque.
        EXPECT_EQ(g.gradientColours[0], v >= 300 ? 0x80102030u : 0xff102030u);
    }
    if (v >= 170) {
        EXPECT_TRUE(g.groupOn);
        EXPECT_EQ(g.repeatCount, 4);
        EXPECT_EQ(g.spacing, 12.5);
        ASSERT_EQ(g.children.size(), 2u);
        EXPECT_EQ(g.children[1]->points.size(), 4u);
        EXPECT_EQ(g.children[0]->lineEndMode, v >= 181 ? 0 : 1);
    } else {
        EXPECT_TRUE(g.children.empty());
    }

    // The text was written fourth but is found at index 2, because the type 3 object before it was
    // dropped.
    const VectorObject& t = *set.objects[2];
    EXPECT_EQ(t.type, 5);
    EXPECT_EQ(t.count, 4);
    // The text's layer index is expected in every version, while the path's is checked only from
    // 110 on.
    EXPECT_EQ(t.layerIndex, 1);
    EXPECT_EQ(t.angle, 12.5);
    EXPECT_EQ(t.origin, QPointF(20, 30));
    ASSERT_TRUE(t.textBody);
    ASSERT_EQ(t.textBody->lines.size(), 2u);
    const TextChar& h = *t.textBody->lines[0]->characters[0];
    EXPECT_EQ(h.code(), u'H');
    EXPECT_TRUE(t.textBody->lines[0]->characters[2]->isLineBreak());
    EXPECT_EQ(h.colour.rgb(), QColor(1, 100, 200).rgb());
    EXPECT_EQ(h.font.family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(h.font.pointSizeF(), 24);
    EXPECT_TRUE(h.font.bold());
    EXPECT_TRUE(t.textBody->lines[1]->characters[0]->font.italic());
    // The link to the path is compared by address: from version 150 the text must point at the
    // very object held in the set, not at a copy. For older versions the same line demands that it
    // does not.
    EXPECT_EQ(t.textBody->followedPath == set.objects[0].get(), v >= 150);
}

// 110: points appear after it; 130: opacity; 150: editor flags, real pen
// width, dashes; 159/160: packed style code, gradients; 170: groups; 180:
// wide fonts; 181: line ends as stored; 300: colour records, font records.
INSTANTIATE_TEST_SUITE_P(Versions, VectorRoundTrip,
                         ::testing::Values(100u, 110u, 111u, 130u, 150u, 159u, 160u, 170u, 180u, 181u, 200u, 300u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                             return "v" + std::to_string(i.param);
                         });

TEST(TemplateWriter, ReferenceSceneReadsBackWithItsRegions) {
    // The argument scales the scene down, and 0.1 gives the width of 400 checked below. The counts
    // of layers and regions are expected at this scale too.
    const QByteArray bytes = buildReferenceScene(0.1);
    TN3D doc;
    ASSERT_EQ(
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), doc),
        kOk);
    EXPECT_EQ(doc.width, 400);
    ASSERT_EQ(doc.layers.size(), 4u);
    // Regions are summed over all four layers, so the final check fixes the total of 8 and not how
    // they are spread over the layers.
    int regions = 0;
    for (const auto& l : doc.layers)
        for (const auto& m : l->mappings) {
            ++regions;
            EXPECT_EQ(m->xUnitCount, 40);
            EXPECT_EQ(m->yUnitCount, 30);
            EXPECT_TRUE(m->pattern);
            EXPECT_EQ(m->patternTarget, 1);
        }
    EXPECT_EQ(regions, 8);
}

}  // namespace
}  // namespace loom::dzt
