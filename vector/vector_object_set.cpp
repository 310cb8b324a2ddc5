/*
 * Resets the editing state of a set; clipboard and undoObjects stay untouched.
 */
#include "vector/vector_object_set.h"

namespace loom {

void VectorObjectSet::reset() {
    selection.clear();
    currentIndex = -1;
    currentPoint = -1;
    selectedCount = 0;
    hideMarkedObjects = false;
}

}  // namespace loom
