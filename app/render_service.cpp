#include "app/render_service.h"

#include "app/program_setup.h"
#include "core/limits.h"
#include "document/template_header.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

#ifdef Q_OS_UNIX
#include <sched.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace loom {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// What a request needs beyond its pictures: the program's own working set,
// pattern pictures, the encoder.
constexpr std::uint64_t kFixedAllowance = 24 * kMiB;
// Full-size 32-bit pictures alive at the peak of a request: stored result,
// photograph, layer composite and layer pictures, the render's working
// pictures and the output copy. Measured on the bundled samples with some
// room to spare; the estimate only has to keep many big requests apart.
constexpr std::uint64_t kPicturesAtPeak = 12;

RequestOutcome refusal(OutcomeKind kind, const QString& reason) {
    RequestOutcome out;
    out.kind = kind;
    out.reason = reason;
    return out;
}

// The file a request will write, as one text per file, or empty when the
// words cannot name one (such a request is rejected before it writes).
QString outputKey(const RenderTask& task, const SimSettings& settings) {
    if (task.options.returnImage || settings.size() != kSimSettingsCount || task.words.size() < 3) return {};
    const std::optional<int> mode = parseDecimal(task.words[1]);
    if (!mode || (*mode != 0 && *mode != 1) || !parseDecimal(task.words[0])) return {};
    const QString& folder = settings[*mode == 1 ? kZoomOutputFolder : kSimOutputFolder];
    if (folder.isEmpty()) return {};
    return QDir::cleanPath(QFileInfo(folder + task.words[0] + QStringLiteral(".jpg")).absoluteFilePath());
}

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int availableCores() {
#ifdef Q_OS_UNIX
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

std::uint64_t physicalMemoryBytes() {
#ifdef Q_OS_UNIX
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return std::uint64_t(pages) * std::uint64_t(size);
#endif
    return 0;
}

void RenderService::setFinishedHook(FinishedHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex_);
    finishedHook_ = std::move(hook);
}

RenderServiceConfig serviceConfigFor(const SettingsFile& file) {
    RenderServiceConfig c;
    c.settings = file.settings;
    c.file = &file;
    c.threads = threadCount();
    c.workers = file.server.workers > 0 ? file.server.workers : availableCores();
    c.maxQueue = std::size_t(std::max(0, file.server.maxQueue));
    c.requestTimeoutSeconds = file.server.requestTimeoutSeconds;
    c.memoryLimitBytes = file.server.memoryMB > 0 ? file.server.memoryMB * kMiB : physicalMemoryBytes() / 2;
    const QString pause = qEnvironmentVariable("LOOMSIM_STAGE_PAUSE");
    const int colon = pause.lastIndexOf(QLatin1Char(':'));
    if (colon > 0) {
        bool ok = false;
        const int ms = pause.mid(colon + 1).toInt(&ok);
        if (ok && ms > 0) {
            c.pauseStage = pause.left(colon);
            c.pauseMs = ms;
        }
    }
    return c;
}

std::uint64_t estimateRequestMemory(const QStringList& words, const SimSettings& settings, const Limits& limits) {
    if (settings.size() != kSimSettingsCount || words.size() < 3 || !isPlainName(words[2])) return 0;
    const std::optional<TemplatePeek> peek = peekTemplateHeader(settings[kTemplateFolder] + words[2]);
    if (!peek || peek->width <= 0 || peek->height <= 0) return 0;
    // The reader refuses pictures beyond the pixel limit; they need nothing.
    if (!pictureSizeAllowed(peek->width, peek->height, limits)) return 0;
    const std::uint64_t picture = std::uint64_t(peek->width) * std::uint64_t(peek->height) * 4;
    return kFixedAllowance + picture * kPicturesAtPeak + std::uint64_t(std::max<std::int64_t>(0, peek->fileBytes)) * 2;
}

RenderService::RenderService(RenderServiceConfig config) : config_(std::move(config)) {
    config_.workers = std::max(1, config_.workers);
    config_.threads = std::max(1, config_.threads);
    totals_.workers = config_.workers;
    totals_.maxQueue = config_.maxQueue;
    totals_.memoryLimitBytes = config_.memoryLimitBytes;
    // The workers are threads of Qt's global pool. Qt splits big picture
    // conversions and scalings over that pool unless the caller is one of
    // its threads; from a worker they then run inline, on the worker's own
    // share of the machine, and never wait on a pool thread that could not
    // be started (which, short of memory, would wait for ever).
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(std::max(pool->maxThreadCount(), config_.workers + availableCores()));
    for (int i = 0; i < config_.workers; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++liveWorkers_;
        }
        pool->start([this] {
            workerLoop();
            std::lock_guard<std::mutex> lock(mutex_);
            --liveWorkers_;
            workersDone_.notify_all();
        });
    }
}

