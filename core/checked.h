#pragma once
// Overflow-checked size arithmetic for allocations sized from file data.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace loom {

inline std::optional<std::uint64_t> checkedMul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::uint64_t> checkedMul(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    auto ab = checkedMul(a, b);
    if (!ab) return std::nullopt;
    return checkedMul(*ab, c);
}

}  // namespace loom
