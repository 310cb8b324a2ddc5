#pragma once
// Bounded little-endian reader over a block of bytes.
//
// Every binary reader in the project goes through this cursor. A read either
// delivers all the bytes it asked for or fails and leaves its destination
// untouched; once a read has failed the cursor stays failed, so a chain of
// reads can be checked once at the end of a record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace loom {

// Reads sizeof(T) little-endian bytes at `src`, for a fixed record already
// read whole; the caller has made sure the bytes are there.
template <typename T>
T loadLE(const void* src) {
    static_assert(std::is_arithmetic_v<T>);
    const auto* in = static_cast<const std::uint8_t*>(src);
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= U(U(in[i]) << (8 * i));
        return static_cast<T>(v);
    } else {
        T v;
        std::memcpy(&v, in, sizeof(T));  // host is little-endian
        return v;
    }
}

class ByteCursor {
public:
    ByteCursor() = default;
    ByteCursor(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

    std::size_t size() const { return size_; }
    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ >= size_; }
    // True once any read came up short.
    bool failed() const { return failed_; }
    // Number of bytes the last read actually delivered (short reads included).
    std::size_t lastCount() const { return lastCount_; }
    const std::uint8_t* current() const { return data_ + pos_; }

    // Copies exactly n bytes into dst. On a short read the cursor moves to the
    // end (the stream delivered what it had), dst is not changed, and false is
    // returned.
    bool read(void* dst, std::size_t n) {
        if (n > remaining()) {
            lastCount_ = remaining();
            pos_ = size_;
            failed_ = true;
            return false;
        }
        if (n) std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        lastCount_ = n;
        return true;
    }

    // Skipping past the end is not itself a failure: the next read fails.
    void skip(std::size_t n) { pos_ = n > remaining() ? size_ : pos_ + n; }

    // Returns a view of the next n bytes and advances, or nullptr on a short read.
    const std::uint8_t* take(std::size_t n) {
        if (n > remaining()) {
            lastCount_ = remaining();
            pos_ = size_;
            failed_ = true;
            return nullptr;
        }
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        lastCount_ = n;
        return p;
    }

    bool seek(std::size_t off) {
        if (off > size_) return false;
        pos_ = off;
        return true;
    }

    // Reads one little-endian value; dst is unchanged on failure.
    template <typename T>
    bool readLE(T& dst) {
        std::uint8_t buf[sizeof(T)];
        if (!read(buf, sizeof(T))) return false;
        dst = loadLE<T>(buf);
        return true;
    }

    bool u8(std::uint8_t& v) { return readLE(v); }
    bool i16(std::int16_t& v) { return readLE(v); }
    bool u16(std::uint16_t& v) { return readLE(v); }
    bool i32(std::int32_t& v) { return readLE(v); }
    bool u32(std::uint32_t& v) { return readLE(v); }
    bool f64(double& v) { return readLE(v); }
    bool flag(bool& v) {
        std::uint8_t b;
        if (!u8(b)) return false;
        v = b != 0;
        return true;
    }

    // True when `count` items of `itemSize` bytes could still be in the stream.
    // Use before allocating anything sized from a count read from the file.
    bool canHold(std::uint64_t count, std::uint64_t itemSize) const {
        if (itemSize == 0) return true;
        return count <= remaining() / itemSize;
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::size_t lastCount_ = 0;
    bool failed_ = false;
};

static_assert(std::numeric_limits<double>::is_iec559, "binary64 doubles required");

}  // namespace loom
