#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loom {
namespace {

using mapping::CellRaster;
using mapping::Quad;

Quad quad(std::array<int, 4> x, std::array<int, 4> y, int dx = 0, int dy = 0) {
    Quad q;
    for (int k = 0; k < 4; ++k) q.x[k] = x[k] + dx, q.y[k] = y[k] + dy;
    return q;
}

std::vector<std::string> picture(const CellRaster& r, int x0, int y0, int w, int h) {
    std::vector<std::string> rows;
    for (int y = y0; y < y0 + h; ++y) {
        std::string row;
        for (int x = x0; x < x0 + w; ++x) row += r.inside(x, y) ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(CellRaster, EdgesSpansAndHorizontalEdges) {
    struct Case {
        const char* name;
        Quad q;
        std::vector<std::string> expect;
    } cases[] = {
        {"square", quad({0, 4, 4, 0}, {0, 0, 4, 4}), {"#####", "#####", "#####", "#####", "#####"}},
        // Crossing edges: four pixels on a row fill two spans, three
        // without a corner fill from the first to the third.
        {"bowtie",
         quad({0, 6, 6, 0}, {0, 6, 0, 6}),
         {"#.....#", "##...##", "###.###", "#######", "###.###", "##...##", "#.....#"}},
        // A corner as the first of three pixels: only the second to the
        // third are joined (row 3); one pixel on a row stays alone (row 5).
        {"spike",
         quad({0, 3, 6, 6}, {3, 0, 6, 0}),
         {"...#..#", "..#####", ".##.###", "#....##", ".....##", "......#", "......#"}},
        // A horizontal edge on an inner row fills between its ends.
        {"notch",
         quad({0, 6, 3, 0}, {0, 3, 3, 6}),
         {"#......", "###....", "#####..", "#######", "###....", "##.....", "#......"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellRaster r{Limits{}};
        ASSERT_TRUE(r.build(c.q, 50, 50));
        const int w = int(c.expect[0].size()), h = int(c.expect.size());
        EXPECT_EQ(picture(r, 0, 0, w, h), c.expect);
        EXPECT_FALSE(r.inside(-1, 0));
        EXPECT_FALSE(r.inside(w, 0));

        // Moved partly off the picture, the cell keeps the same pixels where
        // they can matter (the picture and a one-pixel rim).
        CellRaster moved{Limits{}};
        ASSERT_TRUE(moved.build(quad(c.q.x, c.q.y, -4, -3), 3, 50));
        EXPECT_EQ(picture(moved, -1, -1, 5, h - 1), picture(r, 3, 2, 5, h - 1));
    }
}

TEST(CellRaster, CellsOutsideThePictureHaveNoPixels) {
    CellRaster r{Limits{}};
    EXPECT_FALSE(r.build(quad({30, 40, 40, 30}, {0, 0, 5, 5}), 20, 20));
    EXPECT_FALSE(r.inside(30, 2));
    // A far-reaching cell costs only its window.
    ASSERT_TRUE(r.build(quad({-100000, 100000, 100000, -100000}, {-5, -5, 100000, 100000}), 20, 20));
    EXPECT_TRUE(r.inside(0, 0));
    EXPECT_TRUE(r.inside(19, 19));
}

// Spans are set a byte at a time where they can be: rectangles at every
// offset within a byte and widths around whole bytes keep exactly their
// pixels, with nothing set beside them.
TEST(CellRaster, WideSpansAtEveryByteOffset) {
    for (int x0 = 0; x0 < 9; ++x0)
        for (int width : {1, 6, 7, 8, 9, 15, 16, 17, 40}) {
            SCOPED_TRACE(x0);
            SCOPED_TRACE(width);
            CellRaster r{Limits{}};
            ASSERT_TRUE(r.build(quad({x0, x0 + width, x0 + width, x0}, {0, 0, 4, 4}), 80, 10));
            for (int y = 0; y <= 4; ++y)
                for (int x = -1; x <= 60; ++x) ASSERT_EQ(r.inside(x, y), x >= x0 && x <= x0 + width) << x << "," << y;
        }
}

}  // namespace
}  // namespace loom
