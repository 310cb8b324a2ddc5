#include "core/parallel.h"
#include "mapping_fixture.h"
#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace loom {
namespace {

using test::bitAt;
using test::makePattern;
using test::MappingScene;
using test::px;

constexpr QRgb kSentinel = 0xff123456;

void fillWork(MappingScene& s, QRgb c) { s.doc.workImage.fill(c); }

// Pattern pixels per mesh unit: unitWidth x 100 / zoom with scale mode 0.
void unitScale(Data3D3& r, int pixelsPerUnit) {
    r.scaleMode = 0;
    r.unitWidth = r.unitHeight = pixelsPerUnit;
    r.patternZoomX = r.patternZoomY = 100;
}

TEST(ScaleModes, Figures) {
    using mapping::scaleFor;
    const double ruler = 50.0 / 100.0;  // ruler length 50 over 100 pixels
    struct Case {
        int mode, unit;
        double zoom;
        int dpi, repeat, width;
        float expect;
    } cases[] = {
        {0, 10, 100, 0, 0, 0, 10},   // 10 pattern pixels per unit
        {0, 10, 200, 0, 0, 0, 5},    // zoom 200: 5
        {1, 10, 100, 160, 0, 0, 5},  // 160 dpi x (0.5 x 10) / 160
        {2, 10, 100, 160, 50, 100, 10}, {3, 10, 100, 80, 25, 100, 10},
    };
    for (const Case& c : cases) {
        const mapping::Scale s = scaleFor(c.mode, c.unit, c.unit, c.zoom, c.zoom, c.dpi, c.repeat, c.width, ruler);
        EXPECT_FLOAT_EQ(s.x, c.expect) << "mode " << c.mode;
        EXPECT_FLOAT_EQ(s.y, c.expect) << "mode " << c.mode;
        EXPECT_TRUE(s.usable());
    }
    const double coincide = 50.0 / 0.0;
    EXPECT_FALSE(scaleFor(1, 10, 10, 100, 100, 160, 0, 0, coincide).usable());
    EXPECT_FALSE(scaleFor(2, 10, 10, 100, 100, 160, 0, 100, ruler).usable());  // repeat 0
    EXPECT_FALSE(scaleFor(0, 10, 10, 0, 100, 0, 0, 0, ruler).usable());        // zoom 0
}

// Two cells side by side over a 20 x 10 rectangle at (5, 5); a pattern of
// vertical stripes (colour = column) so that every sample shows where it came
// from.
std::unique_ptr<MappingScene> stripedScene(int cols = 3, int rows = 2) {
    auto owned = std::make_unique<MappingScene>(40, 30);
    MappingScene& s = *owned;
    s.regularMesh(cols, rows, 5, 5, 10, 10);
    Data3D3& r = *s.region;
    r.pattern = std::make_unique<QImage>(makePattern(64, 64, [](int x, int) { return qRgb(x * 3, 0, 255 - x * 3); }));
    unitScale(r, 10);
    return owned;
}

TEST(Folds, DisplacementFigures) {
    using mapping::FoldRecord;
    // Worked by hand from the two fold lines through the apex; the weight is
    // sqrt(1 - j / Y) before the apex and sqrt((j - Y) / (y1 - Y)) after it.
    const FoldRecord before{6, 4, 3, 0, 8, 0, 1};
    const FoldRecord after{6, 4, 3, 8, 8, 8, 2};
    const FoldRecord columns{4, 6, 0, 3, 0, 8, 3};
    const float w1 = 3.125f * std::sqrt(0.75f), w2 = 3.4375f * std::sqrt(0.5f);
    struct Case {
        const char* name;
        std::vector<FoldRecord> folds;
        int i, j;
        float u, v, du, dv;
    } cases[] = {
        {"kind 1, cell left of the fold line", {before}, 2, 1, 0.5f, 0, -w1, 0},
        {"kind 1, cell right of the fold line", {before}, 5, 1, 0.5f, 0, w1, 0},
        {"kind 1 does not act at or after the apex row", {before}, 5, 4, 0.5f, 0, 0, 0},
        {"kind 2 after the apex row", {after}, 7, 6, 0.25f, 0, w2, 0},
        {"kind 3 moves v along columns", {columns}, 1, 2, 0, 0.5f, 0, -w1},
        {"records add up", {before, before}, 5, 1, 0.5f, 0, 2 * w1, 0},
        {"apex on the first point's row is skipped", {FoldRecord{6, 4, 3, 4, 8, 0, 1}}, 5, 1, 0.5f, 0, 0, 0},
        {"kind 1 with its apex on row 0 is skipped", {FoldRecord{6, 0, 3, 4, 8, 4, 1}}, 5, 1, 0.5f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float du = 9, dv = 9;
        mapping::foldDisplacement(c.folds, c.i, c.j, c.u, c.v, du, dv);
        EXPECT_NEAR(du, c.du, 1e-5);
        EXPECT_NEAR(dv, c.dv, 1e-5);
    }
}

TEST(RenderMapping, FlatMeshShowsPatternColoursUnchanged) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    // Uniform pattern: the footprint average is the colour itself.
    r.pattern = std::make_unique<QImage>(makePattern(16, 16, [](int, int) { return qRgb(10, 200, 90); }));
    s.render();
    EXPECT_FALSE(r.dirty);
    EXPECT_EQ(r.boxX, 5);
    EXPECT_EQ(r.boxY, 5);
    EXPECT_EQ(r.boxWidth, 21);
    EXPECT_EQ(r.boxHeight, 11);
    for (int y = 5; y <= 15; ++y)
        for (int x = 5; x <= 25; ++x) {
            ASSERT_EQ(px(s.doc.workImage, x, y), qRgb(10, 200, 90)) << x << "," << y;
            ASSERT_FALSE(bitAt(s.visit, x, y));
            ASSERT_FALSE(bitAt(s.cover, x, y));
        }
    EXPECT_TRUE(bitAt(s.visit, 4, 5));
    EXPECT_TRUE(bitAt(s.visit, 26, 15));
    EXPECT_EQ(px(r.boxImage, 0, 0), qRgb(10, 200, 90));
}

TEST(RenderMapping, RotationMirrorAndOffsetPlaceThePattern) {
    // One cell of 10 x 10 pixels and 10 pattern pixels per unit: inside the
    // cell every pixel's footprint is the single pattern pixel (X, Y), and
    // the pattern's colour tells which one it was.
    struct Case {
        const char* name;
        double cos, sin;
        bool mirrorX, mirrorY;
        int offsetX, offsetY;
        int X, Y;  // pattern pixel expected for document pixel (3, 4)
    } cases[] = {
        {"plain", 1, 0, false, false, 0, 0, 3, 4},
        {"offset", 1, 0, false, false, 5, 2, 8, 6},
        {"mirror x adds the width when no offset", 1, 0, true, false, 0, 0, 13, 4},
        {"mirror y adds the height when no offset", 1, 0, false, true, 0, 0, 3, 12},
        {"mirror with an offset wraps", 1, 0, true, false, 2, 0, 15, 4},
        // X = trunc(-4 + 0.5) = -3 (toward zero), wrapped to 13.
        {"quarter turn rounds toward zero", 0, 1, false, false, 0, 0, 13, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MappingScene s(20, 20);
        s.regularMesh(2, 2, 0, 0, 10, 10);
        Data3D3& r = *s.region;
        r.pattern = std::make_unique<QImage>(makePattern(16, 16, [](int x, int y) { return qRgb(x * 10, y * 10, 7); }));
        unitScale(r, 10);
        r.patternCos = c.cos, r.patternSin = c.sin;
        r.patternMirrorX = c.mirrorX, r.patternMirrorY = c.mirrorY;
        r.patternOffsetX = c.offsetX, r.patternOffsetY = c.offsetY;
        for (WarpMode mode : {WarpMode::Sequential, WarpMode::Parallel}) {
            s.render(mode);
            EXPECT_EQ(px(s.doc.workImage, 3, 4), qRgb(c.X * 10, c.Y * 10, 7));
        }
    }
}

TEST(RenderMapping, SharedEdgePixelsBelongToTheFirstCellInCellOrder) {
    // A fold that acts only on cell row 0 (kind 1, apex row 1) stretches the
    // pattern there five-fold, so the pixels of the edge shared with cell row
    // 1 show which cell drew them. Likewise a kind-3 fold on cell column 0
    // for the vertical shared edge, with horizontal stripes.
    {
        auto owned = stripedScene(2, 3);
        MappingScene& s = *owned;  // one column of two cells stacked
        Data3D3& r = *s.region;
        Fold f;
        f.points = {QPoint(0, 1), QPoint(0, 0), QPoint(-4, 0)};
        f.kind = 1;
        r.folds.push_back(f);
        s.render();
        const int edge = 15;  // row shared by cells (0, 0) and (0, 1)
        int differ = 0;
        for (int x = 7; x <= 13; ++x) {
            EXPECT_EQ(px(s.doc.workImage, x, edge), px(s.doc.workImage, x, edge - 1)) << x;
            differ += px(s.doc.workImage, x, edge) != px(s.doc.workImage, x, edge + 1);
        }
        EXPECT_GT(differ, 4);
    }
    {
        auto owned = stripedScene(3, 2);
        MappingScene& s = *owned;
        Data3D3& r = *s.region;
        r.pattern =
            std::make_unique<QImage>(makePattern(64, 64, [](int, int y) { return qRgb(y * 3, 0, 255 - y * 3); }));
        Fold f;
        f.points = {QPoint(1, 0), QPoint(0, 0), QPoint(0, -4)};
        f.kind = 3;
        r.folds.push_back(f);
        s.render();
        const int edge = 15;  // column shared by cells (0, 0) and (1, 0)
        int differ = 0;
        for (int y = 7; y <= 13; ++y) {
            EXPECT_EQ(px(s.doc.workImage, edge, y), px(s.doc.workImage, edge - 1, y)) << y;
            differ += px(s.doc.workImage, edge, y) != px(s.doc.workImage, edge + 1, y);
        }
        EXPECT_GT(differ, 4);
    }
}

TEST(RenderMapping, ClipLeftOfThePatternLeavesPixelsTransparent) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    r.patternClipX = true;
    r.patternOriginX = 1;  // cell column 0 maps to pattern x in [-10, 0)
    fillWork(s, kSentinel);
    s.render();
    for (int y = 6; y <= 14; ++y) {
        for (int x = 6; x <= 13; ++x) {
            ASSERT_FALSE(bitAt(s.visit, x, y)) << x << "," << y;  // processed
            ASSERT_TRUE(bitAt(s.cover, x, y)) << x << "," << y;   // but not covered
            ASSERT_EQ(px(s.doc.workImage, x, y), kSentinel);      // and not written
        }
        for (int x = 17; x <= 24; ++x) {
            ASSERT_FALSE(bitAt(s.cover, x, y));
            ASSERT_NE(px(s.doc.workImage, x, y), kSentinel);
        }
    }
}

TEST(RenderMapping, KeyColouredPatternPixelsAverageWithTheOutputPicture) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    // Even columns white (keyed, tolerance 3), odd columns blue 200; 4
    // pattern pixels per document pixel so that every footprint spans both.
    r.pattern = std::make_unique<QImage>(
        makePattern(64, 64, [](int x, int) { return x % 2 ? qRgb(0, 0, 200) : qRgb(254, 255, 253); }));
    unitScale(r, 40);
    r.keyColourOn[2] = true;
    r.keyColour[2] = Qt::white;
    r.keyTolerance[2] = 3;
    s.doc.outputImage.fill(qRgb(0, 100, 0));
    s.render();
    EXPECT_TRUE(r.anyKeyColour);
    for (int y = 7; y <= 13; ++y)
        for (int x = 7; x <= 23; ++x) {
            const QRgb c = px(s.doc.workImage, x, y);
            SCOPED_TRACE(testing::Message() << x << "," << y << " " << std::hex << c);
            EXPECT_EQ(qRed(c), 0);
            EXPECT_GT(qGreen(c), 0);
            EXPECT_GT(qBlue(c), 0);
            // keyed share x 100 + unkeyed share x 200, integer-divided.
            EXPECT_NEAR(2 * qGreen(c) + qBlue(c), 200, 3);
        }

