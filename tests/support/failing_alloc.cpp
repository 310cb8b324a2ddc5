// A malloc that runs out of memory on cue, for tests of the real programs:
// loaded with LD_PRELOAD, it counts the allocations of at least
// LOOMSIM_FAIL_ALLOC_MIN bytes (default 1 MiB) made through malloc, calloc,
// realloc and the aligned allocators, and makes number
// LOOMSIM_FAIL_ALLOC_AT of them (1: the first) return null, as a machine
// out of memory would; every other allocation goes to the C library as it
// is. This is how allocations inside Qt and the codecs are made to fail,
// where the program's own allocation seam does not reach. At exit the count
// is written to the file LOOMSIM_FAIL_ALLOC_COUNT names, when it is set.
//
// Not for sanitizer builds: their runtime replaces malloc itself.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<long> counted{0};
long failAt = 0;  // 0: none fails
std::size_t minimum = std::size_t(1) << 20;
const char* countFile = nullptr;

// Read before main; getenv does not allocate.
__attribute__((constructor)) void configure() {
    if (const char* at = std::getenv("LOOMSIM_FAIL_ALLOC_AT")) failAt = std::strtol(at, nullptr, 10);
    if (const char* min = std::getenv("LOOMSIM_FAIL_ALLOC_MIN")) minimum = std::strtoull(min, nullptr, 10);
    countFile = std::getenv("LOOMSIM_FAIL_ALLOC_COUNT");
}

__attribute__((destructor)) void report() {
    if (!countFile) return;
    if (std::FILE* f = std::fopen(countFile, "w")) {
        std::fprintf(f, "%ld\n", counted.load());
        std::fclose(f);
    }
}

// Counts a large allocation; true when it is the one to fail.
bool refuse(std::size_t bytes) {
    if (bytes < minimum) return false;
    const long k = counted.fetch_add(1) + 1;
    if (k != failAt) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refuse(size) ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
    const std::size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
    return refuse(bytes) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) { return refuse(size) ? nullptr : __libc_realloc(p, size); }

void* memalign(std::size_t alignment, std::size_t size) {
    return refuse(size) ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (refuse(size)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
