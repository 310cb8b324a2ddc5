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
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace loom {

// Thread count used by parallel loops: 0 means all hardware threads. Set by
// the programs from LOOMSIM_THREADS and by tests that compare 1 thread with many.
void setThreadCount(int n);
int threadCount();  // the effective count for the calling thread, >= 1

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
    bool pastDeadline() const {
        return hasDeadline_.load(std::memory_order_acquire) && Clock::now() >= deadline_;
    }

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

template <typename Body>
void parallelFor(std::int64_t begin, std::int64_t end, Body&& body) {
    const int n = threadCount();
    const CancelToken* token = currentCancelToken();
    if (n <= 1 || end - begin < 2) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (token && token->cancelled()) throw Cancelled();
            body(i);
        }
        return;
    }
    detail::FirstError error;
    std::atomic<bool> stopped{false};
#pragma omp parallel for schedule(static) num_threads(n)
    for (std::int64_t i = begin; i < end; ++i) {
        if (error.failed() || stopped.load(std::memory_order_relaxed)) continue;
        if (token && token->cancelled()) {
            stopped.store(true, std::memory_order_relaxed);
            continue;
        }
        try {
            body(i);
        } catch (...) {
            error.capture();
        }
    }
    error.rethrow();
    if (stopped.load()) throw Cancelled();
}

}  // namespace loom