    // A footprint made only of keyed pixels is transparent.
    r.pattern = std::make_unique<QImage>(makePattern(64, 64, [](int, int) { return qRgb(255, 255, 255); }));
    fillWork(s, kSentinel);
    s.render();
    for (int y = 5; y <= 15; ++y)
        for (int x = 5; x <= 25; ++x) {
            ASSERT_TRUE(bitAt(s.cover, x, y));
            ASSERT_FALSE(bitAt(s.visit, x, y));
            ASSERT_EQ(px(s.doc.workImage, x, y), kSentinel);
        }
}

TEST(RenderMapping, RegionMaskLimitsThePixelsUnlessIgnored) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    r.ignoreRegion = false;
    // Only the left half of the rectangle is inside the region.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x <= 12; ++x) clearMaskBit(r.regionMask.scanLine(y), x);
    s.render();
    EXPECT_EQ(r.boxX, 5);
    EXPECT_EQ(r.boxWidth, 8);
    EXPECT_TRUE(bitAt(s.visit, 13, 10));
}

TEST(RenderMapping, UnpatternedRegionWritesTheGreyLightLevel) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    r.pattern.reset();
    // Shade offsets lower every cell's light from 255 to 200.
    for (auto& n : r.meshPoints) n.shadeOffset = -55;
    fillWork(s, kSentinel);
    s.render();
    EXPECT_EQ(px(s.doc.workImage, 0, 0), 0xffffffffu);  // white outside the cells
    for (int y = 5; y <= 15; ++y)
        for (int x = 5; x <= 25; ++x) ASSERT_EQ(px(s.doc.workImage, x, y), qRgb(200, 200, 200));
}

