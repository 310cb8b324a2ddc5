#pragma once
// The request channel on Windows, in plain Win32: a hidden top-level window
// of our own, titled as requesters look for it, with its message loop on a
// thread of its own. Every copy-data message (number 74) has its request
// text copied out at once (the sender's memory is only valid during the
// call) and handed to the handler, on that thread, while the sender waits:
// the sender's send call returns only after the handler has returned. A
// message that another sender sends meanwhile waits in the system's queue
// of sent messages, in arrival order, and is handed over after the running
// one; none is lost and none is handed over while another is being handled.
//
// The structure's user value and the message's sender handle are ignored.
// The window procedure returns TRUE for a message whose text was handed
// over and FALSE for one refused as too long (the handler still hears of
// it, marked refused, with the byte count). Every other message goes to
// DefWindowProc, except a close request, which is ignored: only stop()
// takes the channel down.
#include "winchannel/copydata_text.h"

#include <cstddef>
#include <functional>
#include <string>

namespace loom::winchannel {

class CopyDataReceiver {
public:
    // Runs on the receiver's thread, one message at a time.
    using Handler = std::function<void(const CopyDataText& text)>;

    explicit CopyDataReceiver(Handler handler);
    ~CopyDataReceiver();  // stop()
    CopyDataReceiver(const CopyDataReceiver&) = delete;
    CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

    // Makes the window titled `title` (UTF-8) on a new thread and returns
    // once it can receive. False, with `error` saying why, when a window of
    // that title exists already, the title is not UTF-8, or the window or
    // the thread cannot be made; also when already started.
    bool start(const std::string& title, std::string* error = nullptr);

    // Ends the message loop once the message being handled (if any) is done,
    // destroys the window and waits for the thread. Senders whose messages
    // have not reached the window by then get FALSE from their send call.
    void stop();

    // The window's handle (an HWND), null when not started.
    void* window() const { return window_; }

    // Address space kept for the receiver thread's stack. The system hands
    // a message's bytes to the window procedure on that stack (Wine does;
    // a stack too small for a message ends the thread and the channel with
    // it), so it is sized for far more than any request: messages up to
    // about this size are refused cleanly. Reserved, not committed.
    static constexpr std::size_t kStackReserveBytes = std::size_t(1) << 30;

private:
    struct Start;
    static unsigned long __stdcall threadEntry(void* start);
    // The receiver's thread: makes the window, reports through `start`, runs
    // the message loop until stop().
    void run(Start& start);

    Handler handler_;
    void* thread_ = nullptr;
    unsigned long threadId_ = 0;
    void* window_ = nullptr;
};

}  // namespace loom::winchannel
