#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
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

// Several threads start loops at once, each with a thread count of its own
// (server workers sharing the pool): every loop writes every item exactly
// once and returns, whatever the others do.
TEST(ParallelFor, ConcurrentCallersEachFinishTheirOwnLoop) {
    constexpr int kCallers = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([c, &wrong] {
            ScopedThreadCount count(1 + c % 4 * 3);  // 1, 4, 7, 10, ...
            for (int round = 0; round < kRounds; ++round) {
                const int n = 1 + (c * 131 + round * 17) % 3000;
                std::vector<std::int64_t> out(std::size_t(n), -1);
                parallelFor(0, n, [&](std::int64_t i) { out[std::size_t(i)] = i * (c + 1); });
                for (int i = 0; i < n; ++i)
                    if (out[std::size_t(i)] != std::int64_t(i) * (c + 1)) ++wrong;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// One caller's failure or cancellation stays with that caller.
TEST(ParallelFor, AFailingLoopDoesNotDisturbAnotherRunningAtTheSameTime) {
    std::atomic<bool> go{false};
    std::atomic<int> cleanSums{0};
    std::thread failing([&] {
        ScopedThreadCount count(4);
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 50; ++round)
            EXPECT_THROW(parallelFor(0, 200,
                                     [](std::int64_t i) {
                                         if (i == 150) throw std::runtime_error("body");
                                     }),
                         std::runtime_error);
    });
    std::thread clean([&] {
        ScopedThreadCount count(4);
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 50; ++round) {
            std::atomic<std::int64_t> sum{0};
            parallelFor(0, 200, [&](std::int64_t i) { sum += i; });
            if (sum == 199 * 200 / 2) ++cleanSums;
        }
    });
    go = true;
    failing.join();
    clean.join();
    EXPECT_EQ(cleanSums.load(), 50);
}

// A loop started from inside a loop body runs on the body's thread, and a
// body sees the cancel token of the thread that started the loop.
TEST(ParallelFor, NestedLoopsRunInlineAndBodiesSeeTheCallersToken) {
    ScopedThreadCount count(4);
    CancelToken token;
    ScopedCancelToken scope(&token);
    std::vector<int> seen(8, 0);
    std::vector<int> innerSums(8, 0);
    parallelFor(0, 8, [&](std::int64_t i) {
        seen[std::size_t(i)] = currentCancelToken() == &token;
        const std::thread::id self = std::this_thread::get_id();
        bool sameThread = true;
        int sum = 0;
        parallelFor(0, 16, [&](std::int64_t k) {
            sameThread = sameThread && std::this_thread::get_id() == self;
            sum += int(k);
        });
        innerSums[std::size_t(i)] = sameThread ? sum : -1;
    });
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[std::size_t(i)], 1) << i;
        EXPECT_EQ(innerSums[std::size_t(i)], 120) << i;
    }
}

// The grain decides alone whether a loop is split: less work than its
// minimum runs as a plain loop on the calling thread (which still obeys the
// cancel token), the minimum itself goes to the pool. forRows counts pixels.
TEST(ParallelFor, TheGrainDecidesWhetherALoopIsSplit) {
    ScopedThreadCount count(4);
    auto splits = [](auto&& loop) {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> pooled{0}, elsewhere{0}, ran{0};
        loop([&](std::int64_t) {
            ++ran;
            if (detail::insideParallelLoop()) ++pooled;
            if (std::this_thread::get_id() != caller) ++elsewhere;
        });
        EXPECT_GT(ran.load(), 0);
        EXPECT_TRUE(pooled == 0 || pooled == ran) << "one decision per loop";
        if (pooled == 0) {
            EXPECT_EQ(elsewhere.load(), 0);
        }
        return pooled == ran;
    };
    EXPECT_FALSE(splits([](auto&& body) { parallelFor(0, 64, Grain{99, 100}, body); }));
    EXPECT_TRUE(splits([](auto&& body) { parallelFor(0, 64, Grain{100, 100}, body); }));
    EXPECT_TRUE(splits([](auto&& body) { parallelFor(0, 64, body); }));
    EXPECT_FALSE(splits([](auto&& body) { forRows(255, 256, body); }));  // one row short of 2^16 pixels
    EXPECT_TRUE(splits([](auto&& body) { forRows(256, 256, body); }));

    CancelToken token;
    token.cancel();
    ScopedCancelToken scope(&token);
    int ran = 0;
    EXPECT_THROW(parallelFor(0, 10, Grain{1, 100}, [&](std::int64_t) { ++ran; }), Cancelled);
    EXPECT_EQ(ran, 0);
}

// The split is fixed: every item runs once, at any count, also counts far
// beyond the machine's threads and beyond the number of items.
TEST(ParallelFor, EveryItemRunsExactlyOnceAtAnyThreadCount) {
    for (int threads : {2, 3, 7, 64, 1000}) {
        ScopedThreadCount count(threads);
        for (int n : {2, 3, 5, 64, 1001}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            parallelFor(0, n, [&](std::int64_t i) { ++hits[std::size_t(i)]; });
            for (int i = 0; i < n; ++i) ASSERT_EQ(hits[std::size_t(i)].load(), 1) << threads << " " << n << " " << i;
        }
    }
    // A loop that does not start at 0.
    ScopedThreadCount count(3);
    std::vector<int> out(10, 0);
    parallelFor(5, 10, [&](std::int64_t i) { out[std::size_t(i)] = 1; });
    EXPECT_EQ(std::vector<int>({0, 0, 0, 0, 0, 1, 1, 1, 1, 1}), out);
}

}  // namespace
}  // namespace loom
