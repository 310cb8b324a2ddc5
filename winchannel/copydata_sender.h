#pragma once
// The requester's side of the Windows channel: finding the channel's window
// by its title and sending it one copy-data message, as requesters do.
#include <cstddef>
#include <cstdint>
#include <string>

namespace loom::winchannel {

// The top-level window titled exactly `title` (UTF-8), hidden ones
// included; null when there is none or the title is not UTF-8.
void* findChannelWindow(const std::string& title);

// Sends the `count` bytes at `data` to `window` as one copy-data message
// with `userValue` in the structure, and returns when the receiver has
// handled it, with what its window procedure returned: TRUE (1) when it
// took the request, 0 when it refused it, when the window went away, or
// when `count` does not fit the message's 32-bit byte count (then nothing
// is sent).
std::intptr_t sendCopyData(void* window, const void* data, std::size_t count, std::uintptr_t userValue = 0);

// UTF-16 text of UTF-8 `text`; false when it is not UTF-8.
bool widenUtf8(const std::string& text, std::wstring& out);
// UTF-8 text of UTF-16 `text` (unpaired surrogates become U+FFFD).
std::string narrowUtf16(const std::wstring& text);

}  // namespace loom::winchannel
