/*
 * Chains little-endian integers, big-endian 16-bit values, doubles, text and raw bytes into one
 * growing vector, then opens a reading cursor over the result.
 */
#pragma once
// Little byte builder for stored-record fixtures.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/byte_cursor.h"

namespace loom::test {

struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u8(unsigned v) { data.push_back(std::uint8_t(v)); return *this; }
    Bytes& u16(unsigned v) { u8(v & 0xFF); return u8((v >> 8) & 0xFF); }
    Bytes& u16be(unsigned v) { u8((v >> 8) & 0xFF); return u8(v & 0xFF); }
    Bytes& u32(std::uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
    // Copies the double in the host's own byte order, so it matches the low-byte-first integers
    // only on a little-endian machine.
    Bytes& f64(double v) {
        std::uint8_t b[8];
        std::memcpy(b, &v, 8);
        data.insert(data.end(), b, b + 8);
        return *this;
    }
    Bytes& raw(std::initializer_list<std::uint8_t> v) { data.insert(data.end(), v); return *this; }
    Bytes& text(const char* s) { data.insert(data.end(), s, s + std::strlen(s)); return *this; }
    Bytes& zeros(std::size_t n) { data.insert(data.end(), n, 0); return *this; }
    Bytes& append(const std::vector<std::uint8_t>& v) { data.insert(data.end(), v.begin(), v.end()); return *this; }
    // Passes the vector's current pointer and size: append everything first, since later growth
    // may move the buffer.
    ByteCursor cursor() const { return ByteCursor(data.data(), data.size()); }
};

}  // namespace loom::test
