#pragma once
// Little-endian byte writing, the counterpart of ByteCursor.
//
// Every writer of the project's binary layouts (the template tool, the design
// writer, tests and benchmarks) appends its fields through ByteWriter, and a
// field patched into a buffer that already exists goes through storeLE.
// Integers are two's complement, least significant byte first; reals are the
// host's binary64 / binary32, which is little-endian (checked below).
#include "core/byte_cursor.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

namespace loom {

// Writes `v` as sizeof(T) little-endian bytes at `dst`.
template <typename T>
void storeLE(void* dst, T v) {
    static_assert(std::is_arithmetic_v<T>);
    auto* out = static_cast<std::uint8_t*>(dst);
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        const U u = static_cast<U>(v);
        for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = std::uint8_t(u >> (8 * i));
    } else {
        std::memcpy(out, &v, sizeof(T));
    }
}

// Append-only byte sink. Every call returns the writer, so that a record can
// be written as one chain of fields.
class ByteWriter {
public:
    ByteWriter& append(const void* src, std::size_t n) {
        if (n == 0) return *this;
        const auto* p = static_cast<const std::uint8_t*>(src);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    ByteWriter& append(const std::vector<std::uint8_t>& src) {
        bytes_.insert(bytes_.end(), src.begin(), src.end());
        return *this;
    }
    ByteWriter& append(std::initializer_list<std::uint8_t> src) {
        bytes_.insert(bytes_.end(), src);
        return *this;
    }
    // The characters of `text`, without a terminator.
    ByteWriter& text(std::string_view text) { return append(text.data(), text.size()); }

    template <typename T>
    ByteWriter& le(T v) {
        std::uint8_t buf[sizeof(T)];
        storeLE(buf, v);
        return append(buf, sizeof(T));
    }
    ByteWriter& u8(std::uint8_t v) { return le(v); }
    ByteWriter& u16(std::uint16_t v) { return le(v); }
    ByteWriter& i32(std::int32_t v) { return le(v); }
    ByteWriter& u32(std::uint32_t v) { return le(v); }
    ByteWriter& f32(float v) { return le(v); }
    ByteWriter& f64(double v) { return le(v); }
    ByteWriter& flag(bool v) { return u8(v ? 1 : 0); }
    ByteWriter& zeros(std::size_t n) { return fill(n, 0); }
    ByteWriter& fill(std::size_t n, std::uint8_t v) {
        bytes_.insert(bytes_.end(), n, v);
        return *this;
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    // A cursor over what has been written; valid until the next write.
    ByteCursor cursor() const { return ByteCursor(bytes_.data(), bytes_.size()); }

private:
    std::vector<std::uint8_t> bytes_;
};

static_assert(std::endian::native == std::endian::little && std::numeric_limits<double>::is_iec559 &&
                  std::numeric_limits<float>::is_iec559,
              "reals are copied as they lie in memory: little-endian binary64 and binary32 required");

}  // namespace loom
