/*
 * Checks the light and colour arithmetic of shaded mesh cells against figures worked by hand. A
 * cell's light follows from its corner positions and depths plus an offset, pixel light blends
 * four values and is held to 0..510, and shadeColour scales a colour by light / 255 and adds a
 * tint. The last test takes shadeColour as the reference for shadeRow, so its result means
 * something only while the worked cases hold.
 */
#include "mapping_fixture.h"
#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace loom {
namespace {

using namespace mapping;

TEST(CellLight, FlatTiltedAndDegenerateCells) {
    Data3D3 r;
    r.allocateMesh(2, 2, Limits{});
    auto set = [&](int x, int y, double px, double py, double depth) {
        r.node(x, y)->x = px, r.node(x, y)->y = py, r.node(x, y)->depth = depth;
    };
    set(0, 0, 0, 0, 0), set(1, 0, 10, 0, 0), set(0, 1, 0, 10, 0), set(1, 1, 10, 10, 0);
    EXPECT_NEAR(cellLightValue(r, 0, 0), 255.0, 1e-9);
    // The offset is added to the finished light: 255 - 30 = 225.
    r.node(0, 0)->shadeOffset = -30;
    EXPECT_NEAR(cellLightValue(r, 0, 0), 225.0, 1e-9);
    r.node(0, 0)->shadeOffset = 0;

    // Facing the light (normal along the light) gives the brightest value.
    const double n = std::sqrt(10.0 * 10 + 20 * 20 + 30 * 30);
    set(1, 0, 10, 0, 10 * -10.0 / 30), set(0, 1, 0, 10, 10 * 20.0 / 30);
    // Slopes of -1/3 and 2/3 give the normal (10, -20, 30) of length n, about 37.42, so the value
    // is about 286.5: cell light may pass 255. Corner (1, 1) stays at depth 0, off that plane, and
    // does not affect the result.
    EXPECT_NEAR(cellLightValue(r, 0, 0), (n / 30 * 0.5 + 0.5) * 255, 1e-9);

    // depthScale 0 flattens the depths again.
    r.depthScale = 0;
    EXPECT_NEAR(cellLightValue(r, 0, 0), 255.0, 1e-9);

    set(1, 0, 0, 0, 0), set(0, 1, 0, 0, 0);  // all corners on one point
    r.node(0, 0)->shadeOffset = 50;          // not added to the fixed value
    EXPECT_EQ(cellLightValue(r, 0, 0), 127.0);
}

TEST(PixelLight, BilinearAndLimited) {
    // The four values go round the cell, so the third belongs to (1, 1) and the fourth to (0, 1).
    EXPECT_FLOAT_EQ(pixelLight(100, 200, 300, 400, 0, 0), 100);
    EXPECT_FLOAT_EQ(pixelLight(100, 200, 300, 400, 1, 0), 200);
    EXPECT_FLOAT_EQ(pixelLight(100, 200, 300, 400, 1, 1), 300);
    EXPECT_FLOAT_EQ(pixelLight(100, 200, 300, 400, 0, 1), 400);
    EXPECT_FLOAT_EQ(pixelLight(100, 200, 300, 400, 0.5f, 0.5f), 250);
    EXPECT_FLOAT_EQ(pixelLight(600, 600, 600, 600, 0.3f, 0.6f), 510);
    EXPECT_FLOAT_EQ(pixelLight(-5, -5, -5, -5, 0.3f, 0.6f), 0);
}

TEST(Shade, Figures) {
    const Tint none = tintFactors(0, 0, 0);
    const Tint red = tintFactors(255, 0, 0);
    const Tint grey = tintFactors(90, 90, 90);
    // A factor is the channel's share of the sum times 1.5: 255 / 255 gives 1.5, 90 / 270 gives
    // 0.5.
    EXPECT_FLOAT_EQ(red.r, 1.5f);
    EXPECT_FLOAT_EQ(red.g, 0);
    EXPECT_FLOAT_EQ(grey.r, 0.5f);
    EXPECT_FLOAT_EQ(tintFactors(1, 0, 0).r, 0);  // f <= 1: no tint

    struct Case {
        QRgb colour;
        float s;
        Tint tint;
        QRgb expect;
    } cases[] = {
        {qRgb(10, 128, 250), 255, none, qRgb(10, 128, 250)},  // unchanged
        {qRgb(10, 128, 250), 510, none, qRgb(20, 255, 255)},  // doubled, limited
        {qRgb(100, 100, 100), 0, none, qRgb(0, 0, 0)},        // fades to black
        {qRgb(0, 0, 0), 100, red, qRgb(91, 0, 0)},            // red cast: (150 x 155) / 255
        {qRgb(0, 0, 0), 200, red, qRgb(65, 0, 0)},            // level 300 x 55 / 255
        {qRgb(200, 200, 200), 127.5f, grey, qRgb(132, 132, 132)},
    };
    for (const Case& c : cases) {
        // In the grey case the colour gives 200 x 127.5 / 255 = 100 and the tint 63.75 x 127.5 /
        // 255 = 31.875, rounded together to 132.
        const QRgb got = shadeColour(c.colour, c.s, c.tint);
        EXPECT_EQ(got, c.expect) << std::hex << c.colour << " s " << c.s << " got " << got;
    }
}

// The row kernel against shadeColour pixel by pixel: every channel value,
// light values around the branch at 255 and the rounding edges, with and
// without a tint, on an odd width with guard pixels after the row.
TEST(Shading, RowKernelGivesTheBytesOfThePlainShade) {
    std::vector<std::uint32_t> colours;
    for (int v = 0; v < 256; ++v)
        colours.push_back(0x80000000u | std::uint32_t(v) << 16 | std::uint32_t(255 - v) << 8 |
                          std::uint32_t((v * 37) % 256));
    const float lights[] = {0.0f,       1e-30f, 0.5f,       1.0f,    99.9f,  127.5f,
                            254.99998f, 255.0f, 255.00002f, 300.25f, 509.9f, 510.0f};
    const Tint tints[] = {Tint{}, tintFactors(200, 30, 0), tintFactors(128, 128, 128)};
    constexpr QRgb kGuard = 0xff123456;
    for (const Tint& tint : tints)
        for (float s : lights) {
            SCOPED_TRACE(s);
            const int n = int(colours.size()) - 1;  // odd
            std::vector<float> light(std::size_t(n), s);
            // A std::vector<bool> packs its bits and could not supply the bool pointer.
            std::unique_ptr<bool[]> keep(new bool[std::size_t(n)]);
            // A period of 7 moves the gaps through every position within a group of four or eight
            // pixels.
            for (int x = 0; x < n; ++x) keep[std::size_t(x)] = x % 7 != 3;
            std::vector<std::uint32_t> dst(std::size_t(n) + 4, kGuard);
            shadeRow(dst.data(), colours.data(), light.data(), keep.get(), n, tint);
            for (int x = 0; x < n; ++x) {
                const std::uint32_t expect =
                    keep[std::size_t(x)] ? shadeColour(colours[std::size_t(x)], s, tint) : kGuard;
                ASSERT_EQ(dst[std::size_t(x)], expect) << x;
            }
            // With n = 255, a kernel storing whole groups of four would overwrite the first guard.
            for (int x = n; x < n + 4; ++x) ASSERT_EQ(dst[std::size_t(x)], kGuard);
        }
}

}  // namespace
}  // namespace loom
