// The counting operator new of the document test program, and the resident
// high-water mark from /proc/self.
#include "memory_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Replaces the program's global operator new and delete, so that the usable size of each block is
// added to one running total and taken off again when the block is freed. A successful allocation
// also raises a shared peak when the total passes it. A meter lowers that peak to the present
// total and resets the kernel's resident peak; peak() then gives both as growth since
// construction. Both counters belong to the whole process, so a second meter started before the
// first is read disturbs the first one's result.
std::atomic<std::size_t> heldBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* countedAlloc(std::size_t size) {
    // malloc(0) may return null, which the callers would take for exhausted memory.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    const std::size_t now =
        heldBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into the local one, so the loop ends once another
    // thread has stored a larger value.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
    return p;
}

void countedFree(void* p) {
    if (!p) return;
    heldBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); 0 when absent.
std::size_t statusKilobytes(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::size_t value = 0;
    const std::size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            value = std::strtoull(line + keyLength + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Writing 5 to clear_refs sets the peak resident size back to the current one.
bool resetResidentPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool written = std::fputs("5", f) >= 0;
    // The text can sit in the stdio buffer until fclose flushes it, so the result of the close
    // counts too. Closing comes first in the expression so that a failed write still releases the
    // file.
    return std::fclose(f) == 0 && written;
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAlloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace loom::test {

MemoryPeakMeter::MemoryPeakMeter() {
    newAtStart_ = heldBytes.load();
    peakBytes.store(newAtStart_);
    residentReset_ = resetResidentPeak();
    residentAtStart_ = statusKilobytes("VmRSS") * 1024;
}

MemoryPeak MemoryPeakMeter::peak() const {
    MemoryPeak result;
    const std::size_t newPeak = peakBytes.load();
    // The sizes are unsigned, so a plain subtraction would wrap if the peak were below the start.
    result.newBytes = newPeak > newAtStart_ ? newPeak - newAtStart_ : 0;
    const std::size_t residentPeak = statusKilobytes("VmHWM") * 1024;
    result.residentMeasured = residentReset_ && residentPeak > 0;
    result.residentBytes = residentPeak > residentAtStart_ ? residentPeak - residentAtStart_ : 0;
    return result;
}

}  // namespace loom::test
