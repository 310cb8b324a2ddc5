/*
 * Counts finished render requests and answered HTTP requests in memory and writes the totals out
 * as Prometheus text. The record methods add to the maps and sums under one mutex, and
 * exposition() holds the same mutex while it builds its answer, so a request shows up in all of
 * its counters or in none. A scrape does not reset anything, since counters must only grow while
 * the process runs. Gauges and resident memory are not stored: the caller hands the gauges in and
 * the memory is read from /proc at scrape time.
 */
#include "http/metrics.h"

#include "app/program_setup.h"

#include <QFile>

#include <unistd.h>

namespace loom::http {

namespace {

// The order must match the stages array in recordRequest(), because exposition() pairs names and
// totals by index alone.
constexpr const char* kStageNames[4] = {"load", "patterns", "render", "save"};

// Label values are ours (channel, route, kind names), but escaping keeps the
// format valid whatever they hold.
QByteArray label(const QString& value) {
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Twelve significant digits keep bucket bounds short: 0.05 is written as "0.05" and 120 as "120",
// without binary rounding noise in the "le" label.
QByteArray number(double v) { return QByteArray::number(v, 'g', 12); }
QByteArray number(std::uint64_t v) { return QByteArray::number(qulonglong(v)); }

// Must be called once per metric, just before its samples: the format wants a metric's samples
// together in one group after its HELP and TYPE lines.
void header(QByteArray& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

void Metrics::recordRequest(const QString& channel, const RequestOutcome& outcome, double seconds,
                            std::uint64_t fileBytes, std::uint64_t imageBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first request for a channel and kind creates the entry at zero and then counts it, so a
    // combination that has not occurred yet has no sample in the scrape.
    ++requests_[{channel, outcome.kind}];
    Durations& d = durations_[channel];
    // A request of 3 seconds raises the buckets for 5, 10, 20, 30, 60 and 120. One of 200 seconds
    // raises none and is seen only in count, which becomes the "+Inf" bucket.
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
        if (seconds <= kDurationBuckets[i]) ++d.buckets[i];
    ++d.count;
    d.sum += seconds;
    const double stages[4] = {outcome.times.load, outcome.times.patterns, outcome.times.render, outcome.times.save};
    for (int i = 0; i < 4; ++i) {
        // A stage time of zero or less is taken as a stage the request did not reach, so it must
        // not raise that stage's run count.
        if (stages[i] <= 0) continue;
        stageSeconds_[std::size_t(i)] += stages[i];
        ++stageCount_[std::size_t(i)];
    }
    fileBytes_ += fileBytes;
    imageBytes_ += imageBytes;
}

void Metrics::recordHttp(const char* route, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key holds the route's text rather than its pointer, so equal routes from different
    // string literals share one counter.
    ++http_[{QString::fromLatin1(route), status}];
}

QByteArray Metrics::exposition(const ServiceGauges& gauges) const {
    QByteArray out;
    // Held until the text is complete, including the read of /proc at the end, so threads that
    // record wait for that long.
    std::lock_guard<std::mutex> lock(mutex_);

    header(out, "loomsim_requests_total", "counter", "Render requests finished, by channel, outcome and reason kind.");
    for (const auto& [key, count] : requests_) {
        // The "outcome" label is worked out from the kind, so a new kind is reported as "rejected"
        // without any change here.
        out += "loomsim_requests_total{channel=\"" + label(key.first) + "\",outcome=\"" +
               (key.second == OutcomeKind::Ok ? "ok" : "rejected") + "\",kind=\"" + outcomeKindName(key.second) +
               "\"} " + number(count) + '\n';
    }

    header(out, "loomsim_request_duration_seconds", "histogram",
           "Time from a render request's arrival to its outcome, by channel.");
    for (const auto& [channel, d] : durations_) {
        const QByteArray c = label(channel);
        // recordRequest counts a request in every bucket it fits, so the
        // counts are already cumulative as the format wants them.
        for (std::size_t i = 0; i < kDurationBuckets.size(); ++i)
            out += "loomsim_request_duration_seconds_bucket{channel=\"" + c + "\",le=\"" + number(kDurationBuckets[i]) +
                   "\"} " + number(d.buckets[i]) + '\n';
        // The "+Inf" bucket and the _count sample must be equal, which is why both come from
        // d.count.
        out += "loomsim_request_duration_seconds_bucket{channel=\"" + c + "\",le=\"+Inf\"} " + number(d.count) + '\n';
        out += "loomsim_request_duration_seconds_sum{channel=\"" + c + "\"} " + number(d.sum) + '\n';
        out += "loomsim_request_duration_seconds_count{channel=\"" + c + "\"} " + number(d.count) + '\n';
    }

    header(out, "loomsim_stage_seconds_total", "counter",
           "Seconds spent in each stage of processing, over all requests.");
    for (int i = 0; i < 4; ++i)
        out += QByteArray("loomsim_stage_seconds_total{stage=\"") + kStageNames[i] + "\"} " +
               number(stageSeconds_[std::size_t(i)]) + '\n';
    header(out, "loomsim_stage_runs_total", "counter", "Requests that reached each stage.");
    for (int i = 0; i < 4; ++i)
        out += QByteArray("loomsim_stage_runs_total{stage=\"") + kStageNames[i] + "\"} " +
               number(stageCount_[std::size_t(i)]) + '\n';

    header(out, "loomsim_queue_depth", "gauge", "Render requests waiting for a worker.");
    out += "loomsim_queue_depth " + QByteArray::number(gauges.queueDepth) + '\n';
    header(out, "loomsim_requests_in_progress", "gauge", "Render requests being processed.");
    out += "loomsim_requests_in_progress " + QByteArray::number(gauges.inProgress) + '\n';

    header(out, "loomsim_bytes_written_total", "counter", "Bytes of output files written.");
    out += "loomsim_bytes_written_total " + number(fileBytes_) + '\n';
    header(out, "loomsim_image_bytes_returned_total", "counter", "Bytes of pictures returned in HTTP answers.");
    out += "loomsim_image_bytes_returned_total " + number(imageBytes_) + '\n';

    header(out, "loomsim_http_requests_total", "counter", "HTTP requests answered, by route and status code.");
    for (const auto& [key, count] : http_)
        out += "loomsim_http_requests_total{route=\"" + label(key.first) + "\",code=\"" +
               QByteArray::number(key.second) + "\"} " + number(count) + '\n';

    header(out, "process_resident_memory_bytes", "gauge", "Resident memory of the server process.");
    out += "process_resident_memory_bytes " + number(residentMemoryBytes()) + '\n';
    return out;
}

std::uint64_t residentMemoryBytes() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // The second field is the resident set in pages. With 4096-byte pages, a line starting "5000
    // 1200" gives 1200 * 4096 = 4915200 bytes.
    const QList<QByteArray> fields = f.read(256).simplified().split(' ');
    if (fields.size() < 2) return 0;
    bool ok = false;
    const qulonglong pages = fields[1].toULongLong(&ok);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(pageSize);
}

}  // namespace loom::http
