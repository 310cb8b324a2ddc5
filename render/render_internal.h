#pragma once
// The pipeline's scan-line kernels, exposed for tests. Not for other callers:
// render() is the entry point.

#include <QImage>
#include <QRgb>

#include <cstdint>

namespace loom {

class TLayer;

namespace detail {

// Clears the bit of every pixel of `src32` (a 32-bit picture) whose red, green
// and blue differ from `ref`; exact equality, no tolerance. Only the part both
// pictures have is tested. Returns whether every tested pixel is opaque.
bool backgroundTest(QImage& backgroundMask, const QImage& src32, QRgb ref);

// A layer's shadow settings in the form the passes use.
struct ShadowSettings {
    int dx = 0, dy = 0;     // offsets, truncated toward zero
    float step = 1.0f;      // 100 / shadowZoom, single precision
    double factor = 0;      // shadowStrength / -25500
    double blurRadius = 0;  // 6 x shadowBlur, at least 0
};
// False when the settings leave the shadow without meaning (zoom 0, or a
// step, offset or strength that is not finite): no shadow is cast.
bool shadowSettingsUsable(const TLayer& layer, ShadowSettings& out);

// Fills `shadow` with opaque black, and opaque white where the magnified,
// shifted caster mask has a 0 bit.
void buildShadowImage(QImage& shadow, const QImage& caster, const ShadowSettings& s);

// The exponential blur of a copy of `shadow` into a new ARGB32 picture; null
// when memory runs out.
QImage blurShadow(const QImage& shadow, double radius);

// Darkens `output` where backgroundMask is 0, the caster bit is 1 and the
// blurred pixel is not the all-zero value; alpha becomes 255 there.
void darkenByShadow(QImage& output, const QImage& backgroundMask, const QImage& caster, const QImage& blurred,
                    double factor);

}  // namespace detail
}  // namespace loom
