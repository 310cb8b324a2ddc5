#pragma once
// The one place where work is split across threads. Kernels give a per-item
// function (a row, a column band, a cell); the split is static so that results
// never depend on timing, and bodies must write only to their own items.
#include <cstdint>

namespace loom {

// Thread count used by parallel loops: 0 means all hardware threads. Set by
// the programs from LOOMSIM_THREADS and by tests that compare 1 thread with many.
void setThreadCount(int n);
int threadCount();  // the effective count, >= 1

template <typename Body>
void parallelFor(std::int64_t begin, std::int64_t end, Body&& body) {
    const int n = threadCount();
    if (n <= 1 || end - begin < 2) {
        for (std::int64_t i = begin; i < end; ++i) body(i);
        return;
    }
#pragma omp parallel for schedule(static) num_threads(n)
    for (std::int64_t i = begin; i < end; ++i) body(i);
}

}  // namespace loom
