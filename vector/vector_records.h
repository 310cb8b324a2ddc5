#pragma once
// Byte layouts of the stored records of the vector section that are not plain
// fields: the two font-description records of older templates. These are our
// own plain structures for the stored bytes (the layouts are those of the
// Windows font descriptions the design program once wrote); no font call is
// ever made with them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace loom {

// Versions of the vector section that change its layout.
inline constexpr std::uint32_t kVectorVersionPoints = 110;  // above: control points stored
inline constexpr std::uint32_t kVectorVersionOpacity = 130;
inline constexpr std::uint32_t kVectorVersionDashes = 150;
inline constexpr std::uint32_t kVectorVersionGradient = 160;
inline constexpr std::uint32_t kVectorVersionGroups = 170;
inline constexpr std::uint32_t kVectorVersionWideFont = 180;
inline constexpr std::uint32_t kVectorVersionLineEnds = 181;
inline constexpr std::uint32_t kVectorVersionNewest = 300;

// Common head of both font descriptions: five signed 32-bit fields and eight
// bytes, then the face name.
struct StoredFontHead {
    std::int32_t height = 0;
    std::int32_t width = 0;
    std::int32_t escapement = 0;
    std::int32_t orientation = 0;
    std::int32_t weight = 0;
    std::uint8_t italic = 0;
    std::uint8_t underline = 0;
    std::uint8_t strikeOut = 0;
    std::uint8_t charSet = 0;
    std::uint8_t outPrecision = 0;
    std::uint8_t clipPrecision = 0;
    std::uint8_t quality = 0;
    std::uint8_t pitchAndFamily = 0;
};
inline constexpr std::size_t kStoredFontHeadSize = 28;

// 60 bytes: head + 32 ANSI bytes of face name (zero-terminated).
struct StoredFontAnsi {
    StoredFontHead head;
    std::array<std::uint8_t, 32> faceName{};
};
inline constexpr std::size_t kStoredFontAnsiSize = 60;

// 92 bytes: head + 32 UTF-16LE units of face name (zero-terminated).
struct StoredFontWide {
    StoredFontHead head;
    std::array<std::uint16_t, 32> faceName{};
};
inline constexpr std::size_t kStoredFontWideSize = 92;

// Decodes the stored little-endian bytes (exactly the record's size).
StoredFontHead decodeStoredFontHead(const std::uint8_t* bytes);
StoredFontAnsi decodeStoredFontAnsi(const std::uint8_t* bytes);
StoredFontWide decodeStoredFontWide(const std::uint8_t* bytes);

// The packed style code of sections before version 160: low ten bits plus
// (k - 9) * 10000 with k the lowest set bit at position 10 or above.
std::int32_t convertPackedStyleCode(std::uint32_t stored);

}  // namespace loom
