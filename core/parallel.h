#pragma once
// The one place where work is split across threads. Kernels give a per-item
// function (a row, a column band, a cell); the split is static so that results
// never depend on timing, and bodies must write only to their own items.
//
// A body may throw: the first exception (by item order of the thread that
// caught it first in time; any one of them is fine, as the whole loop has
// failed) is carried out of the parallel region and rethrown on the calling
// thread once every thread has stopped. Items not yet started are skipped.
//
// Every loop also stops early when the calling thread's cancel token fires
// (a request past its deadline, a client that hung up): the remaining items
// are skipped and `Cancelled` is thrown on the calling thread.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

namespace loom {

// Thread count used by parallel loops: 0 means all hardware threads. Set by
// the programs from LOOMSIM_THREADS and by tests that compare 1 thread with many.
void setThreadCount(int n);
int threadCount();  // the effective count for the calling thread, >= 1

// Returns once every thread of the loops' pool has started and runs its
// loop, none still on its way in; for the leak check at the end of main
// (core/leak_check.h), which must not meet a thread that is starting.
void settleThreadPool();

// Overrides the thread count for parallel loops started from this thread
// while it lives (a server worker that owns a share of the machine).
class ScopedThreadCount {
public:
    explicit ScopedThreadCount(int n);
    ~ScopedThreadCount();
    ScopedThreadCount(const ScopedThreadCount&) = delete;
    ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

private:
    int previous_;
};

// Thrown when work stops because its cancel token fired.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// Set by whoever owns a request (a deadline, a hang-up), read by the loops.
// Cheap to poll: one relaxed load, plus a clock read when a deadline is set.
class CancelToken {
public:
    using Clock = std::chrono::steady_clock;
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    void setDeadline(Clock::time_point t) {
        deadline_ = t;
        hasDeadline_.store(true, std::memory_order_release);
    }
    bool cancelled() const {
        if (cancelled_.load(std::memory_order_relaxed)) return true;
        if (hasDeadline_.load(std::memory_order_acquire) && Clock::now() >= deadline_) return true;
        return false;
    }
    // True when the deadline (not a plain cancel) is what fired.
    bool pastDeadline() const { return hasDeadline_.load(std::memory_order_acquire) && Clock::now() >= deadline_; }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> hasDeadline_{false};
    Clock::time_point deadline_{};
};

// The token that parallel loops and stage checks of this thread obey while
// the scope lives; none outside any scope.
class ScopedCancelToken {
public:
    explicit ScopedCancelToken(const CancelToken* token);
    ~ScopedCancelToken();
    ScopedCancelToken(const ScopedCancelToken&) = delete;
    ScopedCancelToken& operator=(const ScopedCancelToken&) = delete;

private:
    const CancelToken* previous_;
};

const CancelToken* currentCancelToken();

// Throws Cancelled when the calling thread's token has fired. Called between
// stages and by the loops between items.
inline void throwIfCancelled() {
    const CancelToken* t = currentCancelToken();
    if (t && t->cancelled()) throw Cancelled();
}

namespace detail {
// Keeps the first exception thrown by any thread of a loop.
class FirstError {
public:
    void capture() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};
}  // namespace detail

namespace detail {

// One loop handed to the pool: [begin, end) cut into `chunks` fixed,
// contiguous pieces. Which thread runs a piece is decided at run time (the
// first to claim it), but the pieces themselves never change, and every
// item is one body call, so the bytes a loop writes never depend on timing.
struct LoopJob {
    // Runs items [first, last) until one throws or the loop stops.
    void (*runChunk)(LoopJob& job, std::int64_t first, std::int64_t last) = nullptr;
    void* context = nullptr;
    std::int64_t begin = 0, end = 0;
    int chunks = 0;
    const CancelToken* token = nullptr;
    std::atomic<int> nextChunk{0};
    std::atomic<int> doneChunks{0};
    FirstError error;
    std::atomic<bool> stopped{false};

    // Claims and runs pieces until none are left; returns how many it ran.
    int work();
    std::int64_t chunkBegin(int k) const {
        const std::int64_t n = end - begin;
        const std::int64_t base = n / chunks, extra = n % chunks;
        return begin + k * base + std::min<std::int64_t>(k, extra);
    }
};

// Hands `job` to up to `helpers` sleeping pool threads, works on it on the
// calling thread as well and returns once every piece has finished.
void runLoop(const std::shared_ptr<LoopJob>& job, int helpers);

// True on a pool thread while it runs a piece, and on a caller while its
// loop runs: a loop started from inside a loop body runs on its own thread.
bool insideParallelLoop();

}  // namespace detail

// How much work a loop holds, against the least that repays waking the pool:
// a loop with less work than `minimum` runs on the calling thread. `work` is
// counted in whatever unit the caller's items share (pixels, points); the
// decision is made here and nowhere else, and it only chooses where the
// items run, never how they are cut, so the bytes are the same either way.
struct Grain {
    std::int64_t work = 0;
    std::int64_t minimum = 0;
};

inline constexpr int kPiecesPerThread = 4;

// Runs body(i) for every i in [begin, end) on threadCount() threads (the
// calling thread included), unless `grain` says the loop is too small. Idle
// pool threads sleep; nothing spins.
template <typename Body>
void parallelFor(std::int64_t begin, std::int64_t end, Grain grain, Body&& body) {
    const int n = threadCount();
    const CancelToken* token = currentCancelToken();
    if (n <= 1 || end - begin < 2 || grain.work < grain.minimum || detail::insideParallelLoop()) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (token && token->cancelled()) throw Cancelled();
            body(i);
        }
        return;
    }
    using B = std::remove_reference_t<Body>;
    auto job = std::make_shared<detail::LoopJob>();
    job->context = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
    job->begin = begin;
    job->end = end;
    // A few pieces per thread, claimed by whichever thread is free: a thread
    // the system sets aside for a while (other work on the machine), or a
    // piece dearer than the rest, then holds up the loop by one small piece,
    // not by a whole share. Which pieces there are depends only on the count.
    job->chunks = int(std::min<std::int64_t>(std::int64_t(n) * kPiecesPerThread, end - begin));
    job->token = token;
    job->runChunk = [](detail::LoopJob& j, std::int64_t first, std::int64_t last) {
        B& b = *static_cast<B*>(j.context);
        try {
            for (std::int64_t i = first; i < last; ++i) {
                if (j.error.failed() || j.stopped.load(std::memory_order_relaxed)) return;
                if (j.token && j.token->cancelled()) {
                    j.stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                b(i);
            }
        } catch (...) {
            j.error.capture();
        }
    };
    detail::runLoop(job, std::min(n, job->chunks) - 1);
    job->error.rethrow();
    if (job->stopped.load()) throw Cancelled();
}

// For loops whose every item is worth a thread on its own (a layer's
// pictures, a band of all the mesh cells, a row of an area average).
template <typename Body>
void parallelFor(std::int64_t begin, std::int64_t end, Body&& body) {
    parallelFor(begin, end, Grain{}, body);
}

// Pixel loops smaller than this run on the calling thread: below it, waking
// the pool costs more than the threads save on the row kernels.
inline constexpr std::int64_t kMinParallelPixels = std::int64_t(1) << 16;

// A loop over the rows of a picture of rows x rowPixels, split across
// threads when it holds at least kMinParallelPixels. Either way each row is
// written by one body call, so the bytes never depend on the thread count.
template <typename Body>
void forRows(std::int64_t rows, std::int64_t rowPixels, Body&& body) {
    parallelFor(0, rows, Grain{rows * rowPixels, kMinParallelPixels}, body);
}

}  // namespace loom