RenderService::~RenderService() {
    shutdown();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joined_ = true;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    workersDone_.wait(lock, [this] { return liveWorkers_ == 0; });
}

SubmitTask RenderService::submitter() {
    return [this](RenderTask task) { return submit(std::move(task)); };
}

bool RenderService::submit(RenderTask task) {
    if (!task.cancel) task.cancel = std::make_shared<CancelToken>();
    Entry entry;
    entry.outputKey = outputKey(task, config_.settings);
    {
        // The configuration the request will run with (see run()).
        RequestOptions options = task.options;
        if (!options.config) options.config = config_.file;
        entry.memory = estimateRequestMemory(task.words, config_.settings, requestLimits(options));
    }
    RequestOutcome refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            refused = refusal(OutcomeKind::Busy, QStringLiteral("busy: shutting down"));
        } else if (fullLocked()) {
            refused = refusal(OutcomeKind::Busy, QStringLiteral("busy: %1 requests waiting").arg(waitingLocked()));
        } else if (config_.memoryLimitBytes > 0 && entry.memory > config_.memoryLimitBytes) {
            refused = refusal(OutcomeKind::RenderFailed,
                              QStringLiteral("request needs about %1 MB of working memory, more than the %2 MB "
                                             "allowed ([Limits] MemoryMB)")
                                  .arg((entry.memory + kMiB - 1) / kMiB)
                                  .arg(config_.memoryLimitBytes / kMiB));
        } else {
            entry.task = std::move(task);
            queue_.push_back(std::move(entry));
            wake_.notify_one();
            return true;
        }
        totals_.byKind[std::size_t(refused.kind)] += 1;
    }
    tellFinished(task, refused, 0);
    if (task.done) task.done(refused);
    return false;
}

std::size_t RenderService::waitingAmong(std::size_t queued) const {
    const std::size_t workers = std::size_t(config_.workers);
    const std::size_t free = running_ < workers ? workers - running_ : 0;
    // Queued requests that free workers are about to take do not wait; when
    // the oldest may not start (memory, an output file in use), all wait.
    if (free == 0 || (!queue_.empty() && nextRunnable() < 0)) return queued;
    return queued - std::min(free, queued);
}

std::size_t RenderService::waitingLocked() const { return waitingAmong(queue_.size()); }

bool RenderService::fullLocked() const { return waitingAmong(queue_.size() + 1) > config_.maxQueue; }

int RenderService::nextRunnable() const {
    std::set<QString> passed;
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        const Entry& e = queue_[i];
        if (!e.outputKey.isEmpty()) {
            // A request for a file that an earlier one is writing, or that an
            // earlier waiting one will write, waits for it.
            if (runningKeys_.count(e.outputKey) || passed.count(e.outputKey)) {
                passed.insert(e.outputKey);
                continue;
            }
        }
        const bool fits =
            config_.memoryLimitBytes == 0 || running_ == 0 || memoryInUse_ + e.memory <= config_.memoryLimitBytes;
        // The oldest request that may start but does not fit holds the rest
        // back, so big requests are not starved by a stream of small ones.
        return fits ? int(i) : -1;
    }
    return -1;
}

