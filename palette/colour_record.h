#pragma once
// The two stored forms of a single colour that the binary formats share.
//
// The colour record (16 bytes) is the memory image of a Qt 5 colour value: the
// colour spec as a signed 32-bit integer (0 invalid, 1 RGB, 2 HSV, 3 CMYK,
// 4 HSL), five unsigned 16-bit words holding that spec's components in Qt's
// order (alpha first; hues in hundredths of a degree, 0xFFFF for none; every
// other component 0..65535), and two bytes of padding. The Windows colour
// value (4 bytes) is red in the lowest byte, then green and blue, the highest
// byte unused.
//
// Both decode to an 8-bit RGB colour, the form in which the program uses
// colours; the template and vector readers go through these functions only.
#include "core/byte_cursor.h"
#include "core/byte_writer.h"

#include <QColor>

#include <cstddef>
#include <cstdint>

namespace loom {

inline constexpr std::size_t kColourRecordSize = 16;
inline constexpr std::size_t kWinColourSize = 4;

// The colour a record stands for. The record is taken as it stands: the
// colour is the Qt colour whose memory image the record is, and the result
// holds its 8-bit channels.
// - RGB: each channel is the high byte of its word (for words an 8-bit
//   channel makes, v * 257, that is v again).
// - HSV, CMYK, HSL: Qt converts the colour to RGB and rounds each channel to
//   8 bits, as QColor::red() and its siblings do. Words Qt itself would never
//   store keep Qt's reading of them: an HSV hue word above 36000 falls in no
//   sector of the colour circle and gives black (alpha kept), an HSL hue
//   word above 36000 runs on round the circle.
// - Invalid, or any other spec word: an invalid colour.
QColor decodeColourRecord(const std::uint8_t* record);

// Reads one record (16 bytes) or one Windows colour value (4 bytes). A short
// read leaves `dst` unchanged and returns false.
bool readColourRecord(ByteCursor& in, QColor& dst);
bool readWinColour(ByteCursor& in, QColor& dst);

// The matching writers: the colour in its own spec (extended RGB and the like
// as plain RGB, an invalid colour as spec 0), and the Windows value of its
// 8-bit red, green and blue.
void writeColourRecord(ByteWriter& out, const QColor& colour);
void writeWinColour(ByteWriter& out, const QColor& colour);

}  // namespace loom
