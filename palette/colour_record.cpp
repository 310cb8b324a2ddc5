// The colour record and the Windows colour value.
#include "palette/colour_record.h"

namespace loom {

QColor decodeColourRecord(const std::uint8_t* record) {
    const std::int32_t spec = loadLE<std::int32_t>(record);
    std::uint16_t w[5];
    for (std::size_t i = 0; i < 5; ++i) w[i] = loadLE<std::uint16_t>(record + 4 + 2 * i);
    switch (spec) {
    case QColor::Rgb:
        // The high byte, not the word divided by 257 and rounded: 0x00FF is
        // channel 0, where Qt's own rounding would make it 1.
        return QColor(w[1] >> 8, w[2] >> 8, w[3] >> 8, w[0] >> 8);
    case QColor::Hsv:
    case QColor::Cmyk:
    case QColor::Hsl: {
        // Qt's constructor from a spec and five words builds the colour
        // whose memory image these bytes are, words beyond the range its
        // other constructors accept included (they would refuse a hue word
        // above 36000 instead of reading it as Qt reads a stored one).
        const QColor stored(QColor::Spec(spec), w[0], w[1], w[2], w[3], w[4]);
        return QColor(stored.red(), stored.green(), stored.blue(), stored.alpha());
    }
    default: return QColor();  // invalid, or a spec this layout does not carry
    }
}

bool readColourRecord(ByteCursor& in, QColor& dst) {
    std::uint8_t raw[kColourRecordSize];
    if (!in.read(raw, sizeof raw)) return false;
    dst = decodeColourRecord(raw);
    return true;
}

bool readWinColour(ByteCursor& in, QColor& dst) {
    std::uint8_t raw[kWinColourSize];
    if (!in.read(raw, sizeof raw)) return false;
    dst = QColor(raw[0], raw[1], raw[2]);
    return true;
}

void writeColourRecord(ByteWriter& out, const QColor& colour) {
    auto unit = [](double v) { return std::uint16_t(qRound(v * 65535.0)); };
    auto hue = [](double h) { return h < 0 ? std::uint16_t(0xFFFF) : std::uint16_t(qRound(h * 36000.0)); };
    std::uint16_t w[5] = {};
    std::int32_t spec = QColor::Invalid;
    switch (colour.spec()) {
    case QColor::Rgb: {
        spec = QColor::Rgb;
        QRgba64 c = colour.rgba64();
        w[0] = c.alpha();
        w[1] = c.red();
        w[2] = c.green();
        w[3] = c.blue();
        break;
    }
    case QColor::Hsv:
        spec = QColor::Hsv;
        w[0] = unit(colour.alphaF());
        w[1] = hue(colour.hsvHueF());
        w[2] = unit(colour.hsvSaturationF());
        w[3] = unit(colour.valueF());
        break;
    case QColor::Cmyk:
        spec = QColor::Cmyk;
        w[0] = unit(colour.alphaF());
        w[1] = unit(colour.cyanF());
        w[2] = unit(colour.magentaF());
        w[3] = unit(colour.yellowF());
        w[4] = unit(colour.blackF());
        break;
    case QColor::Hsl:
        spec = QColor::Hsl;
        w[0] = unit(colour.alphaF());
        w[1] = hue(colour.hslHueF());
        w[2] = unit(colour.hslSaturationF());
        w[3] = unit(colour.lightnessF());
        break;
    default:
        if (colour.isValid()) {  // extended RGB and the like: store as plain RGB
            spec = QColor::Rgb;
            QRgba64 c = colour.rgba64();
            w[0] = c.alpha();
            w[1] = c.red();
            w[2] = c.green();
            w[3] = c.blue();
        }
        break;
    }
    out.i32(spec);
    for (auto v : w) out.u16(v);
    out.u16(0);  // the colour value's trailing padding, part of its 16-byte image
}

void writeWinColour(ByteWriter& out, const QColor& colour) {
    out.u8(std::uint8_t(colour.red()));
    out.u8(std::uint8_t(colour.green()));
    out.u8(std::uint8_t(colour.blue()));
    out.u8(0);
}

}  // namespace loom
