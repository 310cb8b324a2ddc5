/*
 * Checks the numeric and picture helpers used by rendering: cubic segments and their spline
 * tangents, small vectors, key colour matching, zeroed buffers and graphics effects. Expected
 * values are worked out by hand, and several tests add degenerate input such as zero lengths, NaN,
 * null pictures or impossible sizes. The spline tests build a vector of segments, let the spline
 * change it through a raw pointer, and read the results back from the vector.
 */
#include "document/data3d3.h"
#include "document/tn3d.h"
#include "render/geometry.h"
#include "render/image_helpers.h"

#include <QGraphicsBlurEffect>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace loom;

namespace {

// Segments through the knots, each one grid step long unless `h` says otherwise.
std::vector<HermiteSegment> segmentsThrough(const std::vector<double>& knots, const std::vector<int>& h = {}) {
    // n knots give n - 1 segments, so at least two are needed for a curve; a non-empty `h` must
    // hold one length per segment.
    std::vector<HermiteSegment> s(knots.size() - 1);
    for (std::size_t k = 0; k + 1 < knots.size(); ++k) {
        s[k].y0 = knots[k];
        s[k].y1 = knots[k + 1];
        s[k].h = h.empty() ? 1 : h[k];
    }
    return s;
}

}  // namespace

TEST(Hermite, CoefficientsReproduceEndsAndTangents) {
    HermiteSegment s;
    s.y0 = 2;
    s.y1 = 5;
    s.m0 = 1;
    s.m1 = -4;
    // The ends and tangents must be set before this call, which derives the coefficients a, b and
    // c from them.
    hermiteSetup(s);
    EXPECT_DOUBLE_EQ(s.valueAt(0), 2);
    EXPECT_DOUBLE_EQ(s.valueAt(1), 5);
    EXPECT_DOUBLE_EQ(3 * s.a + 2 * s.b + s.c, -4);  // derivative at t = 1
    EXPECT_DOUBLE_EQ(s.c, 1);                       // derivative at t = 0
}

TEST(Hermite, SplineTangentRules) {
    // One segment: both tangents are the difference of its ends.
    auto one = segmentsThrough({3, 10});
    // The spline only points into the vector, which must outlive it and must not be resized
    // meanwhile.
    Spline s1{1, one.data()};
    splineTangents(s1);
    EXPECT_DOUBLE_EQ(one[0].m0, 7);
    EXPECT_DOUBLE_EQ(one[0].m1, 7);

    // Uneven knots and lengths: first, inner and last rules.
    auto seg = segmentsThrough({0, 4, 6, 12}, {2, 1, 3});
    Spline s{3, seg.data()};
    splineTangents(s);
    const double d0 = 2, d1 = 2, d2 = 2;  // secants 4/2, 2/1, 6/3
    // Tangents are scaled by the segment's length because t runs from 0 to 1 whatever that length
    // is. Here (1.25 * 2 - 0.25 * 2) * 2 = 4.
    EXPECT_DOUBLE_EQ(seg[0].m0, (1.25 * d0 - 0.25 * d1) * 2);
    EXPECT_DOUBLE_EQ(seg[0].m1, 0.5 * (d0 + d1) * 2);
    EXPECT_DOUBLE_EQ(seg[1].m0, 0.5 * (d0 + d1) * 1);
    EXPECT_DOUBLE_EQ(seg[1].m1, 0.5 * (d1 + d2) * 1);
    EXPECT_DOUBLE_EQ(seg[2].m0, 0.5 * (d1 + d2) * 3);
    EXPECT_DOUBLE_EQ(seg[2].m1, (1.25 * d2 - 0.25 * d1) * 3);

    // Evenly spaced straight knots interpolate linearly.
    auto lin = segmentsThrough({0, 10, 20, 30, 40});
    Spline sl{4, lin.data()};
    splineTangents(sl);
    // The segments can be evaluated straight after splineTangents, with no separate hermiteSetup
    // call.
    for (const auto& g : lin)
        for (double t : {0.25, 0.5, 0.75}) EXPECT_NEAR(g.valueAt(t), g.y0 + 10 * t, 1e-12);
}

