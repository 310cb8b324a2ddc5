// The copy-data channel's byte rules, on every platform: which bytes of a
// message are the request text, and its 1 MiB bound. Buffers are exactly
// the byte count long, so that the sanitizer build catches a read past it.
#include "winchannel/copydata_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace loom::winchannel {
namespace {

using namespace std::string_literals;

std::vector<char> bytesOf(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// `n` bytes of request text without a zero byte among them.
std::string textOf(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
    return s;
}

TEST(CopyDataText, TakesTheBytesUpToTheFirstZeroWithinTheCount) {
    struct Case {
        const char* name;
        std::string message;  // exactly the byte count the sender gave
        std::string text;
        bool refused;
    };
    const std::size_t max = kMaxTextBytes;
    const std::vector<Case> cases = {
        {"terminated", "12 0 room.dzt a.jpg;0;0;0\0"s, "12 0 room.dzt a.jpg;0;0;0", false},
        {"no zero byte: the whole count", "12 0 room.dzt"s, "12 0 room.dzt", false},
        {"bytes after the zero are dropped", "7 0 a.dzt\0 9 9\0"s, "7 0 a.dzt", false},
        {"zero first", "\0 7 0 a.dzt"s, "", false},
        {"at the bound, terminated", textOf(max) + '\0', textOf(max), false},
        {"at the bound, no zero byte", textOf(max), textOf(max), false},
        {"past the bound, no zero byte", textOf(max + 1), "", true},
        {"past the bound, terminated", textOf(max + 1) + '\0', "", true},
        {"a large count with a short text", "5 0 a.dzt\0"s + std::string(2 * max, 'x'), "5 0 a.dzt", false},
    };
    for (const Case& c : cases) {
        const std::vector<char> message = bytesOf(c.message);
        const CopyDataText got = copyDataText(message.data(), message.size());
        EXPECT_EQ(got.refused, c.refused) << c.name;
        EXPECT_TRUE(got.bytes == c.text) << c.name << ": " << got.bytes.size() << " bytes, " << c.text.size()
                                         << " expected";
        EXPECT_EQ(got.byteCount, message.size()) << c.name;
    }
}

TEST(CopyDataText, AnEmptyMessageIsTheEmptyText) {
    for (const CopyDataText& got : {copyDataText(nullptr, 0), copyDataText(nullptr, 9), copyDataText("x", 0)}) {
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_FALSE(got.refused);
    }
}

TEST(CopyDataText, ACountBeyondTheBufferIsNeverReadWhenTheTextIsTooLong) {
    // A sender cannot make us read a claimed count: past the bound plus one
    // byte the text is refused unread.
    const std::vector<char> message = bytesOf(textOf(kMaxTextBytes + 1));
    const CopyDataText got = copyDataText(message.data(), SIZE_MAX);
    EXPECT_TRUE(got.refused);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(got.byteCount, SIZE_MAX);
}

TEST(CopyDataText, TitleFollowsTheCompanyRule) {
    EXPECT_EQ(channelTitle(""), "Sim");
    EXPECT_EQ(channelTitle("ACME"), "Sim_ACME");
    EXPECT_EQ(channelTitle("K\xc3\xa4se"), "Sim_K\xc3\xa4se");
}

}  // namespace
}  // namespace loom::winchannel
