// Layer and mapping region records: every field under its version, the mesh
// section, and what a short read keeps.
#include "document/tlayer.h"
#include "template_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace loom {
namespace {

using fixture::LayerLayout;
using fixture::RegionLayout;

// A region whose every stored field differs from its initial value.
std::unique_ptr<Data3D3> sourceRegion() {
    auto d = std::make_unique<Data3D3>();
    d->hasMesh = true;
    d->allocateMesh(3, 2, Limits{});
    for (std::size_t i = 0; i < d->meshPoints.size(); ++i) {
        d->meshPoints[i].x = double(i) + 0.25;
        d->meshPoints[i].depth = -double(i);
        d->meshPoints[i].keyFlag = std::uint8_t(i & 1);
    }
    d->ignoreRegion = false;
    d->regionMask = QImage(8, 4, QImage::Format_Mono);
    d->regionMask.fill(0);
    d->regionMask.scanLine(1)[0] = 0xA5;
    d->pattern = std::make_unique<QImage>(4, 3, QImage::Format_ARGB32);
    d->pattern->fill(qRgba(10, 20, 30, 255));
    d->patternAngle = 30; d->patternCos = 0.5; d->patternSin = 0.25;
    d->reliefAngle = 40; d->reliefCos = 0.75; d->reliefSin = 0.125;
    d->unitWidth = 11; d->unitHeight = 12;
    d->patternZoomX = 51; d->patternZoomY = 52; d->reliefZoomX = 53; d->reliefZoomY = 54;
    d->patternOpacity = 55; d->reliefStrength = 56;
    d->patternBlur = 3;
    d->fillColourMode = true; d->patternClipY = true; d->patternClipX = true;
    d->reliefClipY = false; d->reliefClipX = false; d->shadowFromVisitMask = true; d->reliefRefOn = true;
    d->reliefRef = 100;
    d->fillColour = QColor(1, 2, 3);
    d->reliefOn = true;
    d->keyColourOn = {true, false, true, false, true};
    d->keyColour = {QColor(9, 8, 7), QColor(6, 5, 4), QColor(3, 2, 1), QColor(0, 0, 1), QColor(200, 100, 50)};
    d->keyTolerance = {1, 2, 3, 4, 5};
    d->patternOffsetX = -1; d->patternOffsetY = -2; d->patternOriginX = 3; d->patternOriginY = 4;
    d->reliefOffsetX = -5; d->reliefOffsetY = -6; d->reliefOriginX = 7; d->reliefOriginY = 8;
    d->patternMirrorX = true; d->reliefMirrorY = true;
    d->patternOn = false;
    d->regionOption = 9;
    d->depthScale = 2.5;
    d->scaleMode = 2; d->reliefScaleMode = 3;
    d->patternRepeat = 120; d->reliefRepeat = 130; d->patternDpi = 300; d->reliefDpi = 72;
    d->toneMode = 1; d->toneAmount = 4;
    d->folds = {Fold{{QPoint(1, 2), QPoint(3, 4), QPoint(5, 6)}, 2}, Fold{{QPoint(-1, 0), QPoint(0, 0), QPoint(9, 9)}, 4}};
    d->patternTarget = 1;
    return d;
}

std::unique_ptr<Data3D3> readRegion(const std::vector<std::uint8_t>& bytes, bool* ok = nullptr, std::size_t* end = nullptr) {
    ByteCursor in(bytes.data(), bytes.size());
    auto region = std::make_unique<Data3D3>();
    bool result = region->readRecord(in);
    if (ok) *ok = result;
    if (end) *end = in.offset();
    return region;
}

TEST(RegionRecord, EachVersionReadsItsFieldsAndKeepsTheRest) {
    const auto src = sourceRegion();
    const Data3D3 initial;
    for (int r = 1; r <= 10; ++r) {
        SCOPED_TRACE(r);
        ByteWriter w;
        fixture::writeRegion(w, *src, fixture::regionLayout(r));
        bool ok = false;
        std::size_t end = 0;
        auto dp = readRegion(w.bytes(), &ok, &end);
        Data3D3& d = *dp;
        ASSERT_TRUE(ok);
        EXPECT_EQ(end, w.size());
        // Present in every version.
        ASSERT_EQ(d.meshPoints.size(), 6u);
        EXPECT_EQ(d.node(2, 1)->x, 5.25);
        EXPECT_EQ(d.node(1, 0)->keyFlag, 1);
        EXPECT_TRUE(d.hasMesh);
        EXPECT_FALSE(d.ignoreRegion);
        EXPECT_EQ(d.regionMask.size(), QSize(8, 4));
        EXPECT_EQ(d.regionMask.constScanLine(1)[0], 0xA5);
        ASSERT_TRUE(d.pattern);
        EXPECT_EQ(d.pattern->pixel(3, 2), qRgba(10, 20, 30, 255));
        EXPECT_EQ(d.relief, nullptr);
        EXPECT_EQ(d.reliefSin, 0.125);
        EXPECT_EQ(d.unitHeight, 12);
        EXPECT_EQ(d.reliefStrength, 56);
        EXPECT_EQ(d.patternBlur, 3);
        EXPECT_TRUE(d.reliefRefOn);
        EXPECT_FALSE(d.reliefClipX);
        EXPECT_EQ(d.reliefRef, 100);
        EXPECT_EQ(d.fillColour, QColor(1, 2, 3));
        EXPECT_EQ(d.keyColourOn, src->keyColourOn);
        EXPECT_EQ(d.keyColour[4], QColor(200, 100, 50));
        EXPECT_EQ(d.keyTolerance[4], 5);
        EXPECT_EQ(d.patternOffsetY, -2);
        EXPECT_EQ(d.reliefOffsetX, -5);
        // Origins from 4, mirrors from 2, pattern switch from 3 (2 sets it).
        EXPECT_EQ(d.patternOriginY, r >= 4 ? 4 : 0);
        EXPECT_EQ(d.reliefOriginX, r >= 4 ? 7 : 0);
        EXPECT_EQ(d.patternMirrorX, r >= 2);
        EXPECT_EQ(d.reliefMirrorY, r >= 2);
        EXPECT_EQ(d.patternOn, r < 3);
        EXPECT_EQ(d.regionOption, r >= 5 ? 9 : 0);
        EXPECT_EQ(d.depthScale, r >= 6 ? 2.5 : 5.0);
        EXPECT_EQ(d.reliefScaleMode, r >= 6 ? 3 : 0);
        EXPECT_EQ(d.patternRepeat, r >= 6 ? 120 : 0);
        EXPECT_EQ(d.patternDpi, r >= 6 ? 300 : 160);
        EXPECT_EQ(d.reliefDpi, r >= 6 ? 72 : 160);
        EXPECT_EQ(d.toneAmount, r >= 7 ? 4 : initial.toneAmount);
        ASSERT_EQ(d.folds.size(), r >= 8 ? 2u : 0u);
        if (r >= 8) {
            EXPECT_EQ(d.folds[1].points[2], QPoint(9, 9));
            EXPECT_EQ(d.folds[1].kind, 4);
        }
        EXPECT_EQ(d.patternTarget, r >= 9 ? 1 : 0);
        EXPECT_TRUE(d.dirty);
    }
}

TEST(RegionRecord, VersionTenColoursAreRecordsWithAlpha) {
    auto src = sourceRegion();
    src->fillColour = QColor(1, 2, 3, 4);
    ByteWriter w10, w9;
    fixture::writeRegion(w10, *src, fixture::regionLayout(10));
    fixture::writeRegion(w9, *src, fixture::regionLayout(9));
    EXPECT_EQ(readRegion(w10.bytes())->fillColour, QColor(1, 2, 3, 4));
    EXPECT_EQ(readRegion(w9.bytes())->fillColour, QColor(1, 2, 3));  // Windows values are opaque
}

TEST(RegionRecord, VersionZeroReadsOnlyTheVersion) {
    ByteWriter w;
    w.i32(0);
    w.i32(12345);
    ByteCursor in(w.bytes().data(), w.size());
    Data3D3 d;
    EXPECT_TRUE(d.readRecord(in));
    EXPECT_EQ(in.offset(), 4u);
    EXPECT_TRUE(d.regionMask.isNull());
    EXPECT_EQ(d.patternDpi, 0);
}

TEST(MeshSection, CountsDecideNodesAndBytes) {
    struct Case {
        int meshVersion, columns, rows;
        std::size_t nodeBytes, meshNodes;
    };
    for (Case c : {Case{1, 3, 2, 240, 6}, Case{1, 0, 5, 40, 0}, Case{1, 1, 4, 160, 0}, Case{0, 3, 2, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " v" << c.meshVersion);
        ByteWriter w;
        w.i32(1);
        w.i32(c.meshVersion);
        if (c.meshVersion >= 1) {
            w.flag(true);
            w.i32(c.columns);
            w.i32(c.rows);
            w.zeros(c.nodeBytes);
        }
        w.flag(false);  // ignoreRegion, the first field behind the mesh
        ByteCursor in(w.bytes().data(), w.size());
        Data3D3 d;
        d.readRecord(in);
        EXPECT_FALSE(d.ignoreRegion);
        EXPECT_EQ(d.meshPoints.size(), c.meshNodes);
        if (c.meshVersion >= 1) {
            EXPECT_EQ(d.xUnitCount, c.columns);
            EXPECT_EQ(d.yUnitCount, c.rows);
        }
    }
}

TEST(MeshSection, NegativeOrHugeCountsNeitherAllocateNorFault) {
    for (auto [columns, rows] : {std::pair{-1, 5}, {0x7FFFFFFF, 0x7FFFFFFF}, {100000, 100000}}) {
        ByteWriter w;
        w.i32(10);
        w.i32(1);
        w.flag(true);
        w.i32(columns);
        w.i32(rows);
        w.flag(false);
        ByteCursor in(w.bytes().data(), w.size());
        Data3D3 d;
        EXPECT_FALSE(d.readRecord(in));
        EXPECT_TRUE(d.meshPoints.empty());
        if (columns < 0) {
            EXPECT_FALSE(d.ignoreRegion) << "a negative count ends only the mesh section";
        }
    }
}

TEST(RegionRecord, ShortReadKeepsWhatWasRead) {
    const auto src = sourceRegion();
    ByteWriter w;
    fixture::writeRegion(w, *src, fixture::regionLayout(10));
    std::vector<std::uint8_t> bytes = w.bytes();
    bytes.resize(bytes.size() - 3);  // cuts into the pattern target
    bool ok = true;
    auto dp = readRegion(bytes, &ok);
    Data3D3& d = *dp;
    EXPECT_FALSE(ok);
    EXPECT_EQ(d.folds.size(), 2u);
    EXPECT_EQ(d.toneAmount, 4);
    EXPECT_EQ(d.patternTarget, 0);
}

TEST(RegionRecord, HugeFoldCountFailsWithoutReserving) {
    auto src = sourceRegion();
    src->folds.clear();
    ByteWriter w;
    fixture::writeRegion(w, *src, fixture::regionLayout(8));
    std::vector<std::uint8_t> bytes = w.bytes();
    bytes[bytes.size() - 4] = 0xFF;
    bytes[bytes.size() - 3] = 0xFF;
    bytes[bytes.size() - 2] = 0xFF;
    bytes[bytes.size() - 1] = 0x7F;
    bool ok = true;
    auto dp = readRegion(bytes, &ok);
    Data3D3& d = *dp;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(d.folds.empty());
}

// ---- layers ------------------------------------------------------------------

std::unique_ptr<TLayer> sourceLayer() {
    auto l = std::make_unique<TLayer>();
    l->width = 8;
    l->height = 6;
    l->shadowAngle = 45;
    l->shadowOffsetX = 0.6;
    l->shadowOffsetY = 0.8;
    l->shadowOn = true;
    l->shadowStrength = 33;
    l->shadowScale = 5;
    l->shadowBlur = 2;
    l->shadowZoom = 100;
    l->name = QStringLiteral("Sleeve");
    l->visible = false;
    l->mappings.push_back(sourceRegion());
    l->mappings.push_back(std::make_unique<Data3D3>());
    l->layerMaskOn = false;
    l->layerValue = 42;
    l->layerImage = std::make_unique<QImage>(5, 4, QImage::Format_ARGB32);
    l->layerImage->fill(qRgb(0, 0, 200));
    return l;
}

std::unique_ptr<TLayer> readLayer(const std::vector<std::uint8_t>& bytes, bool* ok = nullptr, std::size_t* end = nullptr) {
    ByteCursor in(bytes.data(), bytes.size());
    auto layer = std::make_unique<TLayer>();
    bool result = layer->readRecord(in);
    if (ok) *ok = result;
    if (end) *end = in.offset();
    return layer;
}

TEST(LayerRecord, EachVersionReadsItsFields) {
    const auto src = sourceLayer();
    for (int v : {2, 3, 4, 5, 6, 9, 10}) {
        SCOPED_TRACE(v);
        LayerLayout layout = fixture::layerLayout(v);
        layout.extraCount = 1;
        layout.extraBlock = {1, 2, 3, 4, 5};
        ByteWriter w;
        fixture::writeLayer(w, *src, layout);
        bool ok = false;
        std::size_t end = 0;
        auto lp = readLayer(w.bytes(), &ok, &end);
        TLayer& l = *lp;
        ASSERT_TRUE(ok);
        EXPECT_EQ(end, w.size());
        EXPECT_EQ(l.width, 8);
        EXPECT_EQ(l.centreX, 4);
        EXPECT_EQ(l.shadowCasterMask.size(), QSize(8, 6));
        EXPECT_EQ(l.shadowOffsetY, 0.8);
        EXPECT_EQ(l.shadowStrength, 33);
        EXPECT_EQ(l.shadowBlur, 2);
        EXPECT_EQ(l.name, QStringLiteral("Sleeve"));
        EXPECT_FALSE(l.visible);
        ASSERT_EQ(l.mappings.size(), 2u);
        EXPECT_EQ(l.mappings[0]->patternTarget, 1);
        EXPECT_EQ(l.layerMaskOn, v < 3);
        EXPECT_EQ(l.layerValue, v >= 4 ? 42 : 0);
        EXPECT_EQ(bool(l.layerImage), v >= 5);
        if (v >= 5) {
            ASSERT_EQ(l.layerImage->size(), QSize(5, 4));
            EXPECT_EQ(l.layerImage->pixel(4, 3), qRgb(0, 0, 200));
            ASSERT_TRUE(l.secondLayerImage);
            EXPECT_EQ(l.secondLayerImage->size(), QSize(5, 4));
        }
    }
}

TEST(LayerRecord, VersionZeroKeepsInitialValuesAndNoSize) {
    ByteWriter w;
    w.i32(0);
    bool ok = false;
    auto lp = readLayer(w.bytes(), &ok);
    TLayer& l = *lp;
    EXPECT_TRUE(ok);
    EXPECT_EQ(l.width, 0);
    EXPECT_TRUE(l.shadowCasterMask.isNull());
    EXPECT_TRUE(l.mappings.empty());
    EXPECT_EQ(l.shadowAngle, 315.0);
}

TEST(LayerRecord, VersionOneConvertsTheOldShadow) {
    auto src = sourceLayer();
    src->mappings.clear();
    struct Case {
        double zoom, x, y;
    };
    // f = 100 / zoom - 1; vector = (f*cx + ox*s, oy*s - f*cy), centre (4, 3).
    for (Case c : {Case{100, 3, 4}, Case{50, 7, 1}, Case{200, 1, 5.5}}) {
        src->shadowZoom = c.zoom;
        ByteWriter w;
        fixture::writeLayer(w, *src, fixture::layerLayout(1));
        auto lp = readLayer(w.bytes());
        TLayer& l = *lp;
        EXPECT_NEAR(l.shadowScale * l.shadowOffsetX, c.x, 1e-12) << c.zoom;
        EXPECT_NEAR(l.shadowScale * l.shadowOffsetY, c.y, 1e-12) << c.zoom;
        if (c.zoom == 100) {
            EXPECT_DOUBLE_EQ(l.shadowScale, 5);
            EXPECT_DOUBLE_EQ(l.shadowOffsetX, 0.6);
        }
    }
}

TEST(LayerRecord, EmptyNameConsumesOneByte) {
    auto src = sourceLayer();
    src->name.clear();
    ByteWriter w;
    fixture::writeLayer(w, *src, fixture::layerLayout(10));
    std::size_t end = 0;
    auto lp = readLayer(w.bytes(), nullptr, &end);
    TLayer& l = *lp;
    EXPECT_TRUE(l.name.isEmpty());
    EXPECT_EQ(end, w.size());
}

TEST(LayerRecord, NameStopsAtZeroByte) {
    auto src = sourceLayer();
    src->name = QString::fromLatin1("Ab\0cd", 5);
    ByteWriter w;
    fixture::writeLayer(w, *src, fixture::layerLayout(10));
    std::size_t end = 0;
    auto lp = readLayer(w.bytes(), nullptr, &end);
    TLayer& l = *lp;
    EXPECT_EQ(l.name, QStringLiteral("Ab"));
    EXPECT_EQ(end, w.size());
}

TEST(LayerRecord, ExtraBlockOnlyWithCountAndBadLengthsFail) {
    auto src = sourceLayer();
    src->mappings.clear();
    src->layerImage.reset();
    {
        ByteWriter w;
        fixture::writeLayer(w, *src, fixture::layerLayout(6));  // extra count 0: no length follows
        std::size_t end = 0;
        bool ok = false;
        readLayer(w.bytes(), &ok, &end);
        EXPECT_TRUE(ok);
        EXPECT_EQ(end, w.size());
    }
    for (double length : {-1.0, std::nan(""), 1e300}) {
        ByteWriter w;
        LayerLayout layout = fixture::layerLayout(6);
        fixture::writeLayer(w, *src, layout);
        std::vector<std::uint8_t> bytes = w.bytes();
        bytes.resize(bytes.size() - 4);
        ByteWriter tail;
        tail.i32(1);
        tail.f64(length);
        bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end());
        bool ok = true;
        readLayer(bytes, &ok);
        EXPECT_FALSE(ok) << length;
    }
    // The length is truncated toward zero: a fraction below one byte, either
    // side of zero, skips nothing and is no failure.
    for (auto [length, skipped] : {std::pair{2.9, 2}, std::pair{0.5, 0}, std::pair{-0.5, 0}}) {
        ByteWriter w;
        fixture::writeLayer(w, *src, fixture::layerLayout(6));
        std::vector<std::uint8_t> bytes = w.bytes();
        bytes.resize(bytes.size() - 4);
        ByteWriter tail;
        tail.i32(1);
        tail.f64(length);
        tail.zeros(3);
        bytes.insert(bytes.end(), tail.bytes().begin(), tail.bytes().end());
        bool ok = false;
        std::size_t end = 0;
        readLayer(bytes, &ok, &end);
        EXPECT_TRUE(ok) << length;
        EXPECT_EQ(end, bytes.size() - 3 + std::size_t(skipped)) << length;
    }
}

TEST(LayerRecord, ShortReadKeepsReadFieldsAndRegions) {
    const auto src = sourceLayer();
    ByteWriter w;
    fixture::writeLayer(w, *src, fixture::layerLayout(10));
    std::vector<std::uint8_t> bytes = w.bytes();
    bytes.resize(bytes.size() - 2);
    bool ok = true;
    auto lp = readLayer(bytes, &ok);
    TLayer& l = *lp;
    EXPECT_FALSE(ok);
    EXPECT_EQ(l.name, QStringLiteral("Sleeve"));
    EXPECT_EQ(l.mappings.size(), 2u);
    EXPECT_EQ(l.layerValue, 42);
}

TEST(LayerRecord, HugeSizeIsRefused) {
    auto src = sourceLayer();
    src->width = 1 << 16;
    src->height = 1 << 16;
    src->mappings.clear();
    ByteWriter w;
    fixture::writeLayer(w, *src, fixture::layerLayout(10));
    ByteCursor in(w.bytes().data(), w.size());
    ReadContext ctx{Limits{}};
    TLayer l;
    EXPECT_FALSE(l.readRecord(in, ctx));
    EXPECT_TRUE(ctx.refused);
    EXPECT_TRUE(l.shadowImage.isNull());
}

TEST(LayerRecord, TruncatedAnywhereFailsCleanly) {
    const auto src = sourceLayer();
    for (int v : {4, 10}) {
        ByteWriter w;
        fixture::writeLayer(w, *src, fixture::layerLayout(v));
        for (std::size_t cut = 0; cut < w.size(); cut += 3) {
            ByteCursor in(w.bytes().data(), cut);
            TLayer l;
            EXPECT_FALSE(l.readRecord(in)) << v << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace loom
