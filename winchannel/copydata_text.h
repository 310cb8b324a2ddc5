#pragma once
// The rules of the Windows request channel that need no Windows: which bytes
// of a copy-data message are the request text, and the title under which
// requesters look for the channel's window. Kept apart so that they build
// and are tested everywhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace loom::winchannel {

// The Windows message number of a copy-data message (WM_COPYDATA).
inline constexpr unsigned kCopyDataMessage = 74;

// The most request text one message may carry: the socket channel's bound.
inline constexpr std::size_t kMaxTextBytes = std::size_t(1) << 20;

// What one copy-data message carried.
struct CopyDataText {
    std::string bytes;          // the request text, without its zero byte
    std::size_t byteCount = 0;  // the message's own byte count
    bool refused = false;       // the text is longer than kMaxTextBytes; `bytes` is then empty
};

// The request text of the `count` bytes at `data`: the bytes up to, not
// including, the first zero byte, or all `count` bytes when no zero byte
// comes within them. Null data or a zero count give the empty text. Reads at
// most kMaxTextBytes + 1 bytes and never past `count`; a text longer than
// kMaxTextBytes is refused without being copied, whatever `count` claims.
CopyDataText copyDataText(const void* data, std::size_t count);

// "Sim", or "Sim_" and the company name when there is one (UTF-8, as read
// from the settings).
std::string channelTitle(std::string_view company);

}  // namespace loom::winchannel
