// The Windows request channel end to end: a receiver in this process, its
// senders in other processes (loomsim-send.exe, or this program started in
// a sender mode for messages loomsim-send does not make). Run under Wine by
// wine_test.sh, or on Windows as it is. A plain runner: GoogleTest is not
// built for Windows here. Prints one line per case; exit status 0 when every
// case passed.
//
//   channel_test.exe                      every case
//   channel_test.exe send-cases TITLE     (sender) the message table, in order
//   channel_test.exe send-others TITLE    (sender) other message numbers, then one request
//   channel_test.exe burst N COUNT TITLE  (sender) COUNT requests of sender N
#include "winchannel/copydata_receiver.h"
#include "winchannel/copydata_sender.h"
#include "winchannel/copydata_text.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace loom::winchannel;
using namespace std::string_literals;

// Generous: the machine may be busy, and the first start of a Wine process
// is slow. A case that fails does so by its checks, never by a timer.
constexpr DWORD kChildTimeoutMs = 150000;

// ---- What the senders send; both sides make it from the same recipe.

// `n` bytes without a zero byte, different for every seed.
std::string patternBytes(std::size_t n, unsigned seed) {
    std::string s(n, 'a');
    unsigned v = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        s[i] = char(1 + (v >> 16) % 255);  // 1..255
    }
    return s;
}

struct MessageCase {
    const char* name;
    std::string message;  // exactly the byte count sent
    std::uintptr_t userValue;
    std::string text;  // what the receiver must hand over
    bool refused;
};

std::vector<MessageCase> messageCases() {
    const std::size_t max = kMaxTextBytes;
    const std::string atMax = patternBytes(max, 1);
    const std::string pastMax = patternBytes(max + 1, 2);
    return {
        {"terminated", "12 0 room.dzt a.jpg;0;0;0\0"s, 0, "12 0 room.dzt a.jpg;0;0;0", false},
        {"no zero byte", "12 0 room.dzt"s, 0, "12 0 room.dzt", false},
        {"empty", ""s, 0, "", false},
        {"zero first", "\0 7 0 a.dzt"s, 0, "", false},
        {"bytes after the zero", "7 0 a.dzt\0tail"s, 0, "7 0 a.dzt", false},
        {"a user value", "8 1 b.dzt\0"s, 0xDEADBEEFu, "8 1 b.dzt", false},
        {"1 MiB, terminated", atMax + '\0', 0, atMax, false},
        {"1 MiB, no zero byte", atMax, 0, atMax, false},
        {"past 1 MiB", pastMax, 0, "", true},
        {"2 MiB count, short text", "5 0 c.dzt\0"s + patternBytes(2 * max, 3), 0, "5 0 c.dzt", false},
        // Far more than a thread's usual stack, where the system hands the
        // bytes to the window procedure: refused, and the channel lives on.
        {"16 MiB, no zero byte", patternBytes(16 * max, 4), 0, "", true},
        {"after the refusal", "9 0 d.dzt\0"s, 0, "9 0 d.dzt", false},
    };
}

std::string burstText(int sender, int seq) {
    return "burst " + std::to_string(sender) + " " + std::to_string(seq) + " " +
           patternBytes(std::size_t((seq * 389 + sender * 57) % 6000), unsigned(sender * 1000 + seq));
}

// ---- Sender modes (run in a child process).

int sendCases(const std::string& title) {
    void* window = findChannelWindow(title);
    if (!window) return 2;
    int status = 0;
    for (const MessageCase& c : messageCases()) {
        const std::intptr_t got = sendCopyData(window, c.message.data(), c.message.size(), c.userValue);
        if (got != (c.refused ? 0 : 1)) {
            std::fprintf(stderr, "sender: %s: the window procedure returned %lld\n", c.name, (long long)got);
            status = 1;
        }
    }
    return status;
}

int sendOthers(const std::string& title) {
    HWND window = static_cast<HWND>(findChannelWindow(title));
    if (!window) return 2;
    // Shaped like a copy-data message in all but its number.
    const std::string bait = "13 0 bait.dzt\0"s;
    COPYDATASTRUCT data{};
    data.cbData = DWORD(bait.size());
    data.lpData = const_cast<char*>(bait.data());
    int status = 0;
    for (const UINT number : {UINT(WM_COPYDATA + 1), UINT(WM_USER + WM_COPYDATA), UINT(WM_APP + WM_COPYDATA)}) {
        if (SendMessageW(window, number, 0, reinterpret_cast<LPARAM>(&data)) != 0) status = 1;
    }
    // A close request from outside must not take the channel down.
    SendMessageW(window, WM_CLOSE, 0, 0);
    const std::string after = "14 0 after.dzt\0"s;
    if (sendCopyData(window, after.data(), after.size()) != 1) status = 1;
    return status;
}