void RenderService::workerLoop() {
    // The parallel loops keep a team of threads per calling thread. Made
    // now, at full size, the team is only reused later: a request that runs
    // short of memory then fails in an allocation, which becomes a status
    // line, instead of in the runtime's thread creation, which ends the
    // process.
    {
        ScopedThreadCount all(config_.threads);
        parallelFor(0, config_.threads, [](std::int64_t) {});
    }
    for (;;) {
        Entry entry;
        int share = 1;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            int index = -1;
            wake_.wait(lock, [&] {
                if (joined_) return true;
                index = nextRunnable();
                return index >= 0;
            });
            if (index < 0) return;  // joined, nothing left to take
            entry = std::move(queue_[std::size_t(index)]);
            queue_.erase(queue_.begin() + index);
            ++running_;
            memoryInUse_ += entry.memory;
            if (!entry.outputKey.isEmpty()) runningKeys_.insert(entry.outputKey);
            runningTokens_.push_back(entry.task.cancel.get());
            // A lone request gets every thread; under load each gets its part.
            const std::size_t sharing = running_ + queue_.size();
            share = std::max(1, int(std::size_t(config_.threads) / std::max<std::size_t>(1, sharing)));
            // Another worker may be able to start the next one.
            if (!queue_.empty()) wake_.notify_one();
        }

        RenderTask& task = entry.task;
        const auto started = std::chrono::steady_clock::now();
        if (config_.requestTimeoutSeconds > 0)
            task.cancel->setDeadline(started + std::chrono::seconds(config_.requestTimeoutSeconds));
        RequestOptions options = task.options;
        if (!options.config) options.config = config_.file;
        if (!options.templateCache) options.templateCache = config_.templateCache;
        options.timeoutSeconds = config_.requestTimeoutSeconds;
        options.pauseStage = config_.pauseStage;
        options.pauseMs = config_.pauseMs;
        RequestOutcome outcome;
        {
            ScopedThreadCount threads(share);
            ScopedCancelToken token(task.cancel.get());
            outcome = processRequest(task.words, config_.settings, options);
        }
        const double seconds = secondsBetween(started, std::chrono::steady_clock::now());
        std::uint64_t bytes = 0;
        if (outcome.ok && !outcome.outputPath.isEmpty())
            bytes = std::uint64_t(QFileInfo(outcome.outputPath).size());
        else if (outcome.ok)
            bytes = std::uint64_t(outcome.image.size());
        // Told before the request counts as finished, so that whoever waits
        // for an idle service has heard every outcome by then.
        tellFinished(task, outcome, seconds);
        if (task.done) task.done(outcome);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            memoryInUse_ -= entry.memory;
            if (!entry.outputKey.isEmpty()) runningKeys_.erase(runningKeys_.find(entry.outputKey));
            runningTokens_.erase(std::find(runningTokens_.begin(), runningTokens_.end(), task.cancel.get()));
            totals_.bytesWritten += bytes;
            record(outcome, seconds);
        }
        // Memory or an output name came free: whoever waited may go now.
        wake_.notify_all();
#ifdef __GLIBC__
        // A big request leaves large free blocks behind; hand them back
        // instead of keeping the peak of the biggest request for good.
        if (entry.memory >= 64 * kMiB) malloc_trim(0);
#endif
    }
}

void RenderService::tellFinished(const RenderTask& task, const RequestOutcome& outcome, double seconds) {
    // A channel that logs and counts its own requests hears of refusals
    // through `done` like of any other outcome; logging here as well would
    // give such a request two lines.
    if (task.channelLogs) return;
    logRequest({nextRequestId(), task.channel, task.words, seconds, &outcome});
    std::lock_guard<std::mutex> hookLock(hookMutex_);
    if (finishedHook_) finishedHook_(task, outcome, seconds);
}

void RenderService::record(const RequestOutcome& outcome, double seconds) {
    totals_.byKind[std::size_t(outcome.kind)] += 1;
    std::size_t bucket = 0;
    while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
    totals_.durationCounts[bucket] += 1;
    totals_.durationSum += seconds;
    totals_.durationCount += 1;
    totals_.stageSums.load += outcome.times.load;
    totals_.stageSums.patterns += outcome.times.patterns;
    totals_.stageSums.render += outcome.times.render;
    totals_.stageSums.save += outcome.times.save;
}

RenderStats RenderService::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    RenderStats s = totals_;
    s.queued = waitingLocked();
    s.full = fullLocked();
    s.inProgress = running_;
    s.shuttingDown = stopping_;
    s.memoryInUseBytes = memoryInUse_;
    return s;
}

void RenderService::shutdown() {
    std::deque<Entry> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        refused.swap(queue_);
        totals_.byKind[std::size_t(OutcomeKind::Busy)] += refused.size();
    }
    const RequestOutcome busy = refusal(OutcomeKind::Busy, QStringLiteral("busy: shutting down"));
    for (Entry& e : refused) {
        tellFinished(e.task, busy, 0);
        if (e.task.done) e.task.done(busy);
    }
}

bool RenderService::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ == 0 && queue_.empty();
}

void RenderService::cancelRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CancelToken* t : runningTokens_) t->cancel();
}

}  // namespace loom
