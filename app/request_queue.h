#pragma once
// Requests as they arrive: the payload's words, queued first in first out and
// processed one at a time by a single running drain.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace loom {

struct RequestOutcome;

// The words of a payload: its bytes up to, not including, the first zero byte
// (all `count` bytes when there is none), decoded as UTF-8 and split on single
// spaces with empty words kept. An empty payload gives one empty word.
QStringList payloadWords(const char* data, std::size_t count);
inline QStringList payloadWords(const QByteArray& bytes) {
    return payloadWords(bytes.constData(), std::size_t(bytes.size()));
}

// One request: its words, and whoever wants to hear how it ended (a channel
// connection's status line; empty when nobody listens).
struct SimRequest {
    QStringList words;
    std::function<void(const RequestOutcome&)> done;
};

class RequestQueue {
public:
    void append(std::unique_ptr<SimRequest> request);
    bool isEmpty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    // Takes requests from the front and hands each to `process` until the
    // queue is empty; each request is released after its processing. A drain
    // started while another runs (a request that arrived during processing)
    // returns at once: the running drain takes the new request in its turn.
    void drain(const std::function<void(SimRequest&)>& process);

private:
    std::deque<std::unique_ptr<SimRequest>> items_;
    bool draining_ = false;
};

}  // namespace loom