int sendBurst(int sender, int count, const std::string& title) {
    void* window = findChannelWindow(title);
    if (!window) return 2;
    for (int seq = 0; seq < count; ++seq) {
        const std::string text = burstText(sender, seq) + '\0';
        if (sendCopyData(window, text.data(), text.size()) != 1) return 1;
    }
    return 0;
}

// ---- The receiving side.

// Everything a receiver was handed, in order, and a hook that runs inside
// the handler (on the receiver's thread) before the text is kept.
class Inbox {
public:
    std::function<void(const CopyDataText&)> hook;

    CopyDataReceiver::Handler handler() {
        return [this](const CopyDataText& text) {
            if (hook) hook(text);
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back(text);
        };
    }
    std::vector<CopyDataText> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::vector<CopyDataText> got_;
};

std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

std::wstring programFolder() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring selfPath() { return programFolder() + L"channel_test.exe"; }
std::wstring senderPath() { return programFolder() + L"loomsim-send.exe"; }

// A started child process; null handle when it could not be started.
HANDLE spawn(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = quoted(program);
    for (const std::wstring& a : args) line += L" " + quoted(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The child's exit status; -1 when it was not started or did not end in time
// (it is then ended).
int finish(HANDLE child) {
    if (!child) return -1;
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(child, kChildTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(child, 99);
        WaitForSingleObject(child, 5000);
    } else {
        GetExitCodeProcess(child, &code);
    }
    CloseHandle(child);
    return int(code);
}

int run(const std::wstring& program, const std::vector<std::wstring>& args) { return finish(spawn(program, args)); }

bool stillRunning(HANDLE process) { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// ---- Cases.

class Case {
public:
    explicit Case(const char* name) : name_(name) {}
    void check(bool ok, const std::string& what) {
        if (ok) return;
        std::printf("  %s: %s\n", name_, what.c_str());
        ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    const char* name_;
    bool ok_ = true;
};

std::string describe(const CopyDataText& t) {
    std::string head = t.bytes.substr(0, 40);
    for (char& c : head)
        if (c < 32 || c > 126) c = '?';
    return std::to_string(t.bytes.size()) + " bytes \"" + head + (t.bytes.size() > 40 ? "...\"" : "\"") +
           (t.refused ? ", refused" : "") + ", count " + std::to_string(t.byteCount);
}

void senderExactBytesByTitle(Case& c) {
    Inbox inbox;
    CopyDataReceiver receiver(inbox.handler());
    std::string why;
    c.check(receiver.start("Sim", &why), "start: " + why);
    const int rc =
        run(senderPath(), {L"12", L"", L"0", L"room.dzt", L"a.jpg;0;0;0", L"tab\there", L"r\u00e4um.jpg;0;0;0"});
    c.check(rc == 0, "loomsim-send exited " + std::to_string(rc));
    const std::string want = "12  0 room.dzt a.jpg;0;0;0 tab\there r\xc3\xa4um.jpg;0;0;0";
    const auto got = inbox.taken();
    c.check(got.size() == 1, std::to_string(got.size()) + " messages arrived");
    if (got.size() == 1) {
        c.check(got[0].bytes == want && !got[0].refused, "got " + describe(got[0]));
        c.check(got[0].byteCount == want.size() + 1, "byte count " + std::to_string(got[0].byteCount));
    }
}

void senderFindsTheCompanyTitle(Case& c) {
    Inbox plain, company;
    CopyDataReceiver plainReceiver(plain.handler()), companyReceiver(company.handler());
    std::string why;
    c.check(plainReceiver.start("Sim", &why), "start Sim: " + why);
    c.check(companyReceiver.start("Sim_K\xc3\xa4se", &why), "start Sim_K\xc3\xa4se: " + why);
    c.check(run(senderPath(), {L"--company", L"K\u00e4se", L"7", L"1", L"k.dzt"}) == 0, "send --company");
    c.check(run(senderPath(), {L"8", L"0", L"s.dzt"}) == 0, "send without a company");
    const auto a = plain.taken(), b = company.taken();
    c.check(a.size() == 1 && a[0].bytes == "8 0 s.dzt", "Sim got " + std::to_string(a.size()) + " messages");
    c.check(b.size() == 1 && b[0].bytes == "7 1 k.dzt",
            "Sim_K\xc3\xa4se got " + std::to_string(b.size()) + " messages");
    c.check(run(senderPath(), {L"--company", L"Nobody", L"1", L"0", L"a.dzt"}) == 2,
            "a sender without a window must exit 2");
}

void messagesArriveAsSent(Case& c) {
    Inbox inbox;
    CopyDataReceiver receiver(inbox.handler());
    std::string why;
    c.check(receiver.start("Sim", &why), "start: " + why);
    const int rc = run(selfPath(), {L"send-cases", L"Sim"});
    c.check(rc == 0, "the sender saw wrong answers (exit " + std::to_string(rc) + ")");
    const std::vector<MessageCase> cases = messageCases();
    const auto got = inbox.taken();
    c.check(got.size() == cases.size(),
            std::to_string(got.size()) + " of " + std::to_string(cases.size()) + " arrived");
    for (std::size_t i = 0; i < got.size() && i < cases.size(); ++i) {
        const MessageCase& m = cases[i];
        const bool same = got[i].bytes == m.text && got[i].refused == m.refused && got[i].byteCount == m.message.size();
        c.check(same, std::string(m.name) + ": got " + describe(got[i]));
    }
}

void otherMessagesAreIgnored(Case& c) {
    Inbox inbox;
    CopyDataReceiver receiver(inbox.handler());
    std::string why;
    c.check(receiver.start("Sim", &why), "start: " + why);
    c.check(run(selfPath(), {L"send-others", L"Sim"}) == 0,
            "a message of another number was answered, or the "
            "request after them was not taken");
    const auto got = inbox.taken();
    c.check(got.size() == 1 && got[0].bytes == "14 0 after.dzt",
            std::to_string(got.size()) + " messages arrived, only the copy-data one may");
    c.check(IsWindow(static_cast<HWND>(receiver.window())) != 0, "the window is gone");
}

void burstArrivesWholeAndInOrder(Case& c) {
    constexpr int kSenders = 8, kEach = 125;
    Inbox inbox;
    CopyDataReceiver receiver(inbox.handler());
    std::string why;
    c.check(receiver.start("Sim", &why), "start: " + why);
    std::vector<HANDLE> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.push_back(spawn(selfPath(), {L"burst", std::to_wstring(s), std::to_wstring(kEach), L"Sim"}));
    for (int s = 0; s < kSenders; ++s) {
        const int rc = finish(senders[std::size_t(s)]);
        c.check(rc == 0, "sender " + std::to_string(s) + " exited " + std::to_string(rc));
    }
    const auto got = inbox.taken();
    c.check(got.size() == std::size_t(kSenders * kEach), std::to_string(got.size()) + " messages arrived");
    std::map<int, int> next;  // per sender, the sequence number due
    int wrong = 0;
    for (const CopyDataText& t : got) {
        int sender = -1, seq = -1;
        if (std::sscanf(t.bytes.c_str(), "burst %d %d ", &sender, &seq) != 2 || sender < 0 || sender >= kSenders) {
            ++wrong;
            continue;
        }
        if (seq != next[sender] || t.bytes != burstText(sender, seq)) ++wrong;
        next[sender] = seq + 1;
    }
    c.check(wrong == 0, std::to_string(wrong) + " messages out of order or not whole");
    for (int s = 0; s < kSenders; ++s)
        c.check(next[s] == kEach, "sender " + std::to_string(s) + ": " + std::to_string(next[s]) + " arrived");
}

void senderWaitsWhileASecondIsQueued(Case& c) {
    // The first request is held in its handler until the second sender's
    // message is waiting for the receiver's thread; both senders must then
    // still be in their send calls, and the second request comes after.
    HANDLE firstArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE sendersKnown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE first = nullptr, second = nullptr;
    bool secondPending = false, firstWaiting = false, secondWaiting = false, firstDone = false,
         secondAfterFirst = false;
    Inbox inbox;
    inbox.hook = [&](const CopyDataText& t) {
        if (t.bytes == "first") {
            SetEvent(firstArrived);
            if (WaitForSingleObject(sendersKnown, kChildTimeoutMs) != WAIT_OBJECT_0) return;
            for (DWORD waited = 0; waited < kChildTimeoutMs && !secondPending; waited += 5) {
                secondPending = (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
                if (!secondPending) Sleep(5);
            }
            firstWaiting = stillRunning(first);
            secondWaiting = stillRunning(second);
            firstDone = true;
        } else if (t.bytes == "second") {
            secondAfterFirst = firstDone;
        }
    };
    CopyDataReceiver receiver(inbox.handler());
    std::string why;
    c.check(receiver.start("Sim", &why), "start: " + why);
    first = spawn(senderPath(), {L"first"});
    c.check(WaitForSingleObject(firstArrived, kChildTimeoutMs) == WAIT_OBJECT_0, "the first request never came");
    second = spawn(senderPath(), {L"second"});
    SetEvent(sendersKnown);
    // Kept open past finish() for the hook's checks: copies of the handles.
    HANDLE firstCopy = nullptr, secondCopy = nullptr;
    DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &firstCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    DuplicateHandle(GetCurrentProcess(), second, GetCurrentProcess(), &secondCopy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    c.check(finish(firstCopy) == 0, "the first sender failed");
    c.check(finish(secondCopy) == 0, "the second sender failed");
    receiver.stop();
    c.check(secondPending, "the second message never waited for the receiver");
    c.check(firstWaiting, "the first sender's call returned before its request was processed");
    c.check(secondWaiting, "the second sender's call returned while the first request was processed");
    c.check(secondAfterFirst, "the second request was not handed over after the first");
    const auto got = inbox.taken();
    c.check(got.size() == 2 && got[0].bytes == "first" && got[1].bytes == "second",
            std::to_string(got.size()) + " requests, not first then second");
    for (HANDLE h : {first, second, firstArrived, sendersKnown})
        if (h) CloseHandle(h);
}

void oneWindowPerTitle(Case& c) {
    Inbox inbox;
    CopyDataReceiver one(inbox.handler()), two(inbox.handler());
    std::string why;
    c.check(one.start("Sim", &why), "start: " + why);
    why.clear();
    c.check(!two.start("Sim", &why) && why.find("another window") != std::string::npos,
            "a second window of the same title was made (" + why + ")");
    one.stop();
    c.check(two.start("Sim", &why), "the title is not free once the first stopped: " + why);
}

int runCases() {
    const struct {
        const char* name;
        void (*run)(Case&);
    } cases[] = {
        {"SenderGivesTheExactBytesByTitle", senderExactBytesByTitle},
        {"SenderFindsTheCompanyTitle", senderFindsTheCompanyTitle},
        {"MessagesArriveAsSent", messagesArriveAsSent},
        {"OtherMessagesAreIgnored", otherMessagesAreIgnored},
        {"BurstOf1000From8SendersArrivesWholeAndInOrder", burstArrivesWholeAndInOrder},
        {"SenderWaitsForItsRequestWhileASecondIsQueued", senderWaitsWhileASecondIsQueued},
        {"OneWindowPerTitle", oneWindowPerTitle},
    };
    int failed = 0;
    for (const auto& entry : cases) {
        Case c(entry.name);
        const DWORD t0 = GetTickCount();
        entry.run(c);
        std::printf("%s %s (%lu ms)\n", c.ok() ? "PASS" : "FAIL", entry.name, GetTickCount() - t0);
        std::fflush(stdout);
        if (!c.ok()) ++failed;
    }
    std::printf("%d of %d cases failed\n", failed, int(std::size(cases)));
    return failed ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrowUtf16(argv[i]));
    if (args.empty()) return runCases();
    if (args[0] == "send-cases" && args.size() == 2) return sendCases(args[1]);
    if (args[0] == "send-others" && args.size() == 2) return sendOthers(args[1]);
    if (args[0] == "burst" && args.size() == 4) return sendBurst(std::stoi(args[1]), std::stoi(args[2]), args[3]);
    std::fprintf(stderr, "usage: channel_test.exe [send-cases TITLE | send-others TITLE | burst N COUNT TITLE]\n");
    return 3;
}