TEST(RenderMapping, FillColourIsShadedOrKeyedOut) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    r.pattern.reset();
    r.fillColourMode = true;
    r.fillColour = QColor(100, 150, 250);
    for (auto& n : r.meshPoints) n.shadeOffset = 255;  // light 510: doubled, limited
    s.render();
    EXPECT_EQ(px(s.doc.workImage, 10, 10), qRgb(200, 255, 255));

    r.keyColourOn[0] = true;
    r.keyColour[0] = QColor(100, 150, 250);
    fillWork(s, kSentinel);
    s.render();
    EXPECT_EQ(px(s.doc.workImage, 10, 10), kSentinel);
    EXPECT_TRUE(bitAt(s.cover, 10, 10));
    EXPECT_FALSE(bitAt(s.visit, 10, 10));
}

TEST(RenderMapping, ReliefModulatesPatternAndFillsTheBrightnessTable) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    Data3D3& r = *s.region;
    r.pattern = std::make_unique<QImage>(makePattern(16, 16, [](int, int) { return qRgb(100, 100, 100); }));
    // A relief of luminance 192 everywhere: F = 64 / 128 + 1 = 1.5.
    r.relief = std::make_unique<QImage>(makePattern(8, 8, [](int, int) { return qRgb(192, 192, 192); }));
    r.reliefOn = true;
    r.reliefClipX = r.reliefClipY = false;
    r.reliefScaleMode = 0;
    s.render();
    EXPECT_EQ(px(s.doc.workImage, 10, 10), qRgb(150, 150, 150));
    EXPECT_TRUE(s.doc.brightnessTable.empty());  // patterned regions need none

    r.pattern.reset();  // unpatterned: the brightness goes to the table
    s.render();
    ASSERT_EQ(s.doc.brightnessTable.size(), std::size_t(40 * 30));
    EXPECT_EQ(s.doc.brightnessTable[10 * 40 + 10], 150);
    EXPECT_EQ(s.doc.brightnessTable[0], 100);
    ASSERT_EQ(r.boxBrightness.size(), std::size_t(r.boxWidth * r.boxHeight));
    EXPECT_EQ(r.boxBrightness[0], 150);
    EXPECT_EQ(r.boxBrightness[r.boxWidth - 1], 0);  // last column not copied
}

