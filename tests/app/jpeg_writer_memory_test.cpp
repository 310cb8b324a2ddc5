// The JPEG writer running out of memory at each of its allocations, on the
// calling thread and on the pool's: every encode either gives the bytes of
// an unhindered one or throws std::bad_alloc, and the process lives. This
// program's operator new fails one chosen allocation while a test arms it.
#include "app/jpeg_writer.h"
#include "core/parallel.h"

#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> counted{0};
std::atomic<long> failAt{0};  // 0: none fails, the allocations are only counted

void* allocate(std::size_t size) noexcept {
    if (armed.load(std::memory_order_relaxed) && counted.fetch_add(1) + 1 == failAt.load()) return nullptr;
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

TEST(JpegWriterMemory, EveryAllocationFailingGivesTheBytesOrBadAlloc) {
    QImage image(500, 400, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    for (const bool chroma444 : {false, true}) {
        SCOPED_TRACE(chroma444 ? "4:4:4" : "4:2:0");
        const ScopedThreadCount threads(2);
        JpegLayout layout;
        layout.chroma444 = chroma444;
        QByteArray expected;
        counted = 0;
        failAt = 0;
        armed = true;
        const bool clean = encodeBaselineJpeg(image, layout, expected);
        armed = false;
        ASSERT_TRUE(clean);
        const long allocations = counted.load();
        ASSERT_GT(allocations, 10);
        int thrown = 0;
        for (long n = 1; n <= allocations; ++n) {
            QByteArray out;
            counted = 0;
            failAt = n;
            armed = true;
            bool ok = false;
            try {
                ok = encodeBaselineJpeg(image, layout, out);
            } catch (const std::bad_alloc&) {
                ++thrown;
            }
            armed = false;
            if (ok) EXPECT_TRUE(out == expected) << "allocation " << n;
        }
        EXPECT_GT(thrown, 0);
    }
}

}  // namespace
}  // namespace loom
