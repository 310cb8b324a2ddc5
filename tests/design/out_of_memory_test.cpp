// A design whose picture the limits allow but memory cannot hold: the
// allocation failure is the reason, under the result code of its generation.
// This program's operator new refuses requests above a ceiling while one is
// set, which stands in for a machine that has run out of memory.
#include "design/design_writer.h"
#include "design/read_design.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> ceiling{0};  // 0: no ceiling

void* allocate(std::size_t size) noexcept {
    const std::size_t c = ceiling.load(std::memory_order_relaxed);
    if (c != 0 && size > c) return nullptr;
    return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace loom {
namespace {

TEST(ReadDesignMemory, AFailedAllocationIsOutOfMemory) {
    designwriter::CurrentDesign current;
    current.version = 222;
    current.width = current.height = 1500;
    current.pixels = designwriter::testPixels(1500, 1500, 1);
    designwriter::OldDesign old;
    old.kind = 'T';
    old.version = 150;
    old.width = old.height = 1500;
    old.pixels = designwriter::testPixels(1500, 1500, 1);
    const struct {
        const char* name;
        designwriter::Bytes file;
        ResultCode rc;
    } cases[] = {
        {"current", designwriter::writeCurrentDesign(current), kReadError},
        {"older", designwriter::writeOldDesign(old), kDesignPixelError},
    };
    const Limits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Palette palette;
        DesignHeader header;
        LtBitmap bitmap(limits);
        ByteCursor in(c.file.data(), c.file.size());
        ReadReport report;
        ceiling = 1u << 20;  // the 2.25 MB picture cannot be had
        const ResultCode rc = readDesign(in, palette, header, bitmap, 1, true, limits, report);
        ceiling = 0;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(report.message(), "out of memory while reading design picture");
        EXPECT_FALSE(bitmap.isAllocated());
    }
}

}  // namespace
}  // namespace loom
