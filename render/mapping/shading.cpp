// Light values, tint and shading of warped pixels, and the pattern scale.
#include "document/data3d3.h"
#include "render/geometry.h"
#include "render/mapping/mapping_internal.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void shadeRow(std::uint32_t* dst, const std::uint32_t* colour, const float* light, const bool* keep, int n,
              const Tint& tint) {
    if (tint.r != 0 || tint.g != 0 || tint.b != 0) {
        for (int x = 0; x < n; ++x)
            if (keep[x]) dst[x] = shadeColour(colour[x], light[x], tint);
        return;
    }
    // Without a tint both branches of shadeChannel are round(p * s / 255):
    // the tint level is 0, and p * s + 0 * (255 - s) is p * s exactly (both
    // factors are never negative).
#if defined(__SSE2__)
    const __m128 k255 = _mm_set1_ps(255.0f);
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(255.0), half = _mm_set1_pd(0.5);
    for (int x = 0; x < n; ++x) {
        if (!keep[x]) continue;
        // Channels b, g, r (and alpha, discarded) as four float lanes; the
        // rounding in double like roundChannel: limit to 0..255, add 0.5,
        // truncate.
        const __m128i c = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(colour[x])), _mm_setzero_si128()),
                                             _mm_setzero_si128());
        const __m128 v = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(c), _mm_set1_ps(light[x])), k255);
        __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        lo = _mm_add_pd(_mm_min_pd(_mm_max_pd(lo, zero), top), half);
        hi = _mm_add_pd(_mm_min_pd(_mm_max_pd(hi, zero), top), half);
        const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
        dst[x] = 0xff000000u | (std::uint32_t(_mm_cvtsi128_si32(bytes)) & 0x00ffffffu);
    }
#else
    for (int x = 0; x < n; ++x)
        if (keep[x]) dst[x] = shadeColour(colour[x], light[x], tint);
#endif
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