TEST(Hermite, DamagedSegmentLengthsDoNotDivideByZero) {
    auto seg = segmentsThrough({0, 5, 9}, {0, -3});
    Spline s{2, seg.data()};
    splineTangents(s);
    for (const auto& g : seg) {
        EXPECT_TRUE(std::isfinite(g.m0));
        EXPECT_TRUE(std::isfinite(g.m1));
    }
    Spline empty;
    splineTangents(empty);  // no buffer: nothing to do
}

TEST(Vec3, LengthDotCrossNormalise) {
    Vec3 a(3, 4, 0), b(0, 0, 2), c;
    EXPECT_DOUBLE_EQ(a.length(), 5);
    EXPECT_DOUBLE_EQ(dot(a, Vec3(1, 1, 1)), 7);
    ASSERT_TRUE(cross(a, b, c));
    // x is 4 * 2 - 0 * 0 = 8 and y is 0 * 0 - 3 * 2 = -6.
    EXPECT_DOUBLE_EQ(c.x(), 8);
    EXPECT_DOUBLE_EQ(c.y(), -6);
    EXPECT_DOUBLE_EQ(c.z(), 0);
    a.normalise();
    EXPECT_DOUBLE_EQ(a.x(), 0.6);

    Vec3 two(1, 2, 0);
    two.dim = 2;
    // Mismatched dimensions are not an error for dot, which gives 0, whereas cross reports them by
    // returning false.
    EXPECT_EQ(dot(two, b), 0);  // dimensions differ
    EXPECT_FALSE(cross(two, b, c));

    Vec3 zero(0, 0, 0), nan(NAN, 0, 0);
    // Dividing by a zero length would turn the vector into NaN, so it has to stay zero.
    zero.normalise();
    nan.normalise();
    EXPECT_EQ(zero.length(), 0);
    EXPECT_TRUE(std::isnan(nan.x()));  // left as it was
}

TEST(KeyColour, FirstEnabledKeyWithinToleranceMatches) {
    Data3D3 r;
    r.keyColourOn = {false, true, false, false, false};
    r.keyColour[0] = QColor(10, 10, 10);  // disabled: never matches
    r.keyColour[1] = QColor(100, 50, 0);
    r.keyTolerance[1] = 6;
    // Key 1 is 90 + 40 + 10 = 140 away from this colour, so only the disabled key could have
    // matched. The tolerance limits the sum of the three channel differences, and a sum equal to
    // it still matches.
    EXPECT_FALSE(keyColourMatch(r, 10, 10, 10));
    EXPECT_TRUE(keyColourMatch(r, 102, 48, 2));   // 2 + 2 + 2 = 6
    EXPECT_FALSE(keyColourMatch(r, 103, 48, 2));  // 7
}

TEST(ZeroedScratch, MemoryStartsAtZero) {
    auto p = allocateZeroed<int>(1000);
    ASSERT_TRUE(p);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    // 2^62 elements of 8 bytes make 2^65, which wraps to 0 in a 64-bit size, so the count must be
    // checked before multiplying.
    EXPECT_FALSE(allocateZeroed<double>(std::size_t(1) << 62));  // overflowing size: nothing, no throw
}

TEST(GraphicsEffect, BlurSpreadsAndNullStaysNull) {
    EXPECT_TRUE(applyGraphicsEffect(QImage(), new QGraphicsBlurEffect).isNull());

    QImage img(21, 21, QImage::Format_ARGB32);
    img.fill(0xFF000000u);
    // A single white pixel on black makes the spread measurable: its own red must fall while its
    // neighbour's rises above 0.
    img.setPixel(10, 10, 0xFFFFFFFFu);
    auto* blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(4);
    blur->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
    const QImage out = applyGraphicsEffect(img, blur);
    ASSERT_EQ(out.size(), img.size());
    EXPECT_EQ(out.format(), QImage::Format_ARGB32);
    EXPECT_LT(qRed(out.pixel(10, 10)), 255);  // the bright pixel spread out
    EXPECT_GT(qRed(out.pixel(11, 10)), 0);
    // The corner is ten pixels away in both directions, well beyond the blur radius of 4; masking
    // drops alpha from the comparison.
    EXPECT_EQ(out.pixel(0, 0) & 0xFFFFFFu, 0u);  // far away stays black

    // Without an effect the scene renders the picture unchanged.
    EXPECT_EQ(applyGraphicsEffect(img, nullptr), img);
}
