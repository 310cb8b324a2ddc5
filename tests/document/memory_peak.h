// Peak memory of one piece of work, for tests that promise a hostile file
// allocates nothing in proportion to the counts it claims.
//
// Two measures, because the readers allocate two ways: containers and records
// come from operator new, which this test program replaces with a counting
// one; pictures and byte arrays come from malloc inside Qt, and show up in the
// peak resident size, whose high-water mark Linux lets a process reset.
#pragma once

#include <cstddef>

namespace loom::test {

struct MemoryPeak {
    // Most bytes held from operator new at once, beyond what was held when
    // the meter started.
    std::size_t newBytes = 0;
    // Peak resident size beyond the resident size when the meter started;
    // meaningful only when residentMeasured.
    std::size_t residentBytes = 0;
    bool residentMeasured = false;
};

// Measures from construction to peak().
class MemoryPeakMeter {
public:
    MemoryPeakMeter();
    MemoryPeak peak() const;

private:
    std::size_t newAtStart_ = 0;
    std::size_t residentAtStart_ = 0;
    bool residentReset_ = false;
};

}  // namespace loom::test
