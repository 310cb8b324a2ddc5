#include "winchannel/copydata_sender.h"

#include <windows.h>

#include <climits>

namespace loom::winchannel {

bool widenUtf8(const std::string& text, std::wstring& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() > std::size_t(INT_MAX)) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(std::size_t(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n) == n;
}

std::string narrowUtf16(const std::wstring& text) {
    if (text.empty() || text.size() > std::size_t(INT_MAX) / 4) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void* findChannelWindow(const std::string& title) {
    std::wstring wide;
    if (!widenUtf8(title, wide)) return nullptr;
    return FindWindowW(nullptr, wide.c_str());
}

std::intptr_t sendCopyData(void* window, const void* data, std::size_t count, std::uintptr_t userValue) {
    if (!window || count > MAXDWORD) return 0;
    COPYDATASTRUCT message{};
    message.dwData = ULONG_PTR(userValue);
    message.cbData = DWORD(count);
    message.lpData = count ? const_cast<void*>(data) : nullptr;
    // No timeout: the receiver answers once the request has been processed,
    // however long that takes; a receiver that goes away ends the call.
    return std::intptr_t(SendMessageW(static_cast<HWND>(window), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message)));
}

}  // namespace loom::winchannel