TEST(RenderMapping, DegenerateDataMapsNothing) {
    struct Case {
        const char* name;
        std::function<void(MappingScene&)> damage;
        bool refused;  // the warp reports the mesh as hostile
    } cases[] = {
        {"ruler points coincide",
         [](MappingScene& s) {
             s.region->scaleMode = 1;
             s.doc.rulerEnd = s.doc.rulerStart;
             s.doc.rulerLength = 10;
         },
         false},
        {"repeat width 0",
         [](MappingScene& s) {
             s.region->scaleMode = 2;
             s.region->patternRepeat = 0;
         },
         false},
        {"zoom 0", [](MappingScene& s) { s.region->patternZoomX = 0; }, false},
        {"pattern of width 0", [](MappingScene& s) { *s.region->pattern = QImage(); }, false},
        {"mesh outside the picture",
         [](MappingScene& s) {
             for (auto& n : s.region->meshPoints) n.x += 45;
         },
         false},
        {"mesh far outside the picture",
         [](MappingScene& s) {
             for (auto& n : s.region->meshPoints) n.x += 3e6;
         },
         false},
        {"cells that each cover the picture",
         [](MappingScene& s) {
             s.regularMesh(60, 60, 0, 0, 1, 1);
             for (int y = 0; y < 60; ++y)
                 for (int x = 0; x < 60; ++x)
                     s.region->node(x, y)->x = x % 2 ? -30 : 70, s.region->node(x, y)->y = y % 2 ? -20 : 50;
         },
         true},
    };
    for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto owned = stripedScene();
            MappingScene& s = *owned;
            c.damage(s);
            s.region->boxWidth = 7;  // stale values must go
            const WarpResult result = s.render(WarpMode::Parallel, quality);
            EXPECT_FALSE(s.region->dirty);
            EXPECT_EQ(s.region->boxWidth, 0);
            EXPECT_EQ(s.region->boxHeight, 0);
            EXPECT_TRUE(s.region->boxImage.isNull());
            EXPECT_EQ(result.refused, c.refused);
            EXPECT_EQ(result.skippedCells, 0);
        }
}

