/*
 * Checks how a region's box is composed onto the output picture, and the edge weights that soften
 * its border. Covers drawn as text rows become bit masks; buildEdgeWeights turns them into
 * weights, which are compared with hand-worked numbers or with a slow reference scan. The
 * composing tests put a box straight into a scene's region with setBox, fill the pictures, call
 * composeBox and read single pixels back, so a box can be tested without rendering a mesh.
 * Sequential and parallel runs must agree.
 */
#include "core/parallel.h"
#include "mapping_fixture.h"
#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loom {
namespace {

using test::MappingScene;
using test::px;

// '#' marks a covered (inside) pixel, anything else an outside one.
QImage coverFrom(const std::vector<std::string>& rows) {
    // The width comes from the first row, so there must be at least one row and no later row may
    // be shorter.
    const int h = int(rows.size()), w = int(rows[0].size());
    // The mask starts with its bits set, meaning outside, and each '#' clears one. A clear bit
    // therefore means covered, which is the sense every cover mask here uses.
    QImage m = makeMask(w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (rows[y][x] == '#') clearMaskBit(m.scanLine(y), x);
    return m;
}

// Weights lie row by row with no padding, so the stride is the box width and not a scan line's
// byte count.
int weightAt(const mapping::EdgeWeights& m, int x, int y) { return m.weight[std::size_t(y) * m.width + x]; }

// The one rule the warp, the box and the pipeline share: a region is
// patterned with its pattern on and a picture (even an empty one) or a fill
// colour; a region with its pattern off relights whatever it holds.
TEST(IsPatterned, NeedsThePatternOnAndAPictureOrAFillColour) {
    struct Case {
        bool picture, emptyPicture, fill, on, patterned;
    };
    for (const Case c : {Case{true, false, false, true, true}, Case{true, true, false, true, true},
                         Case{false, false, true, true, true}, Case{false, false, false, true, false},
                         Case{true, false, true, false, false}}) {
        Data3D3 r;
        // An empty picture still gives a non-null pointer. The second case thus tells "has a
        // picture object" apart from "has pixels", and only the first matters.
        if (c.picture)
            r.pattern = std::make_unique<QImage>(c.emptyPicture ? QImage() : QImage(4, 4, QImage::Format_RGB32));
        r.fillColourMode = c.fill;
        r.patternOn = c.on;
        EXPECT_EQ(isPatterned(r), c.patterned) << c.picture << c.emptyPicture << c.fill << c.on;
    }
}

// The rules pixel by pixel, as plainly as they can be written: the weights
// the fast scan must give.
std::vector<std::uint8_t> plainEdgeWeights(const QImage& cover, int w, int h) {
    std::vector<std::uint8_t> wt(std::size_t(w) * h, 0);
    // The leftmost pixel is the top bit of its byte. There is no bounds check, so callers must
    // stay in the box or test inBox first.
    auto in = [&](int x, int y) { return !((cover.constScanLine(y)[x >> 3] >> (7 - (x & 7))) & 1); };
    auto at = [&](int x, int y) -> std::uint8_t& { return wt[std::size_t(y) * w + x]; };
    // Inside pixels get full weight before any ramp is laid. Later passes start only at outside
    // pixels, whose weight stays 0 unless a ramp reaches them.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (in(x, y)) at(x, y) = 255;
    auto inBox = [&](int x, int y) { return x >= 0 && x < w && y >= 0 && y < h; };
    // Counts how many pixels beyond the start, up to 9, stay outside while the pixel beside them
    // at offset (gx, gy) is inside. That is the length of a flat stair tread, and it ends at the
    // box edge, at an inside pixel or where the support stops.
    auto run = [&](int px, int py, int dx, int dy, int gx, int gy) {
        int n = 0;
        for (int k = 1; k <= 9; ++k) {
            const int qx = px + k * dx, qy = py + k * dy;
            if (!inBox(qx, qy) || in(qx, qy) || !inBox(qx + gx, qy + gy) || !in(qx + gx, qy + gy)) break;
            ++n;
        }
        return n;
    };
    // Writes n + 1 weights, rising from the start pixel in equal steps. With n = 2 the step is 256
    // / 4 = 64, giving 64, 128, 192; with n = 9 it is 23 and the last weight 230, so the values
    // fit in a byte.
    auto ramp = [&](int px, int py, int dx, int dy, int n, bool keepSmaller) {
        const int step = 256 / (n + 2);
        for (int k = 0; k <= n; ++k) {
            std::uint8_t& v = at(px + k * dx, py + k * dy);
            // A smaller weight from an earlier ramp ends this one altogether; the pixels after it
            // are not touched either.
            if (keepSmaller && v != 0 && v < (k + 1) * step) return;
            v = std::uint8_t((k + 1) * step);
        }
    };
    // Top and bottom rows have a neighbour on one side only, so they get their own rule: the pixel
    // just inward must be covered. Corners are left out because both horizontal neighbours are
    // read.
    for (int side = 0; side < 2; ++side) {
        const int y = side == 0 ? 0 : h - 1, gy = side == 0 ? 1 : -1;
        for (int x = 1; x <= w - 2; ++x) {
            if (in(x, y) || !in(x, y + gy)) continue;
            // Exactly one horizontal neighbour must be inside, and the ramp runs away from it.
            // With both or neither inside there is no direction to choose.
            if (in(x - 1, y) && !in(x + 1, y))
                ramp(x, y, 1, 0, run(x, y, 1, 0, 0, gy), false);
            else if (in(x + 1, y) && !in(x - 1, y))
                ramp(x, y, -1, 0, run(x, y, -1, 0, 0, gy), false);
        }
    }
    // The same rule turned by a quarter for the left and right columns, with ramps running up or
    // down away from the covered neighbour.
    for (int side = 0; side < 2; ++side) {
        const int x = side == 0 ? 0 : w - 1, gx = side == 0 ? 1 : -1;
        for (int y = 1; y <= h - 2; ++y) {
            if (in(x, y) || !in(x + gx, y)) continue;
            if (in(x, y + 1) && !in(x, y - 1))
                ramp(x, y, 0, -1, run(x, y, 0, -1, gx, 0), false);
            else if (in(x, y - 1) && !in(x, y + 1))
                ramp(x, y, 0, 1, run(x, y, 0, 1, gx, 0), false);
        }
    }
    // Interior pixels with three or four inside neighbours come before the corners, because the
    // last pass has to see these weights to know where to stop.
    for (int y = 1; y <= h - 2; ++y)
        for (int x = 1; x <= w - 2; ++x) {
            if (in(x, y)) continue;
            const bool L = in(x - 1, y), R = in(x + 1, y), U = in(x, y - 1), D = in(x, y + 1);
            if (L + R + U + D == 4) {
                // A single-pixel hole has no open side to ramp along, so it takes one fixed low
                // weight.
                at(x, y) = 25;
            } else if (L + R + U + D == 3) {
                // The ramp leaves through the only open side of the notch. For a notch open to the
                // left, dx is -1 and dy is 0.
                const int dx = !L ? -1 : !R ? 1 : 0;
                const int dy = dx != 0 ? 0 : (!U ? -1 : 1);
                // Either wall of the notch can carry the ramp, so the longer of the two runs sets
                // its length.
                ramp(x, y, dx, dy,
                     dx != 0 ? std::max(run(x, y, dx, 0, 0, 1), run(x, y, dx, 0, 0, -1))
                             : std::max(run(x, y, 0, dy, -1, 0), run(x, y, 0, dy, 1, 0)),
                     false);
            }
        }
    for (int y = 1; y <= h - 2; ++y)
        for (int x = 1; x <= w - 2; ++x) {
            if (in(x, y)) continue;
            const bool L = in(x - 1, y), R = in(x + 1, y), U = in(x, y - 1), D = in(x, y + 1);
            // Keeps only corners, with one inside neighbour across and one up or down. Two facing
            // neighbours form a channel and are skipped.
            if (L + R + U + D != 2 || L == R || U == D) continue;
            // Both candidate ramps point away from the inside neighbours: with left and upper
            // covered, they go right and down.
            const int hdx = L ? 1 : -1, vdy = U ? 1 : -1;
            // Each run is supported by the corner's other inside neighbour: the horizontal one by
            // the row above or below, the vertical one by the column beside it.
            const int nh = run(x, y, hdx, 0, 0, -vdy), nv = run(x, y, 0, vdy, -hdx, 0);
            // The longer run wins and a tie goes to the horizontal one. The fast scan must break
            // ties the same way to match.
            if (nh >= nv)
                ramp(x, y, hdx, 0, nh, true);
            else
                ramp(x, y, 0, vdy, nv, true);
        }
    return wt;
}

TEST(EdgeWeights, ScanGivesThePixelByPixelWeightsOnRandomMasks) {
    // Widths on and off byte boundaries, masks wider than the box (only the
    // box's columns count), sparse and dense covers.
    std::uint32_t seed = 77;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // Each entry is box width, box height and mask width.
    const int sizes[][3] = {{3, 3, 8}, {8, 5, 8}, {9, 7, 17}, {31, 12, 40}, {64, 9, 64}, {65, 33, 70}, {203, 151, 203}};
    for (const auto& sz : sizes)
        for (int density : {10, 50, 90}) {
            const int w = sz[0], h = sz[1];
            QImage cover = makeMask(sz[2], h, true);
            // Blobs, so that runs and ramps of several pixels occur.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < sz[2]; ++x) {
                    // The shift drops the generator's weak low bits and keeps the value
                    // non-negative as an int, so the remainder is 0 to 99. Solid 5 x 4 cells are
                    // added at densities 50 and 90 only.
                    const bool inside =
                        int(next() >> 8) % 100 < density || (((x / 5) + (y / 4)) % 3 == 0 && density > 30);
                    // Columns past the box are filled too, so a scan that took them for neighbours
                    // could give different weights.
                    if (inside) cover.scanLine(y)[x >> 3] &= uchar(~(0x80 >> (x & 7)));
                }
            const auto fast = mapping::buildEdgeWeights(cover, w, h);
            EXPECT_EQ(fast.weight, plainEdgeWeights(cover, w, h)) << w << "x" << h << " density " << density;
        }
}

TEST(EdgeWeights, NarrowBoxHasNoSmoothing) {
    // The cover has steps in it, yet in a box two pixels wide the checked weights stay at plain
    // 255 and 0.
    const auto m = mapping::buildEdgeWeights(coverFrom({"#.", "##", "..", "#.", ".#"}), 2, 5);
    EXPECT_FALSE(m.smoothed);
    EXPECT_EQ(weightAt(m, 0, 0), 255);
    EXPECT_EQ(weightAt(m, 1, 0), 0);
    EXPECT_EQ(weightAt(m, 0, 2), 0);
}

// The corner at (2, 2) has covered pixels to its right and below. Its run to the left covers (1,
// 2) and (0, 2) and ends at the box edge, so n is 2 and the step 64.
TEST(EdgeWeights, StaircaseStepBecomesARamp) {
    const auto m = mapping::buildEdgeWeights(coverFrom({"......", "......", "...###", "######"}), 6, 4);
    ASSERT_TRUE(m.smoothed);
    EXPECT_EQ(weightAt(m, 2, 2), 64);
    EXPECT_EQ(weightAt(m, 1, 2), 128);
    EXPECT_EQ(weightAt(m, 0, 2), 192);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool inside = y == 3 || (y == 2 && x >= 3);
            const bool ramp = y == 2 && x <= 2;
            if (inside) {
                EXPECT_EQ(weightAt(m, x, y), 255);
            } else if (!ramp) {
                EXPECT_EQ(weightAt(m, x, y), 0) << x << "," << y;
            }
        }
}

