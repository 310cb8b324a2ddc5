#pragma once
// 32-bit result codes of the binary readers; 0 is success. Callers test only
// for zero, the value says why for the operator's status line.
#include <cstdint>

namespace loom {

using ResultCode = std::uint32_t;

inline constexpr ResultCode kOk = 0;
inline constexpr ResultCode kReadError = 0x10000104;
inline constexpr ResultCode kVersionTooOld = 0x10000106;
inline constexpr ResultCode kVersionTooNew = 0x30000017;
inline constexpr ResultCode kDesignPixelError = 0x10000010;

// Words a person understands, for status lines ("read error", ...).
const char* resultCodeText(ResultCode code);

}  // namespace loom