// A damaged node takes out only the cells it is a corner of; the others draw
// what they drew with every node intact.
TEST(RenderMapping, DamagedNodesSkipOnlyTheirCells) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(MeshNode&)> damage;
    } cases[] = {
        {"x not a number", [nan](MeshNode& n) { n.x = nan; }},
        {"y infinite", [](MeshNode& n) { n.y = -INFINITY; }},
        {"depth infinite", [](MeshNode& n) { n.depth = INFINITY; }},
        {"shade offset not a number", [nan](MeshNode& n) { n.shadeOffset = nan; }},
        {"x beyond the integer-safe range", [](MeshNode& n) { n.x = 1e12; }},
        {"y just beyond 2^24", [](MeshNode& n) { n.y = 16777217.0; }},
    };
    for (WarpMode mode : {WarpMode::Parallel, WarpMode::Sequential})
        for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
            auto intact = stripedScene(4, 3);  // 3 x 2 cells of 10 x 10
            intact->render(mode, quality);
            const QImage whole = intact->doc.workImage.copy();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                auto owned = stripedScene(4, 3);
                MappingScene& s = *owned;
                c.damage(*s.region->node(3, 0));  // corner of cell (2, 0) only
                const WarpResult result = s.render(mode, quality);
                EXPECT_EQ(result.skippedCells, 1);
                EXPECT_FALSE(result.refused);
                // The last cell column's upper cell (x 25..35, y 5..15) is gone;
                // pixels on its edges may belong to neighbours.
                EXPECT_TRUE(bitAt(s.visit, 31, 9));
                // The first cell column does not even share a light value
                // with the lost cell (the middle column does: its right
                // corners take the lost cell's light, now the fixed 127).
                int same = 0, drawn = 0;
                for (int y = 5; y <= 25; ++y)
                    for (int x = 5; x <= 14; ++x) {
                        if (bitAt(s.visit, x, y)) continue;
                        ++drawn;
                        same += px(s.doc.workImage, x, y) == px(whole, x, y);
                    }
                EXPECT_EQ(same, drawn);
                EXPECT_EQ(drawn, 210);
                // The cell below the damaged one still draws.
                EXPECT_FALSE(bitAt(s.visit, 31, 20));
            }
        }
}

TEST(RenderMapping, CellsOfZeroAreaAndTinyMeshesDoNotFail) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    for (auto& n : s.region->meshPoints) n.x = 12, n.y = 9;
    s.render();
    EXPECT_FALSE(s.region->dirty);
    EXPECT_LE(s.region->boxWidth, 1);

    MappingScene t(20, 20);
    t.region->allocateMesh(1, 4, Limits{});  // no mesh: stays dirty
    t.region->xUnitCount = 1;
    t.region->yUnitCount = 4;
    t.render();
    EXPECT_TRUE(t.region->dirty);
}

// A wavy mesh with folds, keys, relief and rotation: every path of the
// sampler takes part.
std::unique_ptr<MappingScene> busyScene() {
    auto owned = std::make_unique<MappingScene>(160, 120);
    MappingScene& s = *owned;
    s.regularMesh(13, 10, 8, 6, 11.5, 11.7);
    Data3D3& r = *s.region;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 13; ++x) {
            MeshNode* n = r.node(x, y);
            n->x += 4 * std::sin(y * 0.7);
            n->y += 3 * std::cos(x * 0.9);
            n->depth = 20 * std::sin(x * 0.5) * std::cos(y * 0.4);
        }
    r.pattern = std::make_unique<QImage>(makePattern(37, 29, [](int x, int y) {
        return (x * 7 + y * 3) % 11 == 0 ? qRgb(255, 255, 255) : qRgb(x * 6, y * 8, (x * y) % 256);
    }));
    unitScale(r, 23);
    r.patternCos = std::cos(0.3);
    r.patternSin = std::sin(0.3);
    r.patternMirrorY = true;
    r.keyColourOn[1] = true;
    r.keyColour[1] = Qt::white;
    r.keyTolerance[1] = 10;
    r.tintColour = QColor(200, 30, 0);
    Fold f;
    f.points = {QPoint(6, 4), QPoint(3, 0), QPoint(8, 0)};
    f.kind = 1;
    r.folds.push_back(f);
    r.relief = std::make_unique<QImage>(makePattern(13, 17, [](int x, int y) { return qRgb(x * 19, y * 15, 90); }));
    r.reliefOn = true;
    r.reliefClipX = false;
    s.doc.outputImage.fill(qRgb(40, 80, 120));
    return owned;
}

