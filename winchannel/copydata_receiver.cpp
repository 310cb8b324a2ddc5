#include "winchannel/copydata_receiver.h"

#include "winchannel/copydata_sender.h"

#include <windows.h>

namespace loom::winchannel {

namespace {

constexpr wchar_t kWindowClass[] = L"LoomsimCopyData";

// The handler of the window, kept in its user data from creation on.
using Handler = CopyDataReceiver::Handler;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* handler = reinterpret_cast<const Handler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && handler) {
        // The sender's copy of the structure and its bytes live only until
        // we return: copy the text now. The sender handle (wParam) and the
        // user value say nothing the request needs.
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        try {
            const CopyDataText text = data ? copyDataText(data->lpData, data->cbData) : CopyDataText{};
            (*handler)(text);
            return text.refused ? FALSE : TRUE;
        } catch (...) {
            // Nothing may unwind through the system's dispatch; the request
            // is lost and the sender hears FALSE.
            return FALSE;
        }
    }
    // Only stop() ends the channel; a close request from outside (a task
    // manager, a "close all windows" tool) would otherwise leave the server
    // deaf.
    if (message == WM_CLOSE) return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

bool registerClass() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = windowProcedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kWindowClass;
    return RegisterClassExW(&c) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::string systemMessage(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
    std::string out = narrowUtf16(wide);
    return out.empty() ? "system error " + std::to_string(code) : out;
}

}  // namespace

struct CopyDataReceiver::Start {
    CopyDataReceiver* self = nullptr;
    std::wstring title;
    HANDLE made = nullptr;  // set once the window exists or could not be made
    DWORD error = 0;        // why it could not be made; 0 when it was
};

CopyDataReceiver::CopyDataReceiver(Handler handler) : handler_(std::move(handler)) {}

CopyDataReceiver::~CopyDataReceiver() { stop(); }

bool CopyDataReceiver::start(const std::string& title, std::string* error) {
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (thread_) return fail("the copy-data channel is already open");
    Start start;
    start.self = this;
    if (!widenUtf8(title, start.title)) return fail("the window title is not UTF-8");
    // Requesters find the window by its title alone: a second window of the
    // same title would take some of their messages.
    if (FindWindowW(nullptr, start.title.c_str())) return fail("another window is titled " + title);
    if (!registerClass()) return fail("cannot register the channel's window class: " + systemMessage(GetLastError()));

    start.made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!start.made) return fail("cannot start the channel: " + systemMessage(GetLastError()));
    DWORD id = 0;
    HANDLE thread =
        CreateThread(nullptr, kStackReserveBytes, threadEntry, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (!thread) {
        const DWORD why = GetLastError();
        CloseHandle(start.made);
        return fail("cannot start the channel's thread: " + systemMessage(why));
    }
    WaitForSingleObject(start.made, INFINITE);
    CloseHandle(start.made);
    if (start.error != 0) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return fail("cannot make the channel's window: " + systemMessage(start.error));
    }
    thread_ = thread;
    threadId_ = id;
    return true;
}

unsigned long __stdcall CopyDataReceiver::threadEntry(void* start) {
    Start& s = *static_cast<Start*>(start);
    s.self->run(s);
    return 0;
}

void CopyDataReceiver::run(Start& start) {
    // Never shown: FindWindow sees hidden top-level windows, and a message-
    // only window would not be found by title at all.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, start.title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), &handler_);
    if (!window) {
        start.error = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        SetEvent(start.made);
        return;
    }
    window_ = window;
    // `start` lives on the starting thread's stack only until this is seen.
    SetEvent(start.made);

    // Sent messages are dispatched inside GetMessage, one at a time, in the
    // order they arrived; the loop ends on the quit that stop() posts.
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    DestroyWindow(window);
}

void CopyDataReceiver::stop() {
    if (!thread_) return;
    // Retried: a thread's message queue refuses posts only when it is full.
    while (!PostThreadMessageW(threadId_, WM_QUIT, 0, 0) && GetLastError() == ERROR_NOT_ENOUGH_QUOTA) Sleep(10);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    window_ = nullptr;
    threadId_ = 0;
}

}  // namespace loom::winchannel