TEST(EdgeWeights, HoleAndNotchAndThePassFourStopRule) {
    // A hole: an outside pixel with four inside neighbours.
    const auto hole = mapping::buildEdgeWeights(coverFrom({"#####", "##.##", "#####"}), 5, 3);
    EXPECT_EQ(weightAt(hole, 2, 1), 25);

    // The notch at (4, 2) ramps left over (3, 2) with 85, 170. The concave
    // corner at (3, 2) then ramps right with 85, 170 but stops at (4, 2),
    // which already holds the smaller 85.
    const auto m = mapping::buildEdgeWeights(coverFrom({".......", "....#..", "..#..#.", "...##..", "......."}), 7, 5);
    EXPECT_EQ(weightAt(m, 3, 2), 85);
    EXPECT_EQ(weightAt(m, 4, 2), 85);
}

// A box at (2, 1) of the given cover, every box pixel `colour`.
void setBox(Data3D3& r, int x, int y, const std::vector<std::string>& rows, QRgb colour) {
    r.boxCoverMask = coverFrom(rows);
    r.boxVisitMask = r.boxCoverMask;
    r.boxX = x, r.boxY = y;
    r.boxWidth = r.boxCoverMask.width(), r.boxHeight = r.boxCoverMask.height();
    // The format must hold 32 bits a pixel, since tests write single pixels by casting scan lines
    // to QRgb.
    r.boxImage = QImage(r.boxWidth, r.boxHeight, QImage::Format_ARGB32);
    r.boxImage.fill(colour);
}