TEST(RenderMapping, ParallelWarpGivesTheSameBytesAsThePlainOne) {
    struct Result {
        QImage work, visit, cover, box;
    };
    auto run = [](WarpMode mode, int threads, bool big, RenderQuality quality) {
        setThreadCount(threads);
        auto owned = busyScene();
        MappingScene& s = *owned;
        if (big) unitScale(*s.region, 300);  // large footprints take the summed-area path
        s.doc.workImage.fill(kSentinel);
        s.render(mode, quality);
        setThreadCount(0);
        return Result{s.doc.workImage, s.visit, s.cover, s.region->boxImage};
    };
    for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine})
        for (bool big : {false, true}) {
            SCOPED_TRACE(big ? "large footprints" : "small footprints");
            SCOPED_TRACE(quality == RenderQuality::Fine ? "fine" : "exact");
            const Result plain = run(WarpMode::Sequential, 1, big, quality);
            for (int threads : {1, 2, 7, 0}) {
                const Result par = run(WarpMode::Parallel, threads, big, quality);
                EXPECT_TRUE(par.work == plain.work) << threads;
                EXPECT_TRUE(par.visit == plain.visit) << threads;
                EXPECT_TRUE(par.cover == plain.cover) << threads;
                EXPECT_TRUE(par.box == plain.box) << threads;
            }
            // Most processed pixels are drawn, some are keyed out.
            int visited = 0, covered = 0;
            for (int y = 0; y < plain.visit.height(); ++y)
                for (int x = 0; x < plain.visit.width(); ++x)
                    visited += !bitAt(plain.visit, x, y), covered += !bitAt(plain.cover, x, y);
            EXPECT_GT(visited, 10000);
            EXPECT_GT(covered, visited / 2);
            if (!big && quality == RenderQuality::Exact) {
                // Point-sampled key pixels are keyed out; wide footprints (and
                // the fine filter, whose keys here never reach half of a
                // footprint) always hold unkeyed pixels.
                EXPECT_LT(covered, visited);
            }
        }
}

// Two large skewed cells, each far beyond the pixels one piece of a fill
// takes: the parallel warp cuts them into pieces, and every piece must start
// from the footprint extents the plain warp has remembered by then.
std::unique_ptr<MappingScene> largeCellScene() {
    auto owned = std::make_unique<MappingScene>(520, 330);
    MappingScene& s = *owned;
    s.regularMesh(3, 2, 6, 8, 250, 300);
    Data3D3& r = *s.region;
    r.node(0, 0)->x += 30, r.node(2, 0)->y += 17, r.node(1, 1)->x -= 41, r.node(2, 1)->y -= 25;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) r.node(x, y)->depth = 15.0 * (x - 1) * (y ? 1 : -1);
    r.pattern = std::make_unique<QImage>(makePattern(41, 23, [](int x, int y) {
        return (x * 5 + y * 3) % 13 == 0 ? qRgb(255, 255, 255) : qRgb(x * 6, y * 11, (x ^ y) * 7);
    }));
    // Several pattern pixels per output pixel: the remembered extents
    // decide the footprints at the runs' ends.
    unitScale(r, 900);
    r.patternCos = std::cos(0.7);
    r.patternSin = std::sin(0.7);
    r.keyColourOn[0] = true;
    r.keyColour[0] = Qt::white;
    r.keyTolerance[0] = 12;
    r.relief = std::make_unique<QImage>(makePattern(19, 11, [](int x, int y) { return qRgb(x * 13, y * 23, 60); }));
    r.reliefOn = true;
    s.doc.outputImage.fill(qRgb(90, 60, 30));
    return owned;
}

TEST(RenderMapping, LargeCellsFilledInPiecesGiveTheSameBytes) {
    for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
        SCOPED_TRACE(quality == RenderQuality::Fine ? "fine" : "exact");
        auto render = [&](WarpMode mode, int threads) {
            setThreadCount(threads);
            auto owned = largeCellScene();
            owned->doc.workImage.fill(kSentinel);
            owned->render(mode, quality);
            setThreadCount(0);
            return owned;
        };
        const auto plain = render(WarpMode::Sequential, 1);
        int covered = 0;
        for (int y = 0; y < plain->cover.height(); ++y)
            for (int x = 0; x < plain->cover.width(); ++x) covered += !bitAt(plain->cover, x, y);
        EXPECT_GT(covered, 100000) << "the cells must be large enough to be cut";
        for (int threads : {1, 2, 7, 0}) {
            const auto par = render(WarpMode::Parallel, threads);
            EXPECT_TRUE(par->doc.workImage == plain->doc.workImage) << threads;
            EXPECT_TRUE(par->visit == plain->visit) << threads;
            EXPECT_TRUE(par->cover == plain->cover) << threads;
            EXPECT_TRUE(par->region->boxImage == plain->region->boxImage) << threads;
        }
    }
}

