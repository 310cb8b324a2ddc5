#pragma once
// Small picture and numeric helpers shared by the warp, the compositing and
// the vector drawing: the graphics-effect pass, key colours and zero-filled
// scratch memory.
#include <QColor>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

class QGraphicsEffect;

namespace loom {

class Data3D3;

// Runs `effect` over `img` the way the image library applies effects: the
// picture becomes a pixmap item of a fresh graphics scene, the item gets the
// effect, and the scene is rendered (source rectangle 0, 0, w, h, aspect ratio
// kept) into a new ARGB32 picture of the same size that starts transparent.
// A null picture gives a null picture. The effect goes to the item and is
// released with it: this call takes ownership of `effect` in every case.
// Needs a QApplication (the graphics scene is a widgets class); without one
// the result is an unchanged ARGB32 copy of `img`. Null when a picture it
// needs cannot be allocated, never a result without the effect.
QImage applyGraphicsEffect(const QImage& img, QGraphicsEffect* effect);

// Key-colour match: key k (0..4, tested in order) matches when it is enabled
// and |R - Rk| + |G - Gk| + |B - Bk| <= tolerance k.
bool keyColourMatch(const bool keyOn[5], const QColor keys[5], const int tolerance[5], int r, int g, int b);
bool keyColourMatch(const Data3D3& region, int r, int g, int b);

// Zero-filled scratch memory of `count` elements, or null when the size
// overflows or the memory cannot be had. Never throws.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
ZeroedArray<T> allocateZeroed(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T>, "scratch holds plain values only");
    if (count == 0) count = 1;  // a valid, freeable block even for empty requests
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return ZeroedArray<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

}  // namespace loom
