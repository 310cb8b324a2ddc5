#pragma once
// One request as a channel hands it to the render service: its words, the
// channel's options, a token the channel may fire when its client goes away,
// and whom to tell how it ended. The socket channel and the HTTP front both
// speak this; the service queues tasks and runs them on its workers.
#include "app/process_request.h"
#include "core/parallel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace loom {

struct RenderTask {
    QStringList words;
    RequestOptions options;
    // "socket", "http" or, on Windows, "copydata"; for logs and metrics.
    QString channel = QStringLiteral("socket");
    // The channel writes the request's log line and counts it itself (the
    // HTTP front, whose lines carry its own request id); else the service
    // does.
    bool channelLogs = false;
    // Fired by the channel when its client hangs up; the service adds the
    // request's deadline on top. Never null once submitted.
    std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
    // Called exactly once, on a worker thread (or on the submitting thread
    // when the task is refused at once), with the request's outcome.
    std::function<void(const RequestOutcome&)> done;
};

// The function by which a channel hands a task over. Returns false, with the
// outcome already delivered through `done` (kind Busy: "busy: <n> requests
// waiting", "busy: shutting down"), when the task was refused at once.
using SubmitTask = std::function<bool(RenderTask task)>;

}  // namespace loom