TEST(RenderMapping, CleanRegionIsNotWarpedAgain) {
    auto owned = stripedScene();
    MappingScene& s = *owned;
    s.render();
    s.doc.workImage.fill(kSentinel);
    s.region->dirty = false;
    renderMapping(s.doc, *s.region, s.doc.workImage, 40, 30);
    EXPECT_EQ(px(s.doc.workImage, 10, 10), kSentinel);
}

TEST(RenderMapping, TangledMeshesGiveTheSameBytesInBothWarps) {
    // Jittered meshes whose cells overlap, fold over and poke out of the
    // picture: ownership must be settled the same way by both warps.
    std::uint32_t seed = 2024;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t start = seed;
        auto run = [&](WarpMode mode, RenderQuality quality) {
            seed = start;
            auto owned = busyScene();
            MappingScene& s = *owned;
            for (auto& n : s.region->meshPoints) {
                n.x += double(int(next() % 61) - 30);
                n.y += double(int(next() % 61) - 30);
            }
            s.region->patternClipX = round % 2 == 1;
            s.doc.workImage.fill(kSentinel);
            s.render(mode, quality);
            return std::make_pair(s.doc.workImage, s.cover);
        };
        for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
            const auto plain = run(WarpMode::Sequential, quality);
            const auto fast = run(WarpMode::Parallel, quality);
            EXPECT_TRUE(plain.first == fast.first);
            EXPECT_TRUE(plain.second == fast.second);
        }
    }
}

// The parallel warp fills cells with its own fast kernels (coordinates a row
// at a time, an inlined sampler, row shading); every setting that steers them
// must give the plain warp's bytes, in both qualities and at any thread
// count.
TEST(RenderMapping, FastCellFillGivesThePlainBytesForEverySetting) {
    struct Case {
        const char* name;
        std::function<void(MappingScene&)> change;
    } cases[] = {
        {"folds, keys, relief, rotation, tint", [](MappingScene&) {}},
        {"plain mapping: no folds, rotation, keys, relief or tint",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.folds.clear();
             r.patternCos = 1, r.patternSin = 0, r.patternMirrorY = false;
             r.keyColourOn[1] = false;
             r.reliefOn = false;
             r.tintColour = Qt::black;
         }},
        {"mirrored both ways with offsets",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.patternMirrorX = r.patternMirrorY = true;
             r.patternOffsetX = 5, r.patternOffsetY = -9;
         }},
        {"mirrored without offsets, origin moved",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.patternMirrorX = true;
             r.patternOriginX = 3, r.patternOriginY = -2;
         }},
        {"clipped both ways",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.patternClipX = r.patternClipY = true;
             r.patternOriginX = 4, r.patternOriginY = 3;
         }},
        {"wide footprints with keys", [](MappingScene& s) { unitScale(*s.region, 90); }},
        {"footprints wrapping round a small pattern",
         [](MappingScene& s) {
             s.region->pattern =
                 std::make_unique<QImage>(makePattern(3, 5, [](int x, int y) { return qRgb(x * 90, y * 60, 200); }));
             unitScale(*s.region, 17);
         }},
        {"fill colour, shaded",
         [](MappingScene& s) {
             s.region->fillColourMode = true;
             s.region->fillColour = QColor(30, 140, 220);
         }},
        {"fill colour, keyed out",
         [](MappingScene& s) {
             s.region->fillColourMode = true;
             s.region->fillColour = Qt::white;
         }},
        {"pattern off", [](MappingScene& s) { s.region->patternOn = false; }},
        {"pattern off, region mask used",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.patternOn = false;
             r.ignoreRegion = false;
             for (int y = 0; y < 120; ++y)
                 for (int x = 0; x < 160; ++x)
                     if ((x / 9 + y / 7) % 3 != 0) clearMaskBit(r.regionMask.scanLine(y), x);
         }},
        {"no pattern: relief into the brightness table", [](MappingScene& s) { s.region->pattern.reset(); }},
        {"relief clipped and mirrored",
         [](MappingScene& s) {
             Data3D3& r = *s.region;
             r.reliefClipX = r.reliefClipY = true;
             r.reliefMirrorX = true;
             r.reliefOffsetX = 2;
         }},
        {"cells reaching past the picture",
         [](MappingScene& s) {
             for (auto& n : s.region->meshPoints) n.x -= 40, n.y += 50;
         }},
    };
    struct Result {
        QImage work, visit, cover, box;
        std::vector<std::int32_t> brightness;
    };
    for (const Case& c : cases)
        for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(quality == RenderQuality::Fine ? "fine" : "exact");
            auto run = [&](WarpMode mode, int threads) {
                setThreadCount(threads);
                auto owned = busyScene();
                MappingScene& s = *owned;
                c.change(s);
                s.doc.workImage.fill(kSentinel);
                s.render(mode, quality);
                setThreadCount(0);
                return Result{s.doc.workImage, s.visit, s.cover, s.region->boxImage, s.doc.brightnessTable};
            };
            const Result plain = run(WarpMode::Sequential, 1);
            for (int threads : {1, 3, 0}) {
                const Result fast = run(WarpMode::Parallel, threads);
                EXPECT_TRUE(fast.work == plain.work) << threads;
                EXPECT_TRUE(fast.visit == plain.visit) << threads;
                EXPECT_TRUE(fast.cover == plain.cover) << threads;
                EXPECT_TRUE(fast.box == plain.box) << threads;
                EXPECT_EQ(fast.brightness, plain.brightness) << threads;
            }
        }
}

