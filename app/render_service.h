#pragma once
// The render service: the one place where requests wait and run. Channels
// hand it RenderTasks through submit(); it keeps them first in first out and
// runs them on a fixed set of worker threads (taken from Qt's global thread
// pool, see the constructor), each with its share of the machine's threads
// for the parallel loops.
//
// Rules it keeps, whatever the worker count:
// - Requests start in arrival order. Two requests for the same output file
//   never run at once, so the later one's file is the one that remains.
// - A request starts only when the working memory estimated for it (from its
//   template's header) fits beside the requests already running; one that
//   alone exceeds the memory limit is refused with a reason. The oldest
//   waiting request is never overtaken for memory's sake.
// - Each request runs under its own cancel token with the configured
//   deadline from the moment it starts; the loops and the stage checks of
//   processRequest stop it there.
// - At most `maxQueue` requests wait; the next is refused at once ("busy:
//   <n> requests waiting"). A request that a free worker takes at once does
//   not wait, so with `maxQueue` 0 requests run while workers are free and
//   are refused only once every worker is busy.
// - shutdown() refuses everything still waiting ("busy: shutting down") and
//   lets the running requests finish.
//
// Completion is reported through each task's `done`: on the worker thread
// that ran it, on the submitting thread for a task refused at once, or on
// the thread calling shutdown() for a task still waiting then. Channels move
// it to their own thread.
#include "app/render_task.h"
#include "app/sim_settings.h"

#include <QString>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace loom {

class TemplateCache;

inline constexpr int kOutcomeKindCount = int(OutcomeKind::Cancelled) + 1;

// Upper bounds, in seconds, of the request duration histogram's buckets; a
// last bucket without bound follows.
inline constexpr std::array<double, 10> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// A snapshot of the service for health checks and metrics.
struct RenderStats {
    std::size_t queued = 0;      // waiting requests (not those a free worker is taking)
    bool full = false;           // the next request would be refused as busy
    std::size_t inProgress = 0;  // running requests
    int workers = 0;
    std::size_t maxQueue = 0;
    bool shuttingDown = false;
    std::array<std::uint64_t, kOutcomeKindCount> byKind{};  // finished requests by OutcomeKind
    // Durations of finished requests (from start of work to outcome).
    std::array<std::uint64_t, kDurationBuckets.size() + 1> durationCounts{};
    double durationSum = 0;
    std::uint64_t durationCount = 0;
    StageTimes stageSums;  // seconds per stage over all finished requests
    std::uint64_t bytesWritten = 0;
    std::uint64_t memoryInUseBytes = 0;  // estimates of the running requests
    std::uint64_t memoryLimitBytes = 0;
};

struct RenderServiceConfig {
    SimSettings settings;
    // The whole configuration (may be null); handed to each request.
    const SettingsFile* file = nullptr;
    int workers = 1;
    // Threads for the parallel loops of all workers together.
    int threads = 1;
    std::size_t maxQueue = 1000;
    int requestTimeoutSeconds = 120;     // 0: none
    std::uint64_t memoryLimitBytes = 0;  // 0: none
    // Parsed templates shared by every worker (may be null: no cache).
    TemplateCache* templateCache = nullptr;
    // LOOMSIM_STAGE_PAUSE ("<stage>:<ms>"): every request waits that long
    // on entering that stage; for tests of deadlines and stops.
    QString pauseStage;
    int pauseMs = 0;
};

// Defaults chosen from the machine: workers = cores available to the process,
// memory = half of physical memory. `server` values override them when set.
RenderServiceConfig serviceConfigFor(const SettingsFile& file);
int availableCores();
std::uint64_t physicalMemoryBytes();

// A request's working memory as judged before loading: its template's
// pictures at full size several times over (document, layers, render
// pictures and output), plus a fixed allowance. 0 when the template cannot
// be looked at (the request then fails on its own before it needs memory)
// or is beyond `limits` (the reader refuses it before it needs memory).
std::uint64_t estimateRequestMemory(const QStringList& words, const SimSettings& settings, const Limits& limits);

class RenderService {
public:
    explicit RenderService(RenderServiceConfig config);
    ~RenderService();  // shutdown(), then waits for the workers
    RenderService(const RenderService&) = delete;
    RenderService& operator=(const RenderService&) = delete;

    // Queues a task. False, with `done` already called (kind Busy, or
    // BadRequest for a request too big for the memory limit), when refused.
    bool submit(RenderTask task);
    SubmitTask submitter();

    RenderStats stats() const;

    // Refuses every waiting request and every later one; running ones go on.
    void shutdown();
    // True once nothing runs or waits.
    bool idle() const;
    // Fires the tokens of every running request (a stop that cannot wait).
    void cancelRunning();

    // Called for every finished task that does not do its own logging
    // (RenderTask::channelLogs), before its `done` and on the same thread,
    // refused tasks included: how metrics hear
    // of the socket channel's requests. An empty hook removes it; once
    // setFinishedHook returns, the old hook is no longer called.
    using FinishedHook = std::function<void(const RenderTask&, const RequestOutcome&, double seconds)>;
    void setFinishedHook(FinishedHook hook);

private:
    struct Entry {
        RenderTask task;
        QString outputKey;  // empty: writes no file
        std::uint64_t memory = 0;
    };

    void workerLoop();
    // The index of the first queued entry allowed to start now, or -1.
    int nextRunnable() const;
    // With mutex_ held: the queued requests beyond those the free workers are
    // about to take, and whether one more would be refused.
    std::size_t waitingLocked() const;
    std::size_t waitingAmong(std::size_t queued) const;  // as if `queued` were queued
    bool fullLocked() const;
    void record(const RequestOutcome& outcome, double seconds);
    // The log line and the finished hook of a task whose channel does not
    // log its own, for every outcome: run, refused at once, or refused at
    // shutdown.
    void tellFinished(const RenderTask& task, const RequestOutcome& outcome, double seconds);

    RenderServiceConfig config_;
    FinishedHook finishedHook_;
    std::mutex hookMutex_;  // held while the hook runs, so that removing it waits
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::multiset<QString> runningKeys_;
    std::vector<CancelToken*> runningTokens_;
    std::uint64_t memoryInUse_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    bool joined_ = false;
    RenderStats totals_;
    int liveWorkers_ = 0;
    std::condition_variable workersDone_;
};

}  // namespace loom