TEST(ComposeBox, RelightIsALinearBurnThenTheRelief) {
    for (QRgb under : {qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(100, 180, 250)}) {
        MappingScene s(10, 10);
        Data3D3& r = *s.region;  // no pattern: relights
        setBox(r, 2, 1, {"###", "###", "#.#"}, qRgb(200, 200, 200));
        s.doc.outputImage.fill(under);
        // The arguments after the picture size are the rows, the tone mode and amount, and whether
        // the layer mask applies.
        composeBox(s.doc, r, s.doc.outputImage, 10, 10, 0, 10, false);
        // A box value of 200 burns 255 - 200 = 55 off each channel, clamped at black: 255 becomes
        // 200, 100 becomes 45 and 0 stays 0.
        const int c = std::max(0, qRed(under) - 55);
        EXPECT_EQ(px(s.doc.outputImage, 2, 1),
                  qRgb(c, std::max(0, qGreen(under) - 55), std::max(0, qBlue(under) - 55)));
        EXPECT_EQ(px(s.doc.outputImage, 3, 3), under);  // not covered
        EXPECT_EQ(px(s.doc.outputImage, 1, 1), under);  // outside the box
    }
    MappingScene s(10, 10);
    Data3D3& r = *s.region;
    r.relief = std::make_unique<QImage>(2, 2, QImage::Format_ARGB32);
    r.reliefOn = true;
    setBox(r, 0, 0, {"###", "###"}, qRgb(200, 200, 200));
    // One brightness for each of the 3 x 2 box pixels. A value of 150 scales the burnt colour by
    // 1.5.
    r.boxBrightness.assign(6, 150);
    s.doc.outputImage.fill(qRgb(100, 100, 100));
    composeBox(s.doc, r, s.doc.outputImage, 10, 10, 0, 10, false);
    // 100 + 200 - 255 = 45, then 45 x 1.5 = 67.5.
    EXPECT_EQ(px(s.doc.outputImage, 0, 0), qRgb(68, 68, 68));
    EXPECT_EQ(px(s.doc.outputImage, 2, 0), qRgb(45, 45, 45));  // last column: darkened, no relief
    EXPECT_EQ(px(s.doc.outputImage, 0, 1), qRgb(45, 45, 45));  // last row: darkened, no relief
}

