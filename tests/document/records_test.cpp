// Layer and mapping region records: every field under its version, the mesh
// section, and what a short read keeps.
#include "document/tlayer.h"
#include "support/raw_bytes.h"
#include "tools/dzt/writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace loom {
namespace {

using test::putWord;
using test::RawBytes;
using test::toBytes;
using test::wordAt;

// A region whose every stored field differs from its initial value.
dzt::MappingSpec sourceRegion(int version = 10) {
    dzt::MappingSpec d;
    d.version = version;
    d.hasMesh = true;
    d.xUnitCount = 3;
    d.yUnitCount = 2;
    // Three columns by two rows. The nodes lie row by row, so node (column, row) has index row * 3
    // + column.
    d.nodes.resize(6);
    for (std::size_t i = 0; i < d.nodes.size(); ++i) {
        // x carries the index, which lets a test tell which node it got back: index 5 has x 5.25.
        // The key flag is set on odd indices only.
        d.nodes[i].x = double(i) + 0.25;
        d.nodes[i].depth = -double(i);
        d.nodes[i].key = (i & 1) != 0;
    }
    d.ignoreRegion = false;
    // The mask has the 8 x 4 size that regionBytes gives as the document's; a change to one needs
    // the other.
    d.regionMask = test::monoPicture(8, 4, false);
    d.regionMask.scanLine(1)[0] = 0xA5;
    d.pattern = QImage(4, 3, QImage::Format_ARGB32);
    d.pattern.fill(qRgba(10, 20, 30, 255));
    d.patternAngle = 30;
    d.patternCos = 0.5;
    d.patternSin = 0.25;
    d.reliefAngle = 40;
    d.reliefCos = 0.75;
    d.reliefSin = 0.125;
    d.unitWidth = 11;
    d.unitHeight = 12;
    d.patternZoomX = 51;
    d.patternZoomY = 52;
    d.reliefZoomX = 53;
    d.reliefZoomY = 54;
    d.patternOpacity = 55;
    d.reliefStrength = 56;
    d.patternBlur = 3;
    d.fillColourMode = true;
    d.patternClipY = true;
    d.patternClipX = true;
    d.reliefClipY = false;
    d.reliefClipX = false;
    d.shadowFromVisitMask = true;
    d.reliefRefOn = true;
    d.reliefRef = 100;
    d.fillColour = QColor(1, 2, 3);
    d.reliefOn = true;
    d.keyColourOn = {true, false, true, false, true};
    d.keyColour = {QColor(9, 8, 7), QColor(6, 5, 4), QColor(3, 2, 1), QColor(0, 0, 1), QColor(200, 100, 50)};
    d.keyTolerance = {1, 2, 3, 4, 5};
    d.patternOffset = QPoint(-1, -2);
    d.patternOrigin = QPoint(3, 4);
    d.reliefOffset = QPoint(-5, -6);
    d.reliefOrigin = QPoint(7, 8);
    d.patternMirrorX = true;
    d.reliefMirrorY = true;
    d.patternOn = false;
    d.regionOption = 9;
    d.depthScale = 2.5;
    d.scaleMode = 2;
    d.reliefScaleMode = 3;
    d.patternRepeat = 120;
    d.reliefRepeat = 130;
    d.patternDpi = 300;
    d.reliefDpi = 72;
    d.toneMode = 1;
    d.toneAmount = 4;
    d.folds = {dzt::FoldSpec{{QPoint(1, 2), QPoint(3, 4), QPoint(5, 6)}, 2},
               dzt::FoldSpec{{QPoint(-1, 0), QPoint(0, 0), QPoint(9, 9)}, 4}};
    d.patternTarget = 1;
    return d;
}

// The region record as the template writer stores it in an 8 x 4 document.
std::vector<std::uint8_t> regionBytes(const dzt::MappingSpec& region) {
    return toBytes(dzt::writeMappingRecord(region, 8, 4));
}

// Returns the region even when the read failed, so that a test can look at the fields read before
// the failure. The result and the final stream offset come back through ok and end, and either may
// be null.
std::unique_ptr<Data3D3> readRegion(const std::vector<std::uint8_t>& bytes, bool* ok = nullptr,
                                    std::size_t* end = nullptr) {
    ByteCursor in(bytes.data(), bytes.size());
    auto region = std::make_unique<Data3D3>();
    bool result = region->readRecord(in);
    if (ok) *ok = result;
    if (end) *end = in.offset();
    return region;
}

// Writes the same region at versions 1 to 10 and reads each back. A field newer than the version
// must show the value expected without it, never the one in sourceRegion; since the two differ, a
// field read too early or too late is noticed.
TEST(RegionRecord, EachVersionReadsItsFieldsAndKeepsTheRest) {
    const Data3D3 initial;
    for (int r = 1; r <= 10; ++r) {
        SCOPED_TRACE(r);
        const dzt::MappingSpec src = sourceRegion(r);
        const std::vector<std::uint8_t> bytes = regionBytes(src);
        bool ok = false;
        std::size_t end = 0;
        auto dp = readRegion(bytes, &ok, &end);
        Data3D3& d = *dp;
        ASSERT_TRUE(ok);
        // Reading to exactly the last byte shows that writer and reader agree on which fields this
        // version has, even those with no check of their own below.
        EXPECT_EQ(end, bytes.size());
        // Present in every version.
        ASSERT_EQ(d.meshPoints.size(), 6u);
        // Column 2 of row 1 is index 1 * 3 + 2 = 5, hence 5 + 0.25. The next check takes index 1,
        // which is odd and so has its key flag set.
        EXPECT_EQ(d.node(2, 1)->x, 5.25);
        EXPECT_EQ(d.node(1, 0)->keyFlag, 1);
        EXPECT_TRUE(d.hasMesh);
        EXPECT_FALSE(d.ignoreRegion);
        EXPECT_EQ(d.regionMask.size(), QSize(8, 4));
        EXPECT_EQ(d.regionMask.constScanLine(1)[0], 0xA5);
        ASSERT_TRUE(d.pattern);
        EXPECT_EQ(d.pattern->pixel(3, 2), qRgba(10, 20, 30, 255));
        // sourceRegion sets no relief picture, so none may appear here.
        EXPECT_EQ(d.relief, nullptr);
        EXPECT_EQ(d.reliefSin, 0.125);
        EXPECT_EQ(d.unitHeight, 12);
        EXPECT_EQ(d.reliefStrength, 56);
        EXPECT_EQ(d.patternBlur, 3);
        EXPECT_TRUE(d.reliefRefOn);
        EXPECT_FALSE(d.reliefClipX);
        EXPECT_EQ(d.reliefRef, 100);
        EXPECT_EQ(d.fillColour, QColor(1, 2, 3));
        EXPECT_EQ(d.keyColourOn, src.keyColourOn);
        EXPECT_EQ(d.keyColour[4], QColor(200, 100, 50));
        EXPECT_EQ(d.keyTolerance[4], 5);
        EXPECT_EQ(d.patternOffsetY, -2);
        EXPECT_EQ(d.reliefOffsetX, -5);
        // Origins from 4, mirrors from 2, pattern switch from 3 (2 sets it).
        EXPECT_EQ(d.patternOriginY, r >= 4 ? 4 : 0);
        EXPECT_EQ(d.reliefOriginX, r >= 4 ? 7 : 0);
        EXPECT_EQ(d.patternMirrorX, r >= 2);
        EXPECT_EQ(d.reliefMirrorY, r >= 2);
        // The source stores false. Seeing true below version 3 therefore means the stored switch
        // was not used.
        EXPECT_EQ(d.patternOn, r < 3);
        EXPECT_EQ(d.regionOption, r >= 5 ? 9 : 0);
        EXPECT_EQ(d.depthScale, r >= 6 ? 2.5 : 5.0);
        EXPECT_EQ(d.reliefScaleMode, r >= 6 ? 3 : 0);
        EXPECT_EQ(d.patternRepeat, r >= 6 ? 120 : 0);
        EXPECT_EQ(d.patternDpi, r >= 6 ? 300 : 160);
        EXPECT_EQ(d.reliefDpi, r >= 6 ? 72 : 160);
        // Compared with a freshly made region instead of a literal, so the check follows the class
        // if its initial value changes.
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

// Stores one colour with alpha 4 at versions 10 and 9. Version 10 returns the alpha; version 9
// loses it, and the expected colour is then built without one, which QColor takes as fully opaque.
TEST(RegionRecord, VersionTenColoursAreRecordsWithAlpha) {
    dzt::MappingSpec src = sourceRegion(10);
    src.fillColour = QColor(1, 2, 3, 4);
    dzt::MappingSpec older = src;
    older.version = 9;
    EXPECT_EQ(readRegion(regionBytes(src))->fillColour, QColor(1, 2, 3, 4));
    EXPECT_EQ(readRegion(regionBytes(older))->fillColour, QColor(1, 2, 3));  // Windows values are opaque
}

// A further word follows the four bytes of the version. The read must succeed and leave the stream
// at offset 4, so that whatever comes after the record is still there for the next reader.
TEST(RegionRecord, VersionZeroReadsOnlyTheVersion) {
    dzt::MappingSpec src = sourceRegion(0);
    std::vector<std::uint8_t> bytes = regionBytes(src);
    ASSERT_EQ(bytes.size(), 4u);
    RawBytes next;
    next.i32(12345);
    test::append(bytes, next.bytes());
    ByteCursor in(bytes.data(), bytes.size());
    Data3D3 d;
    EXPECT_TRUE(d.readRecord(in));
    EXPECT_EQ(in.offset(), 4u);
    EXPECT_TRUE(d.regionMask.isNull());
    // Versions 1 to 5 end with 160 here although they store no such field, while version 0 leaves
    // 0. The 160 is thus a product of reading an old version, not something a region has before
    // that.
    EXPECT_EQ(d.patternDpi, 0);
}

// Each case gives the bytes the nodes take in the file and the nodes the region keeps, which are
// not the same thing. A node takes 40 bytes: 3 x 2 stores six, 240 bytes, and keeps them. 0 x 5
// still stores one node and 1 x 4 stores four, yet neither leaves any in memory, so the reader has
// to pass over bytes it does not keep.
TEST(MeshSection, CountsDecideNodesAndBytes) {
    struct Case {
        int meshVersion, columns, rows;
        std::size_t nodeBytes, meshNodes;
    };
    dzt::MappingSpec noMesh = sourceRegion(1);
    noMesh.meshVersion = 0;
    // The size of the same record without a mesh section. Subtracting it from a case's size leaves
    // the mesh section alone.
    const std::size_t withoutMesh = regionBytes(noMesh).size();
    for (Case c : {Case{1, 3, 2, 240, 6}, Case{1, 0, 5, 40, 0}, Case{1, 1, 4, 160, 0}, Case{0, 3, 2, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " v" << c.meshVersion);
        dzt::MappingSpec src = sourceRegion(1);
        src.meshVersion = c.meshVersion;
        src.xUnitCount = c.columns;
        src.yUnitCount = c.rows;
        // The node list is emptied, yet the sizes below still include nodes: the writer goes by
        // the two counts, not by the length of the list.
        src.nodes.clear();
        const std::vector<std::uint8_t> bytes = regionBytes(src);
        // The flag and two counts, then the nodes the counts call for.
        EXPECT_EQ(bytes.size() - withoutMesh, c.meshVersion >= 1 ? 9 + c.nodeBytes : 0);
        ByteCursor in(bytes.data(), bytes.size());
        Data3D3 d;
        d.readRecord(in);
        // This flag is stored after the mesh section, so reading it correctly shows that the
        // section was passed over by the right number of bytes.
        EXPECT_FALSE(d.ignoreRegion);
        EXPECT_EQ(d.meshPoints.size(), c.meshNodes);
        if (c.meshVersion >= 1) {
            EXPECT_EQ(d.xUnitCount, c.columns);
            EXPECT_EQ(d.yUnitCount, c.rows);
        }
    }
}

// Counts that cannot be real. Multiplied in 32 bits, 0x7FFFFFFF by itself wraps to 1 and would
// look like a tiny mesh; 100000 x 100000 is ten thousand million nodes, also beyond 32 bits. The
// record must fail with no nodes kept.
TEST(MeshSection, NegativeOrHugeCountsNeitherAllocateNorFault) {
    // Counts with no nodes behind them: the writer would write the nodes.
    for (auto [columns, rows] : {std::pair{-1, 5}, {0x7FFFFFFF, 0x7FFFFFFF}, {100000, 100000}}) {
        RawBytes w;
        // By hand in the order of the file: region version 10, mesh version 1, the mesh flag, the
        // two counts, then the ignore flag. Nothing follows, so even the negative count, which
        // lets reading go on, ends in a failed record.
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

// The folds and the tone amount come before the cut and must survive it. Of the four bytes of the
// pattern target one is left, and that byte must not reach the field, which stays 0.
TEST(RegionRecord, ShortReadKeepsWhatWasRead) {
    std::vector<std::uint8_t> bytes = regionBytes(sourceRegion(10));
    ASSERT_EQ(wordAt(bytes, bytes.size() - 4), 1u) << "the pattern target ends the record";
    bytes.resize(bytes.size() - 3);  // cuts into the pattern target
    bool ok = true;
    auto dp = readRegion(bytes, &ok);
    Data3D3& d = *dp;
    EXPECT_FALSE(ok);
    EXPECT_EQ(d.folds.size(), 2u);
    EXPECT_EQ(d.toneAmount, 4);
    EXPECT_EQ(d.patternTarget, 0);
}

// With the folds cleared, the last word of a version 8 record is their count, 0. Overwriting it
// claims over two thousand million folds with no byte behind them.
TEST(RegionRecord, HugeFoldCountFailsWithoutReserving) {
    dzt::MappingSpec src = sourceRegion(8);
    src.folds.clear();
    std::vector<std::uint8_t> bytes = regionBytes(src);
    ASSERT_EQ(wordAt(bytes, bytes.size() - 4), 0u) << "the fold count ends a version-8 record";
    putWord(bytes, bytes.size() - 4, 0x7FFFFFFFu);
    bool ok = true;
    auto dp = readRegion(bytes, &ok);
    Data3D3& d = *dp;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(d.folds.empty());
}

// ---- layers ------------------------------------------------------------------

dzt::LayerSpec sourceLayer(int version = 10) {
    dzt::LayerSpec l;
    l.version = version;
    l.width = 8;
    l.height = 6;
    l.shadowAngle = 45;
    // With 0.8 below this is a vector of length 1, since 0.36 + 0.64 = 1. Scaled by 5 it gives (3,
    // 4), the starting point of the version 1 shadow test.
    l.shadowOffsetX = 0.6;
    l.shadowOffsetY = 0.8;
    l.shadowOn = true;
    l.shadowStrength = 33;
    l.shadowScale = 5;
    l.shadowBlur = 2;
    l.shadowZoom = 100;
    l.name = QStringLiteral("Sleeve");
    l.visible = false;
    // Regions at their newest version whatever the layer's.
    l.mappings.push_back(sourceRegion(10));
    // A second region with default values makes the list longer than one, so the reader has to
    // find where the first region ends.
    l.mappings.push_back(dzt::MappingSpec{});
    l.layerMaskOn = false;
    l.layerValue = 42;
    l.layerImage = QImage(5, 4, QImage::Format_ARGB32);
    l.layerImage.fill(qRgb(0, 0, 200));
    return l;
}

// The 8 x 6 given here matches the size in sourceLayer; the shadow test relies on the centre (4,
// 3) that follows from it.
std::vector<std::uint8_t> layerBytes(const dzt::LayerSpec& layer) {
    return toBytes(dzt::writeLayerRecord(layer, 8, 6));
}

// The counterpart of readRegion: the layer is returned whether or not the read succeeded, with the
// result and the final offset in the optional outputs.
std::unique_ptr<TLayer> readLayer(const std::vector<std::uint8_t>& bytes, bool* ok = nullptr,
                                  std::size_t* end = nullptr) {
    ByteCursor in(bytes.data(), bytes.size());
    auto layer = std::make_unique<TLayer>();
    bool result = layer->readRecord(in);
    if (ok) *ok = result;
    if (end) *end = in.offset();
    return layer;
}

TEST(LayerRecord, EachVersionReadsItsFields) {
    for (int v : {2, 3, 4, 5, 6, 9, 10}) {
        SCOPED_TRACE(v);
        dzt::LayerSpec src = sourceLayer(v);
        src.extraCount = 1;
        // Five extra bytes that no check looks at. They matter through the end offset, which is
        // right only if the reader passes over them in the versions that store them.
        src.extraBlock = {1, 2, 3, 4, 5};
        const std::vector<std::uint8_t> bytes = layerBytes(src);
        bool ok = false;
        std::size_t end = 0;
        auto lp = readLayer(bytes, &ok, &end);
        TLayer& l = *lp;
        ASSERT_TRUE(ok);
        EXPECT_EQ(end, bytes.size());
        EXPECT_EQ(l.width, 8);
        EXPECT_EQ(l.centreX, 4);
        EXPECT_EQ(l.shadowCasterMask.size(), QSize(8, 6));
        EXPECT_EQ(l.shadowOffsetY, 0.8);
        EXPECT_EQ(l.shadowStrength, 33);
        EXPECT_EQ(l.shadowBlur, 2);
        EXPECT_EQ(l.name, QStringLiteral("Sleeve"));
        EXPECT_FALSE(l.visible);
        ASSERT_EQ(l.mappings.size(), 2u);
        // The region was written at version 10, so its pattern target arrives even in a version 2
        // layer: a region goes by its own version, not by the layer's.
        EXPECT_EQ(l.mappings[0]->patternTarget, 1);
        EXPECT_EQ(l.layerMaskOn, v < 3);
        EXPECT_EQ(l.layerValue, v >= 4 ? 42 : 0);
        EXPECT_EQ(bool(l.layerImage), v >= 5);
        if (v >= 5) {
            ASSERT_EQ(l.layerImage->size(), QSize(5, 4));
            EXPECT_EQ(l.layerImage->pixel(4, 3), qRgb(0, 0, 200));
            // sourceLayer sets only the first picture, yet a second one of the same size is
            // expected after reading.
            ASSERT_TRUE(l.secondLayerImage);
            EXPECT_EQ(l.secondLayerImage->size(), QSize(5, 4));
        }
    }
}

// Only the version word is stored. The angle must be 315 and not the 45 of sourceLayer, and with
// no size known the shadow mask stays null.
TEST(LayerRecord, VersionZeroKeepsInitialValuesAndNoSize) {
    const std::vector<std::uint8_t> bytes = layerBytes(sourceLayer(0));
    ASSERT_EQ(bytes.size(), 4u);
    bool ok = false;
    auto lp = readLayer(bytes, &ok);
    TLayer& l = *lp;
    EXPECT_TRUE(ok);
    EXPECT_EQ(l.width, 0);
    EXPECT_TRUE(l.shadowCasterMask.isNull());
    EXPECT_TRUE(l.mappings.empty());
    EXPECT_EQ(l.shadowAngle, 315.0);
}

TEST(LayerRecord, VersionOneConvertsTheOldShadow) {
    dzt::LayerSpec src = sourceLayer(1);
    src.mappings.clear();
    struct Case {
        double zoom, x, y;
    };
    // f = 100 / zoom - 1; vector = (f*cx + ox*s, oy*s - f*cy), centre (4, 3).
    for (Case c : {Case{100, 3, 4}, Case{50, 7, 1}, Case{200, 1, 5.5}}) {
        src.shadowZoom = c.zoom;
        auto lp = readLayer(layerBytes(src));
        TLayer& l = *lp;
        // Scale and offset are checked as a product, because it is the vector that the conversion
        // has to keep. Only at zoom 100, where f is 0 and nothing moves, are the separate parts
        // known to be the original 5 and 0.6.
        EXPECT_NEAR(l.shadowScale * l.shadowOffsetX, c.x, 1e-12) << c.zoom;
        EXPECT_NEAR(l.shadowScale * l.shadowOffsetY, c.y, 1e-12) << c.zoom;
        if (c.zoom == 100) {
            EXPECT_DOUBLE_EQ(l.shadowScale, 5);
            EXPECT_DOUBLE_EQ(l.shadowOffsetX, 0.6);
        }
    }
}

TEST(LayerRecord, EmptyNameConsumesOneByte) {
    dzt::LayerSpec src = sourceLayer(10);
    src.name.clear();
    const std::vector<std::uint8_t> bytes = layerBytes(src);
    std::size_t end = 0;
    auto lp = readLayer(bytes, nullptr, &end);
    TLayer& l = *lp;
    EXPECT_TRUE(l.name.isEmpty());
    // The fields after the name are read from the right place only if the empty name took the
    // bytes the writer gave it.
    EXPECT_EQ(end, bytes.size());
}

TEST(LayerRecord, NameStopsAtZeroByte) {
    dzt::LayerSpec src = sourceLayer(10);
    // The explicit length carries the zero byte into the string; without it the conversion would
    // stop at "Ab" and the test would lose its point.
    src.name = QString::fromLatin1("Ab\0cd", 5);
    const std::vector<std::uint8_t> bytes = layerBytes(src);
    std::size_t end = 0;
    auto lp = readLayer(bytes, nullptr, &end);
    TLayer& l = *lp;
    EXPECT_EQ(l.name, QStringLiteral("Ab"));
    EXPECT_EQ(end, bytes.size());
}

TEST(LayerRecord, ExtraBlockOnlyWithCountAndBadLengthsFail) {
    dzt::LayerSpec src = sourceLayer(6);
    src.mappings.clear();
    // Without a picture or regions the record is short, and its last word is the extra count that
    // the cases below replace.
    src.layerImage = QImage();
    // Extra count 0 ends the record: no length follows.
    const std::vector<std::uint8_t> plain = layerBytes(src);
    ASSERT_EQ(wordAt(plain, plain.size() - 4), 0u);
    {
        std::size_t end = 0;
        bool ok = false;
        readLayer(plain, &ok, &end);
        EXPECT_TRUE(ok);
        EXPECT_EQ(end, plain.size());
    }
    // A count of 1 with lengths the writer never stores.
    const std::vector<std::uint8_t> head(plain.begin(), plain.end() - 4);
    // None of these can become a byte count: one is negative by a whole byte, one is not a number,
    // and 1e300 is larger than any integer type holds.
    for (double length : {-1.0, std::nan(""), 1e300}) {
        std::vector<std::uint8_t> bytes = head;
        RawBytes tail;
        tail.i32(1);
        tail.f64(length);
        test::append(bytes, tail.bytes());
        bool ok = true;
        readLayer(bytes, &ok);
        EXPECT_FALSE(ok) << length;
    }
    // The length is truncated toward zero: a fraction below one byte, either
    // side of zero, skips nothing and is no failure.
    for (auto [length, skipped] : {std::pair{2.9, 2}, std::pair{0.5, 0}, std::pair{-0.5, 0}}) {
        std::vector<std::uint8_t> bytes = head;
        RawBytes tail;
        tail.i32(1);
        tail.f64(length);
        // Three bytes are there to be skipped, so the end offset shows how many were. A length of
        // 2.9 skips two and leaves one.
        tail.zeros(3);
        test::append(bytes, tail.bytes());
        bool ok = false;
        std::size_t end = 0;
        readLayer(bytes, &ok, &end);
        EXPECT_TRUE(ok) << length;
        EXPECT_EQ(end, bytes.size() - 3 + std::size_t(skipped)) << length;
    }
}

TEST(LayerRecord, ShortReadKeepsReadFieldsAndRegions) {
    std::vector<std::uint8_t> bytes = layerBytes(sourceLayer(10));
    bytes.resize(bytes.size() - 2);
    bool ok = true;
    auto lp = readLayer(bytes, &ok);
    TLayer& l = *lp;
    EXPECT_FALSE(ok);
    EXPECT_EQ(l.name, QStringLiteral("Sleeve"));
    EXPECT_EQ(l.mappings.size(), 2u);
    EXPECT_EQ(l.layerValue, 42);
}

// 65536 x 65536 is 2 to the power 32 pixels, which wraps to 0 in 32 bits. The context version of
// readRecord is called directly because its refused flag tells a size over the limits from a
// record that merely ended early.
TEST(LayerRecord, HugeSizeIsRefused) {
    dzt::LayerSpec src = sourceLayer(10);
    src.width = 1 << 16;
    src.height = 1 << 16;
    src.mappings.clear();
    const std::vector<std::uint8_t> bytes = layerBytes(src);
    ByteCursor in(bytes.data(), bytes.size());
    ReadContext ctx{Limits{}};
    TLayer l;
    EXPECT_FALSE(l.readRecord(in, ctx));
    EXPECT_TRUE(ctx.refused);
    EXPECT_TRUE(l.shadowImage.isNull());
}

TEST(LayerRecord, TruncatedAnywhereFailsCleanly) {
    for (int v : {4, 10}) {
        const std::vector<std::uint8_t> bytes = layerBytes(sourceLayer(v));
        // A step of 3 against four-byte words makes the cuts fall at every position within a word.
        // The last cut is still short of the full size, so each read must fail.
        for (std::size_t cut = 0; cut < bytes.size(); cut += 3) {
            ByteCursor in(bytes.data(), cut);
            TLayer l;
            EXPECT_FALSE(l.readRecord(in)) << v << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace loom
