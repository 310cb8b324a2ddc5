// The cursors of the sample and placement lists that the text and motive
// layout walks.
#include "vector/vector_object.h"

#include <gtest/gtest.h>

#include <vector>

using namespace loom;

namespace {

PathSample at(double x, double t) {
    PathSample s;
    s.x = x;
    s.t = t;
    return s;
}

TEST(PointList, TakeCurrentGivesTheRecordAndMovesOnEvenPastTheEnd) {
    PointList list;
    list.records = {at(1, 0.1), at(2, 0.2)};
    list.first();
    ASSERT_NE(list.current(), nullptr);
    EXPECT_EQ(list.takeCurrent()->x, 1);
    EXPECT_EQ(list.current()->x, 2);
    EXPECT_EQ(list.takeCurrent()->x, 2);
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(list.takeCurrent(), nullptr);
    EXPECT_EQ(list.currentT(), 1.0);  // past the end
    list.first();
    EXPECT_EQ(list.currentT(), 0.1);
}

TEST(BezierPointList, PlacementCursorWalksEverySegmentsPlacementsApartFromTheSamples) {
    // Two straight segments, 0..30 and 30..60, with four motives at 15, 30,
    // 45 and 60.
    VectorObject path(0, 0);
    path.type = kPathType;
    path.count = 2;
    path.points = {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}, {60, 0}};
    BezierPointList list;
    list.sample(path);
    const auto& placed = list.placeMotives(path, 4);
    ASSERT_EQ(placed.size(), 2u);

    std::vector<double> stored, walked, ts;
    for (const auto& segment : placed)
        for (const PathSample& s : segment->records) stored.push_back(s.x);
    list.first();
    list.next();  // the sample cursor keeps its place while the placements are walked
    for (list.firstPlacement(); !list.atEndPlacement(); list.nextPlacement()) {
        ASSERT_NE(list.currentPlacement(), nullptr);
        walked.push_back(list.currentPlacement()->x);
        ts.push_back(list.currentTPlacement());
    }
    EXPECT_EQ(walked, stored);
    ASSERT_EQ(walked.size(), 4u);
    EXPECT_NEAR(walked.front(), 15, 1e-6);
    EXPECT_NEAR(walked.back(), 60, 1e-6);
    for (double t : ts) EXPECT_TRUE(t > 0 && t <= 1) << t;
    // At the end the cursor rests on the last list, past its records.
    EXPECT_EQ(list.currentPlacement(), nullptr);
    EXPECT_EQ(list.currentTPlacement(), 1.0);
    EXPECT_NEAR(list.current()->x, 0.25, 1e-9);  // the second sample of the first segment
}

}  // namespace
