// The colour record and the Windows colour value, as the template and vector
// readers both decode them.
#include <gtest/gtest.h>

#include <QColor>

#include <array>
#include <cstdint>
#include <optional>

#include "core/byte_writer.h"
#include "palette/colour_record.h"

using loom::ByteWriter;

namespace {

struct Rgba {
    int r, g, b, a;
};

ByteWriter record(std::int32_t spec, const std::array<std::uint16_t, 5>& words, std::uint16_t padding = 0) {
    ByteWriter w;
    w.i32(spec);
    for (std::uint16_t v : words) w.u16(v);
    w.u16(padding);
    return w;
}

QColor decoded(const ByteWriter& bytes) {
    EXPECT_EQ(bytes.size(), loom::kColourRecordSize);
    return loom::decodeColourRecord(bytes.bytes().data());
}

// The same colour built through Qt's public constructors, the words scaled
// to the ranges they take (hues in hundredths of a degree, the rest
// 0..65535): for every word they accept, Qt stores exactly these words back,
// so this is the colour whose memory image the record is.
std::optional<QColor> throughQt(std::int32_t spec, const std::array<std::uint16_t, 5>& w) {
    const auto unit = [](std::uint16_t v) { return v / 65535.0; };
    const auto hue = [](std::uint16_t v) { return v == 0xFFFF ? -1.0 : v / 36000.0; };
    switch (spec) {
    case QColor::Hsv: return QColor::fromHsvF(hue(w[1]), unit(w[2]), unit(w[3]), unit(w[0]));
    case QColor::Cmyk: return QColor::fromCmykF(unit(w[1]), unit(w[2]), unit(w[3]), unit(w[4]), unit(w[0]));
    case QColor::Hsl: return QColor::fromHslF(hue(w[1]), unit(w[2]), unit(w[3]), unit(w[0]));
    default: return std::nullopt;
    }
}

TEST(ColourRecord, EverySpecDecodesToTheStoredColoursEightBitChannels) {
    struct Case {
        const char* name;
        std::int32_t spec;
        std::array<std::uint16_t, 5> words;  // alpha first, in the colour model's order
        std::optional<Rgba> colour;          // none: an invalid colour
        bool qtBuildsIt = false;             // the words lie in the ranges Qt's constructors take
    };
    const Case cases[] = {
        {"invalid", 0, {0xFFFF, 0, 0, 0, 0}, std::nullopt},
        {"RGB, 8-bit channels", 1, {0xFFFF, 10 * 257, 20 * 257, 30 * 257, 0}, Rgba{10, 20, 30, 255}},
        // The high byte, not the word divided by 257 and rounded (0x00FF
        // would be 1, 0x80FF 129 and 0x017F 2).
        {"RGB, other words", 1, {0x80FF, 0x00FF, 0x80FF, 0x017F, 0}, Rgba{0, 128, 1, 128}},
        {"HSV", 2, {0xFFFF, 12050, 0x8000, 16600, 0}, Rgba{32, 65, 33, 255}, true},
        {"HSV with alpha", 2, {0x6000, 20000, 0xC000, 0xE000, 0}, Rgba{56, 167, 223, 96}, true},
        {"HSV, pad word set", 2, {0xFFFF, 12050, 0x8000, 16600, 0x1234}, Rgba{32, 65, 33, 255}},
        {"HSV achromatic hue", 2, {0xFFFF, 0xFFFF, 0x8000, 0x8000, 0}, Rgba{128, 128, 128, 255}, true},
        {"HSV no saturation", 2, {0xFFFF, 12000, 0, 0x4000, 0}, Rgba{64, 64, 64, 255}, true},
        {"HSV hue 360 degrees", 2, {0xFFFF, 36000, 0xFFFF, 0xFFFF, 0}, Rgba{255, 0, 0, 255}, true},
        // Beyond the circle: the hue falls in none of Qt's six sectors.
        {"HSV hue word 36500", 2, {0xFFFF, 36500, 0xFFFF, 0xFFFF, 0}, Rgba{0, 0, 0, 255}},
        {"HSV hue word 36500 keeps alpha", 2, {0x8000, 36500, 0xFFFF, 0xFFFF, 0}, Rgba{0, 0, 0, 128}},
        {"HSV hue word 65000", 2, {0xFFFF, 65000, 0xFFFF, 0xFFFF, 0}, Rgba{0, 0, 0, 255}},
        {"CMYK", 3, {0xFFFF, 0x1234, 0x5678, 0x9ABC, 0x1000}, Rgba{222, 158, 95, 255}, true},
        {"CMYK with alpha", 3, {0x4000, 0x8000, 0, 0xFFFF, 0x2000}, Rgba{112, 223, 0, 64}, true},
        {"HSL", 4, {0xFFFF, 20100, 0x8000, 0x6000, 0}, Rgba{48, 110, 143, 255}, true},
        {"HSL achromatic hue", 4, {0xFFFF, 0xFFFF, 0x8000, 0x6000, 0}, Rgba{96, 96, 96, 255}, true},
        // Qt's HSL conversion runs on round the circle: 365 degrees is 5.
        {"HSL hue word 36500", 4, {0xFFFF, 36500, 0xFFFF, 0x8000, 0}, Rgba{255, 21, 0, 255}},
        {"extended RGB", 5, {0x3C00, 0x3C00, 0, 0, 0}, std::nullopt},
        {"unknown spec", 7, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}, std::nullopt},
        {"negative spec", -1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor got = decoded(record(c.spec, c.words, 0xBEEF));  // the padding is never read
        if (!c.colour) {
            EXPECT_FALSE(got.isValid());
            continue;
        }
        ASSERT_TRUE(got.isValid());
        EXPECT_EQ(got.spec(), QColor::Rgb);  // the program works on 8-bit RGB
        EXPECT_EQ(got.red(), c.colour->r);
        EXPECT_EQ(got.green(), c.colour->g);
        EXPECT_EQ(got.blue(), c.colour->b);
        EXPECT_EQ(got.alpha(), c.colour->a);
        if (c.qtBuildsIt) {
            const std::optional<QColor> qt = throughQt(c.spec, c.words);
            ASSERT_TRUE(qt && qt->isValid());
            EXPECT_EQ(got.rgba(), qt->rgba());
        }
    }
}

TEST(ColourRecord, ColoursOfEverySpecComeBackAsTheirEightBitChannels) {
    const QColor colours[] = {QColor(10, 20, 30, 40),
                              QColor::fromHsv(200, 100, 50),
                              QColor::fromHsv(-1, 0, 77),
                              QColor::fromCmyk(10, 20, 30, 40),
                              QColor::fromHsl(300, 120, 90, 200),
                              QColor::fromRgbF(0.2, 0.4, 0.6).convertTo(QColor::ExtendedRgb)};
    for (const QColor& colour : colours) {
        ByteWriter w;
        loom::writeColourRecord(w, colour);
        ASSERT_EQ(w.size(), loom::kColourRecordSize);
        auto in = w.cursor();
        QColor back;
        ASSERT_TRUE(loom::readColourRecord(in, back));
        EXPECT_TRUE(in.atEnd());
        EXPECT_EQ(back.rgba(), colour.rgba()) << colour.spec();
    }
    ByteWriter w;
    loom::writeColourRecord(w, QColor());
    auto in = w.cursor();
    QColor back(Qt::red);
    ASSERT_TRUE(loom::readColourRecord(in, back));
    EXPECT_FALSE(back.isValid());
}

TEST(ColourRecord, WindowsValueIsOpaqueRedFirstAndShortReadsKeepTheColour) {
    ByteWriter w;
    w.append({0x01, 0x02, 0x03, 0xFF});
    auto in = w.cursor();
    QColor c;
    ASSERT_TRUE(loom::readWinColour(in, c));
    EXPECT_EQ(c, QColor(1, 2, 3));  // opaque, the high byte unused

    ByteWriter out;
    loom::writeWinColour(out, QColor(9, 8, 7, 6));
    EXPECT_EQ(out.bytes(), (std::vector<std::uint8_t>{9, 8, 7, 0}));

    for (std::size_t cut : {std::size_t(0), std::size_t(3)}) {
        ByteWriter part;
        part.zeros(cut);
        auto shortIn = part.cursor();
        QColor keep(Qt::red);
        EXPECT_FALSE(loom::readWinColour(shortIn, keep));
        EXPECT_EQ(keep, QColor(Qt::red));
    }
    ByteWriter part = record(1, {0xFFFF, 0, 0, 0, 0});
    part.bytes().pop_back();
    auto shortIn = part.cursor();
    QColor keep(Qt::red);
    EXPECT_FALSE(loom::readColourRecord(shortIn, keep));
    EXPECT_EQ(keep, QColor(Qt::red));
}

}  // namespace
