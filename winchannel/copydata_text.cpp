#include "winchannel/copydata_text.h"

#include <algorithm>
#include <cstring>

namespace loom::winchannel {

CopyDataText copyDataText(const void* data, std::size_t count) {
    CopyDataText out;
    out.byteCount = count;
    if (!data || count == 0) return out;
    // One byte past the bound tells a text that is too long from one that
    // ends exactly there; nothing further is ever looked at.
    const std::size_t looked = std::min(count, kMaxTextBytes + 1);
    const void* zero = std::memchr(data, 0, looked);
    const std::size_t length =
        zero ? std::size_t(static_cast<const char*>(zero) - static_cast<const char*>(data)) : looked;
    if (length > kMaxTextBytes) {
        out.refused = true;
        return out;
    }
    out.bytes.assign(static_cast<const char*>(data), length);
    return out;
}

std::string channelTitle(std::string_view company) {
    std::string title = "Sim";
    if (!company.empty()) {
        title += '_';
        title += company;
    }
    return title;
}

}  // namespace loom::winchannel
