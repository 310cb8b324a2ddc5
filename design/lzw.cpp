#include "design/lzw.h"

#include <algorithm>
#include <array>

namespace loom {

namespace {

constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kMaxWidth = 12;

// Bytes of the sub-block framing, then bits least significant first. Each
// sub-block is taken from the cursor as one span; a sub-block cut short by
// the end of the data is used as far as it goes.
class SubBlockBits {
public:
    explicit SubBlockBits(ByteCursor& in) : in_(in) {}

    bool bits(int n, std::uint32_t& value) {
        while (count_ < n) {
            if (pos_ == len_ && !nextSubBlock()) return false;
            acc_ |= std::uint32_t(span_[pos_++]) << count_;
            count_ += 8;
        }
        value = acc_ & ((1u << n) - 1);
        acc_ >>= n;
        count_ -= n;
        return true;
    }

    // Offset in the input just past the last byte that gave bits.
    std::size_t offsetAfterLastByte() const {
        const std::uint8_t* start = in_.current() - in_.offset();
        return span_ ? std::size_t(span_ + pos_ - start) : in_.offset();
    }

    // After the end code: the rest of this sub-block and every following one,
    // up to and including a zero length byte.
    void skipToTerminator() {
        std::uint8_t n;
        while (in_.u8(n) && n != 0) in_.skip(n);
    }

private:
    bool nextSubBlock() {
        for (;;) {
            std::uint8_t n;
            if (!in_.u8(n)) return false;
            if (n == 0) continue;  // an empty sub-block holds no bits
            const std::size_t avail = std::min<std::size_t>(n, in_.remaining());
            if (avail == 0) return false;
            span_ = in_.take(avail);
            pos_ = 0;
            len_ = avail;
            return true;
        }
    }

    ByteCursor& in_;
    const std::uint8_t* span_ = nullptr;  // the current sub-block, len_ bytes
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint32_t acc_ = 0;
    int count_ = 0;
};

}  // namespace

LzwResult lzwDecode(ByteCursor& in, std::uint8_t* out, std::size_t outSize) {
    // Each code is a prefix code plus one byte; lengths let a string be
    // written back to front straight into the output.
    std::array<std::uint16_t, kTableSize> prefix{};
    std::array<std::uint8_t, kTableSize> suffix{};
    std::array<std::uint8_t, kTableSize> first{};
    std::array<std::uint16_t, kTableSize> length{};
    for (int i = 0; i < 256; ++i) {
        suffix[i] = first[i] = std::uint8_t(i);
        length[i] = 1;
    }

    SubBlockBits input(in);
    LzwResult result;
    int nextFree = kFirstFree;
    int width = 9;
    int limit = 512;
    int prev = -1;

    auto emit = [&](int code) {
        const std::uint64_t n = length[code];
        const std::uint64_t pos = result.produced;
        if (pos + n <= outSize) {
            for (std::uint64_t i = n; i-- > 0;) {
                out[pos + i] = suffix[code];
                code = prefix[code];
            }
        } else {
            // Only what still fits the buffer is written; the rest is counted.
            for (std::uint64_t i = n; i-- > 0;) {
                if (pos + i < outSize) out[pos + i] = suffix[code];
                code = prefix[code];
            }
        }
        result.produced += n;
    };
    auto define = [&](int fromCode, std::uint8_t byte) {
        if (nextFree >= kTableSize) return;
        prefix[nextFree] = std::uint16_t(fromCode);
        suffix[nextFree] = byte;
        first[nextFree] = first[fromCode];
        length[nextFree] = std::uint16_t(length[fromCode] + 1);
        ++nextFree;
        if (nextFree == limit && width < kMaxWidth) {
            ++width;
            limit *= 2;
        }
    };

    for (;;) {
        std::uint32_t high, low;
        if (!input.bits(width - 8, high) || !input.bits(8, low)) {
            result.status = LzwStatus::OutOfData;
            return result;
        }
        const int code = int(high * 256 + low);
        if (code == kClearCode) {
            nextFree = kFirstFree;
            width = 9;
            limit = 512;
            prev = -1;
            continue;
        }
        if (code == kEndCode) {
            input.skipToTerminator();
            result.status = LzwStatus::Ended;
            return result;
        }
        if (code < nextFree && (code < 256 || code >= kFirstFree)) {
            if (prev >= 0) define(prev, first[code]);
        } else if (code == nextFree && prev >= 0 && nextFree < kTableSize) {
            define(prev, first[prev]);
        } else {
            // Beyond the table, or the "next" code with nothing to build it
            // from: damaged data, not something to guess at.
            result.status = LzwStatus::BadCode;
            result.badCode = code;
            result.nextFree = nextFree;
            result.badCodeEnd = input.offsetAfterLastByte();
            return result;
        }
        emit(code);
        prev = code;
    }
}

}  // namespace loom