// The sign of the tone mode picks the picture that is read: negative the output, positive the
// base. With amount 10, white lifts the pattern by a tenth (100 to 110), black lowers it by a
// tenth (100 to 90), and mid-grey leaves it alone. Opacity 50 averages with the output: (100 +
// 200) / 2 = 150.
TEST(ComposeBox, PatternedInsideWithToneAndOpacity) {
    struct Case {
        const char* name;
        int toneMode, toneAmount;
        double opacity;
        QRgb output, base, expect;
    } cases[] = {
        {"tone 0 copies", 0, 10, 100, qRgb(7, 7, 7), qRgb(0, 0, 0), qRgb(100, 60, 20)},
        {"tone -50 from a mid-grey output", -50, 10, 100, qRgb(128, 128, 128), qRgb(0, 0, 0), qRgb(100, 60, 20)},
        {"tone -50 from a white output", -50, 10, 100, qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(110, 66, 22)},
        {"tone 50 from a black base", 50, 10, 100, qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(90, 54, 18)},
        {"opacity 50 averages", 0, 10, 50, qRgb(200, 0, 120), qRgb(0, 0, 0), qRgb(150, 30, 70)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MappingScene s(10, 10);
        Data3D3& r = *s.region;
        r.fillColourMode = true;  // patterned
        r.patternOpacity = c.opacity;
        setBox(r, 1, 1, {"####", "####", "####"}, qRgb(100, 60, 20));
        s.doc.outputImage.fill(c.output);
        s.doc.baseImage.fill(c.base);
        composeBox(s.doc, r, s.doc.outputImage, 10, 10, c.toneMode, c.toneAmount, false);
        EXPECT_EQ(px(s.doc.outputImage, 2, 2), c.expect);
        EXPECT_EQ(px(s.doc.outputImage, 0, 0), c.output);
    }
}

TEST(ComposeBox, PositiveToneReadsTheStartPictureInAnyFormat) {
    // The start picture is the layer composite when there is one, and a
    // photograph of 8 or 24 bits tones the pattern as a 32-bit one does.
    struct Case {
        const char* name;
        QImage::Format baseFormat;
        bool composite;
        QRgb expect;
    } cases[] = {
        {"32-bit base", QImage::Format_ARGB32, false, qRgb(90, 54, 18)},
        {"24-bit base", QImage::Format_RGB888, false, qRgb(90, 54, 18)},
        {"8-bit base", QImage::Format_Indexed8, false, qRgb(90, 54, 18)},
        {"white composite over a black base", QImage::Format_ARGB32, true, qRgb(110, 66, 22)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MappingScene s(10, 10);
        Data3D3& r = *s.region;
        r.fillColourMode = true;
        setBox(r, 1, 1, {"####", "####", "####"}, qRgb(100, 60, 20));
        // With a white output, a positive tone that read the output by mistake would give 110, 66,
        // 22 in the three base cases instead of 90, 54, 18.
        s.doc.outputImage.fill(qRgb(255, 255, 255));
        QImage base(10, 10, QImage::Format_ARGB32);
        base.fill(qRgb(0, 0, 0));
        s.doc.baseImage = base.convertToFormat(c.baseFormat);
        ASSERT_EQ(s.doc.baseImage.format(), c.baseFormat);
        // The base stays black here, so the lighter result can come only from the composite taking
        // precedence.
        if (c.composite) {
            s.doc.layerComposite = std::make_unique<QImage>(10, 10, QImage::Format_ARGB32);
            s.doc.layerComposite->fill(qRgb(255, 255, 255));
        }
        for (WarpMode mode : {WarpMode::Sequential, WarpMode::Parallel}) {
            // composeBox draws in place, so each mode needs its own copy; otherwise the second
            // would start from the first one's result.
            QImage out = s.doc.outputImage.copy();
            composeBox(s.doc, r, out, 10, 10, 50, 10, false, mode);
            EXPECT_EQ(px(out, 2, 2), c.expect);
            EXPECT_EQ(px(out, 4, 3), c.expect);  // the box's far corner
        }
    }
}

TEST(ComposeBox, EdgePixelsBlendTowardTheirInsideNeighbour) {
    MappingScene s(10, 10);
    Data3D3& r = *s.region;
    r.fillColourMode = true;
    setBox(r, 0, 0, {"#####", "##.##", "#####"}, qRgb(255, 255, 255));
    // The hole's left neighbour is red, the hole itself green.
    reinterpret_cast<QRgb*>(r.boxImage.scanLine(1))[1] = qRgb(255, 0, 0);
    // The hole's own box colour must not show: the expected green is 0, because an edge pixel
    // takes its colour from the covered neighbour.
    reinterpret_cast<QRgb*>(r.boxImage.scanLine(1))[2] = qRgb(0, 255, 0);
    s.doc.outputImage.fill(qRgb(0, 0, 100));
    composeBox(s.doc, r, s.doc.outputImage, 10, 10, 0, 10, false);
    // weight 25: 25/255 of the picture, 230/255 of the red neighbour.
    EXPECT_EQ(px(s.doc.outputImage, 2, 1), qRgb(230, 0, 10));
}

TEST(ComposeBox, LayerMaskAndEmptyBoxDrawNothing) {
    MappingScene s(10, 10);
    Data3D3& r = *s.region;
    r.fillColourMode = true;
    setBox(r, 0, 0, {"###", "###", "###"}, qRgb(1, 2, 3));
    // The layer mask has the opposite sense to the cover mask: a clear bit here shuts the pixel
    // out, while in a cover it marks the pixel as inside.
    s.doc.layerMask.scanLine(1)[0] &= uchar(~0x40);  // (1, 1) excluded
    s.doc.outputImage.fill(qRgb(9, 9, 9));
    composeBox(s.doc, r, s.doc.outputImage, 10, 10, 0, 10, true);
    EXPECT_EQ(px(s.doc.outputImage, 1, 1), qRgb(9, 9, 9));
    EXPECT_EQ(px(s.doc.outputImage, 0, 1), qRgb(1, 2, 3));

    // A region no cell reached stores an empty box and composes nothing.
    MappingScene t(20, 20);
    t.regularMesh(3, 3, 30, 30, 5, 5);  // beyond the picture
    t.region->pattern = std::make_unique<QImage>(test::makePattern(4, 4, [](int, int) { return qRgb(1, 1, 1); }));
    t.render();
    // Rendering counts as done even when nothing was reached, so the region is no longer dirty and
    // its box is 0 x 0.
    EXPECT_FALSE(t.region->dirty);
    EXPECT_EQ(t.region->boxWidth, 0);
    EXPECT_EQ(t.region->boxHeight, 0);
    const QImage before = t.doc.outputImage.copy();
    composeBox(t.doc, *t.region, t.doc.outputImage, 20, 20, 0, 10, false);
    EXPECT_TRUE(before == t.doc.outputImage);
}

TEST(ComposeBox, RowsOnManyThreadsGiveTheSameBytes) {
    // A 400 x 300 box with a ragged cover (blobs and holes), random colours,
    // tone from the output picture; relit and patterned.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::string> rows(300, std::string(400, '.'));
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            // An ellipse about 150 pixels wide and 106 high from its centre, with roughly one
            // pixel in 17 knocked out to make holes and ragged edges.
            const int dx = x - 200, dy = y - 150;
            if (dx * dx + dy * dy * 2 < 150 * 150 && next() % 17 != 0) rows[y][x] = '#';
        }
    for (bool patterned : {false, true}) {
        SCOPED_TRACE(patterned ? "patterned" : "relit");
        // Builds the whole scene afresh from fixed seeds, so the runs differ only in mode and
        // thread count.
        auto run = [&](WarpMode mode, int threads) {
            setThreadCount(threads);
            seed = 7;
            MappingScene s(420, 320);
            Data3D3& r = *s.region;
            r.fillColourMode = patterned;
            r.patternOpacity = patterned ? 100 : 40;
            setBox(r, 7, 9, rows, 0);
            for (int y = 0; y < 300; ++y)
                for (int x = 0; x < 400; ++x) reinterpret_cast<QRgb*>(r.boxImage.scanLine(y))[x] = next() | 0xff000000u;
            r.relief = std::make_unique<QImage>(2, 2, QImage::Format_ARGB32);
            r.reliefOn = true;
            r.boxBrightness.resize(400 * 300);
            for (auto& b : r.boxBrightness) b = int(next() % 200);
            // Seeding again makes the output picture independent of how many numbers the box and
            // brightness used up.
            seed = 99;
            for (int y = 0; y < 320; ++y)
                for (int x = 0; x < 420; ++x)
                    reinterpret_cast<QRgb*>(s.doc.outputImage.scanLine(y))[x] = next() | 0xff000000u;
            // The negative tone makes the output picture a source as well as the target, so the
            // test also covers reading it while rows are being written.
            composeBox(s.doc, r, s.doc.outputImage, 420, 320, -60, 14, false, mode);
            // The thread count outlives the scene, so it is set back to 0 before the next run or
            // test.
            setThreadCount(0);
            return s.doc.outputImage.copy();
        };
        // The sequential run on one thread is the reference, and the parallel runs must match it
        // exactly, with no rounding tolerance.
        const QImage plain = run(WarpMode::Sequential, 1);
        EXPECT_TRUE(run(WarpMode::Parallel, 0) == plain);
        EXPECT_TRUE(run(WarpMode::Parallel, 7) == plain);
    }
}

}  // namespace
}  // namespace loom
