#include "app/request_queue.h"

#include <climits>
#include <cstring>

namespace loom {

QStringList payloadWords(const char* data, std::size_t count) {
    std::size_t length = 0;
    if (data && count > 0) {
        const void* zero = std::memchr(data, 0, count);
        length = zero ? std::size_t(static_cast<const char*>(zero) - data) : count;
    }
    if (length > std::size_t(INT_MAX)) length = std::size_t(INT_MAX);
    const QString text = QString::fromUtf8(data, int(length));
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

void RequestQueue::append(std::unique_ptr<SimRequest> request) {
    if (request) items_.push_back(std::move(request));
}

void RequestQueue::drain(const std::function<void(SimRequest&)>& process) {
    if (draining_) return;
    draining_ = true;
    // Cleared on every way out, so that a failure inside one request can
    // never leave the queue deaf to the next.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{draining_};
    while (!items_.empty()) {
        std::unique_ptr<SimRequest> request = std::move(items_.front());
        items_.pop_front();
        process(*request);
    }
}

}  // namespace loom
