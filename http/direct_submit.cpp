/*
 * Gives each submitted task a detached thread and lets the threads process one at a time, by
 * ticket. The callable from submitter() counts the task and draws its ticket under one lock, so
 * tasks are served in the order they drew. The destructor blocks until the count is back at zero.
 */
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
        std::uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->running;
            ticket = state_->nextTicket++;
        }
        if (!task.options.config) task.options.config = config_;
        // The thread keeps its own reference to the state: it still has to unlock the mutex after
        // waking the destructor.
        std::thread([state = state_, settings = settings_, task = std::move(task), ticket] {
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->turn.wait(lock, [&] { return state->serving == ticket; });
            }
            RequestOutcome outcome;
            {
                ScopedCancelToken scope(task.cancel.get());
                outcome = processRequest(task.words, settings, task.options);
            }
            {
                // The turn passes on before done() runs, so a slow callback does not delay the
                // next render.
                std::lock_guard<std::mutex> lock(state->mutex);
                ++state->serving;
                state->turn.notify_all();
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
    // Tasks hold tickets from handing over until their processing ends; the
    // one being served is in progress, the others wait.
    const int holding = int(state_->nextTicket - state_->serving);
    // With nextTicket 5 and serving 2, three tasks hold tickets: 1 in progress, 2 waiting.
    const int inProgress = holding > 0 ? 1 : 0;
    return ServiceGauges{holding - inProgress, inProgress, 0, false};
}

}  // namespace loom::http
