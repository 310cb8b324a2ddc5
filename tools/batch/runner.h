#pragma once
// Rendering a list of batch requests on this machine: N workers, each either
// a loomsim-render --batch process fed one line at a time, or a thread that
// processes requests in this process exactly as the server does.
#include "tools/batch/manifest.h"
#include "tools/batch/results.h"

#include <QString>
#include <QVector>

#include <functional>

namespace loom::batch {

enum class WorkerKind { Processes, Threads };

struct RunOptions {
    int jobs = 1;
    int threadsPerJob = 1;  // threads of each request's parallel loops
    WorkerKind kind = WorkerKind::Processes;
    QString renderProgram;  // loomsim-render, for WorkerKind::Processes
    QString iniPath;
};

// Jobs and threads per job when the caller gave none: one job per hardware
// thread, each render single-threaded (requests are independent, so whole
// requests in parallel scale better than the loops inside one).
int defaultJobs();
int defaultThreadsPerJob(int jobs);

// Renders every request and calls `finished` once per request, from worker
// threads but never two at a time. The record carries the status line, the
// time taken, the output file and its SHA-256; `inputs` and the labels are
// left to the caller. A worker process that dies fails its request with a
// status line that says so, and is restarted for the next.
void renderAll(const QVector<BatchRequest>& requests, const RunOptions& options,
               const std::function<void(const BatchRequest&, ResultRecord&&)>& finished);

// The record fields that come from the request itself.
ResultRecord recordFor(const BatchRequest& r);

}  // namespace loom::batch