// Settings no real template has: the fine sampler must neither hang nor
// read outside the pattern, and must give the same bytes in both warps.
TEST(RenderMapping, FineSamplingSurvivesHostileSettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(Data3D3&)> change;
    } cases[] = {
        {"rotation not a number", [nan](Data3D3& r) { r.patternCos = nan; }},
        {"enormous scale",
         [](Data3D3& r) {
             r.unitWidth = 2000000000;
             r.patternZoomX = 1e-3;
         }},
        {"scale just under the coordinate limit", [](Data3D3& r) { r.unitWidth = r.unitHeight = 1 << 24; }},
        {"vanishing scale",
         [](Data3D3& r) {
             r.unitWidth = r.unitHeight = 1;
             r.patternZoomX = r.patternZoomY = 1e9;
         }},
        {"huge offsets, clipped",
         [](Data3D3& r) {
             r.patternOffsetX = 1 << 29;
             r.patternClipX = r.patternClipY = true;
         }},
        {"relief scale not finite", [](Data3D3& r) { r.reliefZoomX = 0; }},
        {"relief rotation huge", [](Data3D3& r) { r.reliefCos = 1e300; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](WarpMode mode) {
            auto owned = busyScene();
            MappingScene& s = *owned;
            c.change(*s.region);
            s.doc.workImage.fill(kSentinel);
            s.render(mode, RenderQuality::Fine);
            EXPECT_FALSE(s.region->dirty);
            return std::make_pair(s.doc.workImage, s.cover);
        };
        const auto plain = run(WarpMode::Sequential);
        const auto fast = run(WarpMode::Parallel);
        EXPECT_TRUE(plain.first == fast.first);
        EXPECT_TRUE(plain.second == fast.second);
    }
}

TEST(RenderMapping, PatternIsSampledPremultiplied) {
    // Half-transparent ARGB32 pixels are read after premultiplication; an
    // indexed pattern through its colour table; RGB32 as it stands.
    const QRgb half = qRgba(200, 100, 50, 128);
    const QRgb premultiplied = qPremultiply(half);
    QImage indexed(8, 8, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(1, 2, 3), qRgb(40, 50, 60)});
    indexed.fill(1);
    struct Case {
        QImage pattern;
        QRgb expect;
    } cases[] = {
        {makePattern(8, 8, [&](int, int) { return half; }), premultiplied | 0xff000000u},
        {indexed, qRgb(40, 50, 60)},
        {makePattern(8, 8, [](int, int) { return qRgb(7, 8, 9); }).convertToFormat(QImage::Format_RGB32),
         qRgb(7, 8, 9)},
    };
    for (const Case& c : cases) {
        auto owned = stripedScene();
        MappingScene& s = *owned;
        *s.region->pattern = c.pattern;
        s.render();
        EXPECT_EQ(px(s.doc.workImage, 10, 10), c.expect) << std::hex << c.expect;
        EXPECT_EQ(s.region->pattern->format(), c.pattern.format());  // the region's own picture is untouched
    }
}

}  // namespace
}  // namespace loom
