// Payload bytes to words, and the queue's one-at-a-time drain.
#include "app/request_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loom {
namespace {

// Checks how a byte payload is cut into words and how queued requests are drained through a
// callback. The first test compares a table of payloads with the expected word lists. The second
// feeds the queue from inside its own callback and records the order and the nesting depth.
struct PayloadCase {
    const char* name;
    std::string bytes;  // exactly the byte count the sender gave
    QStringList words;
};

TEST(PayloadWords, SplitsOnSingleSpacesUpToTheFirstZeroByte) {
    using namespace std::string_literals;
    const std::vector<PayloadCase> cases = {
        {"terminated", "12 0 room.dzt a.jpg;0;0;0\0"s, {"12", "0", "room.dzt", "a.jpg;0;0;0"}},
        {"double space keeps an empty word",
         "12  0 room.dzt a.jpg;0;0;0\0"s,
         {"12", "", "0", "room.dzt", "a.jpg;0;0;0"}},
        {"no terminating zero: every byte counts", "7 0 room.dzt"s, {"7", "0", "room.dzt"}},
        {"bytes after the zero are not read", "7 0 a.dzt\0 9 9"s, {"7", "0", "a.dzt"}},
        {"leading and trailing space", " 7 0 "s, {"", "7", "0", ""}},
        {"tab and line feed stay inside words", "7\t0 a\nb.dzt\0"s, {"7\t0", "a\nb.dzt"}},
        {"empty payload", ""s, {""}},
        {"zero first", "\0 7 0 a.dzt"s, {""}},
        {"utf-8", "7 0 r\xc3\xa4um.dzt\0"s, {"7", "0", QString::fromUtf8("r\xc3\xa4um.dzt")}},
    };
    for (const PayloadCase& c : cases) {
        EXPECT_EQ(payloadWords(c.bytes.data(), c.bytes.size()), c.words) << c.name;
    }
    // A null pointer gives the same single empty word as an empty payload, even when the count is
    // not zero.
    EXPECT_EQ(payloadWords(nullptr, 5), QStringList{""});
}

TEST(RequestQueue, DrainsInArrivalOrderAndNeverNests) {
    RequestQueue queue;
    std::vector<QString> order;
    int depth = 0, deepest = 0;
    auto add = [&queue](const QString& word) {
        auto r = std::make_unique<SimRequest>();
        r->words = QStringList{word};
        queue.append(std::move(r));
    };
    std::function<void(SimRequest&)> process = [&](SimRequest& r) {
        // The depth goes up on entry and down on exit, so a callback started inside another one
        // would bring deepest to 2.
        deepest = std::max(deepest, ++depth);
        order.push_back(r.words.front());
        if (r.words.front() == "a") {
            // Requests that arrive while one is processed: queued, and the
            // nested drain leaves them to the running one.
            add("c");
            queue.drain(process);
            add("d");
            queue.drain(process);
        }
        --depth;
    };
    add("a");
    add("b");
    queue.drain(process);
    // b was queued before a ran, so it comes ahead of c and d, which a added while it was being
    // processed.
    EXPECT_EQ(order, (std::vector<QString>{"a", "b", "c", "d"}));
    EXPECT_EQ(deepest, 1);
    EXPECT_TRUE(queue.isEmpty());

    // The queue stays usable after a drain ended.
    add("e");
    queue.drain(process);
    EXPECT_EQ(order.back(), "e");
}

}  // namespace
}  // namespace loom
