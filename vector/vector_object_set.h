#pragma once
// The top-level vector objects of one job, in file order. The document's
// vector object list refers to `objects`.
#include "vector/vector_object.h"

#include <cstdint>

namespace loom {

class VectorObjectSet {
public:
    VectorObjectSet() = default;
    VectorObjectSet(const VectorObjectSet&) = delete;
    VectorObjectSet& operator=(const VectorObjectSet&) = delete;

    // Puts the editing state back to its start values (nothing selected,
    // current indices -1) and clears the hide flag; the objects stay.
    void reset();

    VectorObjectList objects;

    // Editing state of the interactive editor; only emptied and reset here.
    VectorObjectList selection;
    VectorObjectList clipboard;
    VectorObjectList undoObjects;
    std::int32_t currentIndex = -1;
    std::int32_t currentPoint = -1;
    std::int32_t selectedCount = 0;
    // When set, the renderer skips objects with their `hidden` mark; reset
    // clears it, so in the server it is always clear.
    bool hideMarkedObjects = false;
};

}  // namespace loom
