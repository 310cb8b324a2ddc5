#pragma once
// The limits every reader checks sizes against, so that a hostile file is
// rejected before it makes us allocate. A plain value: the settings make one
// (built-in defaults where sim.ini sets nothing) and each request carries its
// copy to the readers it calls.
#include <cstdint>

namespace loom {

struct Limits {
    // Largest picture (width x height) any reader will create. Configurable in
    // sim.ini as [Limits] MaxPixels.
    std::uint64_t maxPixels = 250'000'000;
    // Largest single side of a picture.
    std::int32_t maxDimension = 1 << 17;
    // Deepest nesting of vector groups.
    int maxGroupDepth = 32;
    // Most drawing work a template's vector section may ask for, in line
    // segments after flattening summed over every time an object, clip or
    // motive member is drawn (see vector/drawing_work.h). A section past it
    // is refused while it is read, before Qt flattens anything.
    std::uint64_t maxVectorDrawingWork = 20'000'000;
};

inline bool pictureSizeAllowed(std::int64_t w, std::int64_t h, const Limits& lim) {
    if (w < 0 || h < 0) return false;
    if (w > lim.maxDimension || h > lim.maxDimension) return false;
    return std::uint64_t(w) * std::uint64_t(h) <= lim.maxPixels;
}

}  // namespace loom
