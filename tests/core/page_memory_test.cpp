#include "core/page_memory.h"

#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace loom {
namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(PageMemory, BlocksComeZeroFilledAndWholeAtEveryThreadCount) {
    for (int threads : {1, 2, 7, 0}) {
        ScopedThreadCount scope(threads);
        for (std::size_t bytes : {std::size_t(1), std::size_t(4095), std::size_t(4097), std::size_t(3) << 20,
                                  (std::size_t(17) << 20) + 123}) {
            PageBuffer b(bytes);
            ASSERT_EQ(b.size(), bytes) << bytes;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u) << bytes;
            EXPECT_TRUE(allZero(b.data(), bytes)) << bytes << " at " << threads << " threads";
            std::memset(b.data(), 0xA5, bytes);  // every byte is ours to write
        }
    }
}

TEST(PageMemory, FaultingInLeavesTheContentsAsTheyAre) {
    for (std::size_t offset : {std::size_t(0), std::size_t(1), std::size_t(4095)}) {
        std::vector<std::uint8_t> bytes((std::size_t(9) << 20) + 77);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t(3));
        const std::vector<std::uint8_t> before = bytes;
        faultInPages(bytes.data() + offset, bytes.size() - offset);
        EXPECT_EQ(bytes, before) << offset;
    }
    faultInPages(nullptr, 100);  // nothing to do
}

TEST(PageMemory, ABufferResizesLikeTheFileReadersExpect) {
    PageBuffer b(10);
    for (int i = 0; i < 10; ++i) b.data()[i] = std::uint8_t(i + 1);
    b.resize(4);  // shrinks in place
    EXPECT_EQ(b.size(), 4u);
    b.resize(10);  // within the block again: the bytes are still there
    EXPECT_EQ(b.data()[9], 10);
    b.resize(std::size_t(2) << 20);  // grows into a new block, keeping the front
    ASSERT_EQ(b.size(), std::size_t(2) << 20);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b.data()[i], i + 1);
    EXPECT_TRUE(allZero(b.data() + 10, b.size() - 10));

    PageBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.data()[0], 1);
    PageBuffer none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

// Pictures are given back in destructors, also while a request that ran
// past its deadline unwinds: neither end may throw the request's Cancelled.
TEST(PageMemory, BlocksComeAndGoUnderAFiredCancelToken) {
    CancelToken token;
    token.cancel();
    ScopedCancelToken scope(&token);
    ScopedThreadCount threads(4);
    auto cycle = [] {
        PageBuffer b(std::size_t(40) << 20);
        return !b.empty() && b.data()[(std::size_t(40) << 20) - 1] == 0;
    };
    bool ok = false;
    EXPECT_NO_THROW(ok = cycle());
    EXPECT_TRUE(ok);
}

TEST(PageMemory, AnImpossibleSizeGivesNothing) {
    EXPECT_EQ(acquirePages(~std::size_t(0) - 10), nullptr);
    PageBuffer b(~std::size_t(0) >> 1);
    EXPECT_TRUE(b.empty());
    PageBuffer small(8);
    EXPECT_THROW(small.resize(~std::size_t(0) >> 1), std::bad_alloc);
    EXPECT_EQ(small.size(), 8u);  // unchanged when the bigger block cannot be had
}

}  // namespace
}  // namespace loom
