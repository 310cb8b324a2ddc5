#include "mapping_fixture.h"
#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace loom {
namespace {

// Marks the key lattice rows and columns; other nodes are zeroed and
// unflagged, as an editor would leave them.
void keyLattice(Data3D3& r, const std::vector<int>& keyCols, const std::vector<int>& keyRows,
                const std::function<void(MeshNode&, int, int)>& set) {
    for (int y = 0; y < r.yUnitCount; ++y)
        for (int x = 0; x < r.xUnitCount; ++x) *r.node(x, y) = MeshNode{};
    for (int y : keyRows)
        for (int x : keyCols) {
            MeshNode& n = *r.node(x, y);
            set(n, x, y);
            n.keyFlag = 1;
        }
    // The flags that name key rows and columns sit in column 0 and row 0.
    for (int y : keyRows) r.node(0, y)->keyFlag = 1;
    for (int x : keyCols) r.node(x, 0)->keyFlag = 1;
}

TEST(InterpolateMesh, EvenlySpacedKeyLatticeGivesEvenlySpacedPoints) {
    Data3D3 r;
    r.allocateMesh(5, 5, Limits{});
    keyLattice(r, {0, 4}, {0, 4}, [](MeshNode& n, int x, int y) {
        n.x = 10 + 8.0 * x;
        n.y = 20 + 6.0 * y;
        n.depth = 2.0 * x + 1.0 * y;
    });
    interpolateMesh(r, true);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            SCOPED_TRACE(testing::Message() << "node " << x << "," << y);
            EXPECT_NEAR(r.node(x, y)->x, 10 + 8.0 * x, 1e-9);
            EXPECT_NEAR(r.node(x, y)->y, 20 + 6.0 * y, 1e-9);
            EXPECT_NEAR(r.node(x, y)->depth, 2.0 * x + 1.0 * y, 1e-9);
        }
    EXPECT_TRUE(r.dirty);
    EXPECT_FALSE(mapping::interpolationBusy());
}

// Requests rendered side by side on threads of one process: an
// interpolation on one thread must not make another thread's skip its mesh.
TEST(InterpolateMesh, InterpolationOnAnotherThreadDoesNotBlockThisOne) {
    auto lattice = [&](Data3D3& r, int n) {
        r.allocateMesh(n, n, Limits{});
        keyLattice(r, {0, n - 1}, {0, n - 1}, [](MeshNode& m, int x, int y) {
            m.x = 3.0 * x;
            m.y = 2.0 * y;
        });
    };
    // The other thread interpolates one big mesh over and over, so that it
    // holds the flag nearly all the time while this thread works.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread other([&] {
        Data3D3 big;
        lattice(big, 400);
        while (!stop.load()) {
            big.node(200, 200)->x = 0;
            interpolateMesh(big, true);
            if (big.node(200, 200)->x != 0) ++rounds;  // counts only interpolations that ran
        }
    });
    int wrong = 0;
    for (int i = 0; i < 200 || rounds.load() < 5; ++i) {
        Data3D3 r;
        lattice(r, 9);
        interpolateMesh(r, true);
        if (r.node(4, 4)->x != 12.0 || r.node(4, 4)->y != 8.0) ++wrong;
    }
    stop = true;
    other.join();
    EXPECT_EQ(wrong, 0);
}

TEST(InterpolateMesh, RowSplineUsesTheEndTangentRule) {
    // Knots at columns 0, 2, 4 with depths 0, 0, 4: the first segment starts
    // with tangent (5/4 d0 - 1/4 d1) h = -1 and the last ends with 5, which
    // puts the midpoints at -0.375 and 1.625.
    Data3D3 r;
    r.allocateMesh(5, 2, Limits{});
    keyLattice(r, {0, 2, 4}, {0, 1}, [](MeshNode& n, int x, int y) {
        n.x = x;
        n.y = y;
        n.depth = x == 4 ? 4 : 0;
        n.shadeOffset = 7;
    });
    interpolateMesh(r, true);
    for (int y = 0; y < 2; ++y) {
        EXPECT_DOUBLE_EQ(r.node(1, y)->depth, -0.375);
        EXPECT_DOUBLE_EQ(r.node(3, y)->depth, 1.625);
        EXPECT_DOUBLE_EQ(r.node(4, y)->depth, 4);  // key points never change
        EXPECT_EQ(r.node(1, y)->shadeOffset, 0);   // never interpolated
        EXPECT_EQ(r.node(1, y)->keyFlag, 0);
    }
}

TEST(InterpolateMesh, TwoKeyRowsGiveSingleSegmentColumnsAndSmoothSpreadsThem) {
    // Key rows 0 and 4, key columns 0, 2, 4; the surface is g(x) + y in x.
    // Columns are single segments with tangents equal to their end
    // difference (so linear), and the smooth pass fills the columns between
    // key columns the same way.
    Data3D3 r;
    r.allocateMesh(5, 5, Limits{});
    auto g = [](int x) { return x == 4 ? 4.0 : 0.0; };
    keyLattice(r, {0, 2, 4}, {0, 4}, [&](MeshNode& n, int x, int y) {
        n.x = g(x) + y;
        n.y = 3.0 * y;
        n.depth = 0;
    });
    interpolateMesh(r, false);
    EXPECT_DOUBLE_EQ(r.node(2, 1)->x, 1);  // key column, linear
    EXPECT_DOUBLE_EQ(r.node(1, 2)->x, 0);  // untouched without smoothing
    interpolateMesh(r, true);
    const double row0at1 = r.node(1, 0)->x;  // -0.375 from the row spline
    EXPECT_DOUBLE_EQ(row0at1, -0.375);
    for (int y = 1; y < 4; ++y) {
        EXPECT_NEAR(r.node(1, y)->x, -0.375 + y, 1e-12);
        EXPECT_NEAR(r.node(3, y)->x, 1.625 + y, 1e-12);
        EXPECT_NEAR(r.node(1, y)->y, 3.0 * y, 1e-12);
    }
}

TEST(InterpolateMesh, TooFewKeysOrNoMeshChangeNothing) {
    Data3D3 none;
    none.dirty = false;
    interpolateMesh(none, true);
    EXPECT_TRUE(none.dirty);

    Data3D3 r;
    r.allocateMesh(4, 4, Limits{});
    keyLattice(r, {0, 3}, {0}, [](MeshNode& n, int x, int y) { n.x = 5; });
    interpolateMesh(r, true);
    EXPECT_EQ(r.node(1, 0)->x, 0);
    EXPECT_FALSE(mapping::interpolationBusy());
}

}  // namespace
}  // namespace loom
