#pragma once
// A render service of the simplest kind: every task gets a thread of its
// own, and the threads take turns, one request at a time in arrival order
// as the socket channel's drain does (mesh interpolation still has a
// process-wide busy flag, so two renders at once would not give the serial
// bytes). The task's cancel token is obeyed. It stands where the server's
// queued render service goes, behind the same SubmitTask.
#include "app/render_task.h"
#include "http/metrics.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace loom::http {

class DirectSubmit {
public:
    DirectSubmit(SimSettings settings, const SettingsFile* config);
    // Waits for the tasks still running.
    ~DirectSubmit();
    DirectSubmit(const DirectSubmit&) = delete;
    DirectSubmit& operator=(const DirectSubmit&) = delete;

    SubmitTask submitter();
    ServiceGauges gauges() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;  // tasks handed over and not finished
        std::condition_variable turn;
        std::uint64_t nextTicket = 0, serving = 0;
    };
    SimSettings settings_;
    const SettingsFile* config_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace loom::http
