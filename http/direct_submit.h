#pragma once
// A render service of the simplest kind: every task is processed at once on
// a thread of its own, with the task's cancel token obeyed. It stands where
// the server's queued render service goes, behind the same SubmitTask.
#include "app/render_task.h"
#include "http/metrics.h"

#include <condition_variable>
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
        int running = 0;
    };
    SimSettings settings_;
    const SettingsFile* config_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace loom::http
