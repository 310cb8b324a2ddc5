// Light values, tint and shading of warped pixels, and the pattern scale.
#include "document/data3d3.h"
#include "render/geometry.h"
#include "render/mapping/mapping_internal.h"

#include <cmath>

namespace loom::mapping {

double cellLightValue(const Data3D3& r, int i, int j) {
    const MeshNode* p = r.node(i, j);
    const MeshNode* q = r.node(i + 1, j);
    const MeshNode* s = r.node(i, j + 1);
    if (!p || !q || !s) return 127.0;
    const double depthFactor = r.depthScale / 5;
    const Vec3 a(q->x - p->x, q->y - p->y, (q->depth - p->depth) * depthFactor);
    const Vec3 b(s->x - p->x, s->y - p->y, (s->depth - p->depth) * depthFactor);
    Vec3 n;
    cross(b, a, n);
    const double len = n.length();
    if (len == 0 || !std::isfinite(len)) return 127.0;
    n.normalise();
    Vec3 light(10, -20, 30);
    light.normalise();
    // k makes a cell facing straight up (flat in the picture) come out at 1.
    const double k = 1.0 / light.z();
    const double e = std::fabs(dot(n, light)) * k * 0.5 + 0.5;
    return e * 255 + p->shadeOffset;
}

float pixelLight(float sA, float sB, float sC, float sD, float u, float v) {
    float s = (sA * (1 - v) + sD * v) * (1 - u) + (sC * v + sB * (1 - v)) * u;
    if (!(s > 0)) return 0;  // also NaN from a damaged shade offset
    if (s > 510) s = 510;
    return s;
}

Tint tintFactors(int red, int green, int blue) {
    Tint t;
    const float f = float(red + green + blue) / 1.5f;
    if (f <= 1) return t;
    t.r = float(red) / f;
    t.g = float(green) / f;
    t.b = float(blue) / f;
    return t;
}

namespace {
int tintLevel(float factor, float s) {
    const float k = factor * s;
    if (!(k > 0)) return 0;
    if (k > 510) return 510;
    return int(k);
}
int shadeChannel(int p, float s, int k) {
    if (s > 255) return roundChannel(float(p) * s / 255.0f);
    return roundChannel((float(p) * s + float(k) * (255.0f - s)) / 255.0f);
}
}  // namespace

std::uint32_t shadeColour(std::uint32_t colour, float s, const Tint& tint) {
    const int r = shadeChannel(int((colour >> 16) & 0xff), s, tintLevel(tint.r, s));
    const int g = shadeChannel(int((colour >> 8) & 0xff), s, tintLevel(tint.g, s));
    const int b = shadeChannel(int(colour & 0xff), s, tintLevel(tint.b, s));
    return 0xff000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
}

bool Scale::usable() const { return std::isfinite(x) && std::isfinite(y); }

Scale scaleFor(int mode, int unitWidth, int unitHeight, double zoomX, double zoomY, int dpi, int repeat,
               int pictureWidth, double rulerScale) {
    Scale s;
    if (mode == 1 || mode == 2 || mode == 3) {
        const float u = float(rulerScale * unitWidth);
        const float v = float(rulerScale * unitHeight);
        if (mode == 1) {
            s.x = float(dpi) * u / 160.0f;
            s.y = float(dpi) * v / 160.0f;
        } else {
            // The width-times-resolution product is taken in 64 bits: both
            // come from files.
            const float wd = float(std::int64_t(pictureWidth) * dpi);
            s.x = wd * (u / 160.0f) / float(repeat);
            s.y = wd * (v / 160.0f) / float(repeat);
        }
    } else {
        s.x = float(unitWidth * 100.0 / zoomX);
        s.y = float(unitHeight * 100.0 / zoomY);
    }
    return s;
}

}  // namespace loom::mapping
