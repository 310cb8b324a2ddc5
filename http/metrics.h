#pragma once
// What the server counts about its requests, and the text form Prometheus
// scrapes (text exposition format 0.0.4). Thread-safe: channels record from
// any thread, the scrape reads from the HTTP thread.
#include "app/process_request.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace loom::http {

// How the render service stands right now, as the metrics and the readiness
// check see it.
struct ServiceGauges {
    int queueDepth = 0;      // requests waiting for a worker
    int inProgress = 0;      // requests being processed
    bool queueFull = false;  // the next render request would be refused as busy
    bool stopping = false;   // the service refuses new work while it stops
};
using GaugesProvider = std::function<ServiceGauges()>;

// Upper bounds (seconds) of the request duration histogram.
inline constexpr std::array<double, 12> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120};

class Metrics {
public:
    // One finished render request of `channel` ("socket", "http"), `seconds`
    // from its arrival to its outcome; `fileBytes` the size of the file it
    // wrote, `imageBytes` the picture it handed back.
    void recordRequest(const QString& channel, const RequestOutcome& outcome, double seconds, std::uint64_t fileBytes,
                       std::uint64_t imageBytes);
    // One answered HTTP request of any route (`route` is the route's pattern,
    // never the raw target, so that names cannot grow the label set).
    void recordHttp(const char* route, int status);

    // The whole scrape: the counters above, the gauges, and the process's
    // resident memory.
    QByteArray exposition(const ServiceGauges& gauges) const;

private:
    struct Durations {
        std::array<std::uint64_t, kDurationBuckets.size()> buckets{};
        std::uint64_t count = 0;
        double sum = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::pair<QString, OutcomeKind>, std::uint64_t> requests_;
    std::map<QString, Durations> durations_;
    std::array<double, 4> stageSeconds_{};  // load, patterns, render, save
    std::array<std::uint64_t, 4> stageCount_{};
    std::uint64_t fileBytes_ = 0;
    std::uint64_t imageBytes_ = 0;
    std::map<std::pair<QString, int>, std::uint64_t> http_;
};

// Resident memory of this process in bytes (from /proc/self/statm); 0 when
// the system does not tell.
std::uint64_t residentMemoryBytes();

}  // namespace loom::http
