#pragma once
// Memory for large pictures and file buffers.
//
// A request's big buffers (a template's photographs, the work picture, a
// region's box) are written the first time by one thread, often a serial
// one: an inflater, a decoder, a read of the file. Every first write to a
// fresh page costs the kernel a fault and a page clear, and on a virtual
// machine that hands freed memory back to its host, a trip to the host as
// well; paid page by page on one thread that is several times the work the
// thread does. So fresh blocks are faulted in on all threads before they are
// handed out. (Keeping released blocks for the next request would spare the
// faults altogether, but held blocks raise a request's peak memory by what
// the ordinary allocator needs beside them.)
//
// Blocks always come zero-filled.
#include <cstddef>
#include <cstdint>

namespace loom {

// Blocks smaller than this are not worth the bookkeeping; callers use the
// ordinary allocator for them.
inline constexpr std::size_t kPageBlockMinimum = std::size_t(1) << 20;

// A zero-filled block of at least `bytes` bytes, aligned to a page; nullptr
// when the memory cannot be had. Safe from any thread. Without `faultIn` the
// pages are left to the first touch (a buffer much of which is never read).
void* acquirePages(std::size_t bytes, bool faultIn = true);
// Gives back a block from acquirePages with the size it was asked for.
void releasePages(void* block, std::size_t bytes);

// Writes every page of [p, p + bytes) once, on all threads of the calling
// thread's count (inside a parallel loop: on the calling thread), so that
// later writes find the pages in place.
void faultInPages(void* p, std::size_t bytes);

// A test seam for running out of memory at a chosen point. While a test has
// armed it, every call of acquirePages and every picture newPicture makes
// (document/picture_util.h) is counted, process-wide, and the n-th one from
// the arming fails as if the system had no memory left; the rest succeed.
// Production code never arms it: unarmed, the allocators only read one flag.
// A test that arms it runs its requests one at a time and disarms it again.
class AllocationFaults {
public:
    // Fails allocation number `n` counted from now (1: the next one); 0 fails
    // none and only counts.
    static void arm(std::int64_t n);
    // Stops counting and failing.
    static void disarm();
    // Allocations counted since the last arm().
    static std::int64_t counted();
    // For the allocators: counts this allocation and says whether it is the
    // one to fail. False whenever the seam is not armed.
    static bool refuse();
};

// An owned block of bytes from acquirePages (moves, never copies).
class PageBuffer {
public:
    PageBuffer() = default;
    // Empty (null) when the memory cannot be had; `faultIn` as for acquirePages.
    explicit PageBuffer(std::size_t bytes, bool faultIn = true);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Within the block only the size seen by readers changes; growing past
    // it moves the bytes into a new block. Throws std::bad_alloc when that
    // block cannot be had. (The shape file readers expect of a buffer.)
    void resize(std::size_t n);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace loom
