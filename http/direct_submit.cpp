#include "http/direct_submit.h"

#include <thread>

namespace loom::http {

DirectSubmit::DirectSubmit(SimSettings settings, const SettingsFile* config)
    : settings_(std::move(settings)), config_(config) {}

DirectSubmit::~DirectSubmit() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
}

SubmitTask DirectSubmit::submitter() {
    return [this](RenderTask task) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->running;
        }
        if (!task.options.config) task.options.config = config_;
        std::thread([state = state_, settings = settings_, task = std::move(task)] {
            RequestOutcome outcome;
            {
                ScopedCancelToken scope(task.cancel.get());
                outcome = processRequest(task.words, settings, task.options);
            }
            task.done(outcome);
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->running;
            state->idle.notify_all();
        }).detach();
        return true;
    };
}

ServiceGauges DirectSubmit::gauges() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return ServiceGauges{0, state_->running, 0, false};
}

}  // namespace loom::http
