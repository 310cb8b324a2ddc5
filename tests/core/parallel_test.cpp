#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace loom {
namespace {

// A body that throws must never take the process down: whatever the thread
// count, the caller sees the exception once every thread has stopped.
TEST(ParallelFor, CarriesTheFirstExceptionOutAtEveryThreadCount) {
    for (int threads : {1, 2, 4, 16}) {
        ScopedThreadCount count(threads);
        std::atomic<int> ran{0};
        EXPECT_THROW(parallelFor(0, 1000,
                                 [&](std::int64_t i) {
                                     ++ran;
                                     if (i == 500) throw std::bad_alloc();
                                 }),
                     std::bad_alloc)
            << threads;
        EXPECT_GT(ran.load(), 0);
        // The loop is usable again afterwards.
        std::vector<int> out(64, 0);
        parallelFor(0, 64, [&](std::int64_t i) { out[std::size_t(i)] = int(i); });
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[std::size_t(i)], i);
    }
}

TEST(ParallelFor, StopsAndThrowsCancelledWhenTheTokenFires) {
    for (int threads : {1, 4}) {
        ScopedThreadCount count(threads);
        CancelToken token;
        ScopedCancelToken scope(&token);
        std::atomic<int> ran{0};
        EXPECT_THROW(parallelFor(0, 100000,
                                 [&](std::int64_t i) {
                                     if (++ran == 10) token.cancel();
                                 }),
                     Cancelled);
        EXPECT_LT(ran.load(), 100000) << "the remaining items are skipped";
        EXPECT_THROW(throwIfCancelled(), Cancelled);
    }
    // Outside the scope nothing is cancelled.
    EXPECT_NO_THROW(throwIfCancelled());
}

TEST(ParallelFor, APastDeadlineCancels) {
    CancelToken token;
    token.setDeadline(CancelToken::Clock::now() - std::chrono::seconds(1));
    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(token.pastDeadline());
    ScopedCancelToken scope(&token);
    EXPECT_THROW(parallelFor(0, 10, [](std::int64_t) {}), Cancelled);
}

TEST(ParallelFor, ThreadCountIsPerThreadWithinAScope) {
    setThreadCount(3);
    int inner = 0;
    std::thread t([&] {
        ScopedThreadCount count(5);
        inner = threadCount();
    });
    t.join();
    EXPECT_EQ(inner, 5);
    EXPECT_EQ(threadCount(), 3) << "another thread's scope does not leak here";
    setThreadCount(0);
}

}  // namespace
}  // namespace loom
