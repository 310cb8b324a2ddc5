// The thread pool behind parallelFor, thread counts and cancel tokens.
//
// Pool threads block on a condition variable between loops, so a server
// that waits for requests, or shares the machine with other work, costs no
// processor time. A loop posts one entry per helper it wants; the caller
// works on its own loop too and claims pieces that no helper has taken yet,
// so a loop finishes even when every pool thread is busy elsewhere (several
// callers at once, each with its own thread count).
#include "core/parallel.h"

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace loom {

namespace {
std::atomic<int> g_threads{0};
// A worker's own share of the machine; 0 = use the process setting.
thread_local int t_threads = 0;
thread_local const CancelToken* t_cancel = nullptr;
thread_local bool t_insideLoop = false;

int hardwareThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

// More threads than this are never started, whatever count was asked for;
// loops asking for more still split into that many pieces (the callers and
// the pool share them).
constexpr int kMaxPoolThreads = 256;

class Pool {
public:
    static Pool& instance() {
        static Pool pool;
        return pool;
    }

    void post(const std::shared_ptr<detail::LoopJob>& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grow(helpers);
            for (int i = 0; i < helpers; ++i) queue_.push_back(job);
        }
        for (int i = 0; i < helpers; ++i) wake_.notify_one();
    }

    // Waits until every thread started so far runs its loop.
    void settle() {
        std::unique_lock<std::mutex> lock(mutex_);
        settled_.wait(lock, [this] { return serving_ == threads_.size(); });
    }

    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    Pool() = default;

    // Under the lock.
    void grow(int wanted) {
        wanted = std::min(wanted, kMaxPoolThreads);
        while (int(threads_.size()) < wanted) threads_.emplace_back([this] { serve(); });
    }

    void serve() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
        }
        settled_.notify_all();
        for (;;) {
            std::shared_ptr<detail::LoopJob> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Bodies that check the token themselves see the caller's.
            ScopedCancelToken scope(job->token);
            t_insideLoop = true;
            job->work();
            t_insideLoop = false;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    std::size_t serving_ = 0;
    std::deque<std::shared_ptr<detail::LoopJob>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};
}  // namespace

void settleThreadPool() { Pool::instance().settle(); }

void setThreadCount(int n) { g_threads = n < 0 ? 0 : n; }

int threadCount() {
    int n = t_threads > 0 ? t_threads : g_threads.load();
    if (n <= 0) n = hardwareThreads();
    return n < 1 ? 1 : n;
}

ScopedThreadCount::ScopedThreadCount(int n) : previous_(t_threads) { t_threads = n < 0 ? 0 : n; }
ScopedThreadCount::~ScopedThreadCount() { t_threads = previous_; }

ScopedCancelToken::ScopedCancelToken(const CancelToken* token) : previous_(t_cancel) { t_cancel = token; }
ScopedCancelToken::~ScopedCancelToken() { t_cancel = previous_; }

const CancelToken* currentCancelToken() { return t_cancel; }

namespace detail {

int LoopJob::work() {
    int ran = 0;
    for (;;) {
        const int k = nextChunk.fetch_add(1, std::memory_order_acq_rel);
        if (k >= chunks) return ran;
        runChunk(*this, chunkBegin(k), chunkBegin(k + 1));
        ++ran;
        if (doneChunks.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) doneChunks.notify_all();
    }
}

void runLoop(const std::shared_ptr<LoopJob>& job, int helpers) {
    if (helpers > 0) Pool::instance().post(job, helpers);
    const bool wasInside = t_insideLoop;
    t_insideLoop = true;
    job->work();
    t_insideLoop = wasInside;
    // Pieces a helper claimed may still be running; the helper holds its own
    // reference to the job, so the job outlives its last notify.
    for (int done = job->doneChunks.load(std::memory_order_acquire); done < job->chunks;
         done = job->doneChunks.load(std::memory_order_acquire))
        job->doneChunks.wait(done, std::memory_order_acquire);
}

bool insideParallelLoop() { return t_insideLoop; }

}  // namespace detail
}  // namespace loom
