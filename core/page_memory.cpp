#include "core/page_memory.h"

#include "core/parallel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define LOOMSIM_PLAIN_PAGES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOOMSIM_PLAIN_PAGES 1
#endif
#endif

namespace loom {

namespace {

constexpr std::size_t kGranule = std::size_t(4) << 10;
// One piece of a side-by-side fault-in: large enough to repay a
// thread, small enough to spread a 48 MB picture over many.
constexpr std::size_t kPiece = std::size_t(1) << 20;
constexpr std::size_t kReleasePiece = std::size_t(8) << 20;
// Below this a block is prepared on the calling thread.
constexpr std::int64_t kParallelBytes = std::int64_t(8) << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

std::size_t pageSize() {
    static const std::size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? std::size_t(n) : std::size_t(4096);
    }();
    return size;
}

// Runs body over the pieces of [p, p + bytes), side by side where that
// pays. Never throws: it runs while pictures are given back (in destructors,
// also while a cancelled request unwinds), so the request's cancel token is
// not consulted, and when the threads cannot be had the calling thread does
// every piece.
template <typename Body>
void forPieces(std::uint8_t* p, std::size_t bytes, std::size_t pieceBytes, Body&& body) noexcept {
    const std::int64_t pieces = std::int64_t((bytes + pieceBytes - 1) / pieceBytes);
    auto piece = [&](std::int64_t k) {
        const std::size_t begin = std::size_t(k) * pieceBytes;
        body(p + begin, std::min(pieceBytes, bytes - begin));
    };
    std::int64_t done = 0;
    try {
        ScopedCancelToken uncancellable(nullptr);
        parallelFor(0, pieces, Grain{std::int64_t(bytes), kParallelBytes}, piece);
        done = pieces;
    } catch (...) {
        // Only the pool's own bookkeeping can fail here, before any piece
        // ran; the pieces are all safe to run twice.
    }
    for (std::int64_t k = done; k < pieces; ++k) piece(k);
}

std::atomic<bool> faultsArmed{false};
std::atomic<std::int64_t> faultsCounted{0};
std::atomic<std::int64_t> faultsFailAt{0};

}  // namespace

void AllocationFaults::arm(std::int64_t n) {
    faultsCounted.store(0);
    faultsFailAt.store(n);
    faultsArmed.store(true);
}

void AllocationFaults::disarm() { faultsArmed.store(false); }

std::int64_t AllocationFaults::counted() { return faultsCounted.load(); }

bool AllocationFaults::refuse() {
    if (!faultsArmed.load(std::memory_order_relaxed)) return false;
    const std::int64_t k = faultsCounted.fetch_add(1) + 1;
    return k == faultsFailAt.load();
}

void faultInPages(void* p, std::size_t bytes) {
    if (!p || bytes == 0) return;
    const std::size_t page = pageSize();
    forPieces(static_cast<std::uint8_t*>(p), bytes, kPiece, [page](std::uint8_t* q, std::size_t n) {
        // An atomic or of nothing is a write as far as the page tables go
        // (one fault, straight to a private page) and leaves the contents
        // as they are.
        for (std::size_t o = 0; o < n; o += page) __atomic_fetch_or(q + o, std::uint8_t(0), __ATOMIC_RELAXED);
        __atomic_fetch_or(q + n - 1, std::uint8_t(0), __ATOMIC_RELAXED);  // the last page of an unaligned run
    });
}

#if defined(LOOMSIM_PLAIN_PAGES)

// Under the address sanitizer the blocks come from the ordinary allocator,
// so that reads and writes past a picture are still caught.
void* acquirePages(std::size_t bytes, bool) {
    if (AllocationFaults::refuse()) return nullptr;
    if (bytes == 0) bytes = 1;
    // The sanitizer's allocator stops the program on a request beyond what
    // it can ever give (1 TiB); the system's answer to such a size is "no".
    if (bytes > (std::size_t(1) << 40)) return nullptr;
    void* block = std::aligned_alloc(pageSize(), (bytes + pageSize() - 1) / pageSize() * pageSize());
    if (block) std::memset(block, 0, bytes);
    return block;
}

void releasePages(void* block, std::size_t) { std::free(block); }

#else

void* acquirePages(std::size_t bytes, bool faultIn) {
    if (AllocationFaults::refuse()) return nullptr;
    const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
    if (size < bytes) return nullptr;  // wrapped
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    // Fresh pages read as zero already.
    if (faultIn) faultInPages(block, size);
    return block;
}

void releasePages(void* block, std::size_t bytes) {
    if (!block) return;
    const std::size_t size = rounded(bytes == 0 ? 1 : bytes);
    // Handing the pages back costs the kernel about as much as taking them,
    // and unmapping does it on the calling thread under the address space's
    // write lock; dropping the pages first, piece by piece on all threads,
    // takes only the read lock, so the pieces go side by side and the unmap
    // is left with an empty range.
    // Every drop makes the other processors of the process forget the
    // range's translations, so the pieces are few and large.
    forPieces(static_cast<std::uint8_t*>(block), size, kReleasePiece,
              [](std::uint8_t* q, std::size_t n) { ::madvise(q, n, MADV_DONTNEED); });
    ::munmap(block, size);
}

#endif

PageBuffer::PageBuffer(std::size_t bytes, bool faultIn) {
    if (bytes == 0) return;
    data_ = static_cast<std::uint8_t*>(acquirePages(bytes, faultIn));
    if (data_) size_ = capacity_ = bytes;
}

PageBuffer::~PageBuffer() { releasePages(data_, capacity_); }

void PageBuffer::resize(std::size_t n) {
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    PageBuffer bigger(n);
    if (bigger.empty()) throw std::bad_alloc();
    if (size_) std::memcpy(bigger.data_, data_, size_);
    *this = std::move(bigger);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        releasePages(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

}  // namespace loom
