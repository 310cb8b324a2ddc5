#pragma once
// Write access to a picture's pixels. Pictures may be shared (a layer's
// caster masks share one all-set mask, a cached template's pictures are
// shared with the cache), and the first write makes a private copy. When
// that copy cannot be allocated Qt hands back no pixels at all; writing
// through them would crash, so the render fails as out of memory instead.
#include <QImage>

#include <new>

namespace loom {

// A failed copy leaves the picture null, so whether it had pixels is asked
// before the write access.
inline uchar* writableBits(QImage& image) {
    const bool hadPixels = !image.isNull();
    uchar* bits = image.bits();
    if (!bits && hadPixels) throw std::bad_alloc();
    return bits;
}

}  // namespace loom
