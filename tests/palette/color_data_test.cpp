/*
 * Checks that a colour entry's channels, component values and reference fields stay in step when
 * it is filled from a short record, read from a mode 2 record, or changed by setters or Qt
 * properties. The colour mode decides how component writes become channels, so the order of mode
 * and value writes matters. Writing a component or a plain RGB colour also drops what tied the
 * entry to a page, keeping only the top bit of infor. The expected quads list blue first, then
 * green, red and reserved.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>

#include "palette/palette.h"
#include "core/byte_writer.h"

using loom::ColorData;
using Bytes = loom::ByteWriter;

namespace {

// Builds the eight-byte record: kind, three six-bit channels, page low byte first, number and a
// last byte. The default number 9 is non-zero so that a test can tell a kept number from a cleared
// one.
void setShort(ColorData& c, std::uint8_t kind, std::uint16_t page, std::uint8_t r = 0, std::uint8_t g = 0,
              std::uint8_t b = 0, std::uint8_t number = 9) {
    const std::uint8_t rec[8] = {kind, r, g, b, std::uint8_t(page & 0xFF), std::uint8_t(page >> 8), number, 0xEE};
    c.setFromShortRecord(rec);
}

}  // namespace

TEST(ColorData, ShortRecordKindAndPageNormalisation) {
    struct Case {
        std::uint8_t kind;
        std::uint16_t page;
        std::uint16_t infor;
        std::uint16_t outPage;
        std::uint8_t number;
    };
    // Kind 1 becomes infor 3 and has its page looked up, with an unlisted page such as 15 passing
    // through. Kind 2 becomes 4 with 1000 added to the page, so 5 gives 1005. Kind 0 keeps its
    // page, while kinds 3 and 200 clear infor, page and number together.
    const Case cases[] = {
        {1, 11, 3, 20, 9},  {1, 20, 3, 23, 9}, {1, 1020, 3, 167, 9}, {1, 15, 3, 15, 9},
        {2, 5, 4, 1005, 9}, {0, 77, 0, 77, 9}, {3, 77, 0, 0, 0},     {200, 11, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ColorData d;
        d.setProtect(0x8000);  // a short record replaces infor as a whole
        setShort(d, c.kind, c.page);
        EXPECT_EQ(d.infor(), c.infor) << int(c.kind) << "/" << c.page;
        EXPECT_EQ(d.page(), c.outPage) << int(c.kind) << "/" << c.page;
        EXPECT_EQ(d.number(), c.number) << int(c.kind) << "/" << c.page;
    }
    // The table is applied once: page 20 maps to 23, which is not mapped on.
    EXPECT_EQ(loom::normalizeKindPageTable()[3], 20);
}

TEST(ColorData, ShortRecordWidensSixBitChannels) {
    ColorData d;
    setShort(d, 5, 0, 63, 0, 32);
    // Red 63 gives 63*4 + 63/16 = 252 + 3 = 255, and blue 32 gives 128 + 2 = 130, so the six-bit
    // range reaches full scale. The values repeat the channels, and value4 is set to 999.
    EXPECT_EQ(d.rgb(), (loom::tagRGBQUAD{130, 0, 255, 0}));
    EXPECT_EQ(d.value1(), 255);
    EXPECT_EQ(d.value2(), 0);
    EXPECT_EQ(d.value3(), 130);
    EXPECT_EQ(d.value4(), 999.0);
    EXPECT_EQ(d.color(), QColor(255, 0, 130));
    // v*4 + v/16 is computed in 8 bits: 64 and above wrap.
    setShort(d, 5, 0, 64, 1, 16);
    // Red 64 gives 260, which wraps to 4, the same result as green 1; blue 16 gives 64 + 1 = 65.
    EXPECT_EQ(d.rgb().rgbRed, std::uint8_t(64 * 4 + 4));
    EXPECT_EQ(d.rgb().rgbGreen, 4);
    EXPECT_EQ(d.rgb().rgbBlue, 65);
}

TEST(ColorData, InforWritesFoldHighValues) {
    struct Case {
        std::uint16_t in, out;
    };
    // Values up to 0x0F pass unchanged. The larger ones here keep their low four bits and gain
    // 0x4000, plus 0x8000 when bit 7 is set: 0x85 gives 5 | 0x4000 | 0x8000 = 0xC005.
    for (const Case c : {Case{0x05, 0x05}, Case{0x0F, 0x0F}, Case{0x15, 0x4005}, Case{0x7F, 0x400F}, Case{0x85, 0xC005},
                         Case{0xFFFF, 0xC00F}}) {
        ColorData d;
        d.setInfor(c.in);
        EXPECT_EQ(d.infor(), c.out) << std::hex << c.in;
    }
    ColorData d;
    d.setInfor(0x85);
    // Replaces the low 15 bits without folding and leaves the top bit alone: 0xC005 becomes 0x8000
    // | 0x1234 = 0x9234. setProtect does the reverse, taking only the top bit of its argument.
    d.setKnid(0x1234);
    EXPECT_EQ(d.infor(), 0x9234);
    d.setProtect(0);
    EXPECT_EQ(d.infor(), 0x1234);
    EXPECT_EQ(d.knid(), 0x1234);
    d.setProtect(0xFFFF);
    EXPECT_EQ(d.protect(), 0x8000);
    EXPECT_EQ(d.infor(), 0x9234);
}

TEST(ColorData, ComponentWritesFollowColourMode) {
    ColorData d;
    d.setValue1(300);  // mode 0: truncated, modulo 256
    EXPECT_EQ(d.rgb().rgbRed, 44);
    // Truncation goes toward zero, so -1.7 becomes -1, which is 255 in eight bits.
    d.setValue2(-1.7);
    EXPECT_EQ(d.rgb().rgbGreen, 255);
    d.setValue3(1e300);  // no undefined conversion for absurd values
    d.setColorMode(ColorData::InvertedRgbMode);
    d.setValue1(10.9);
    EXPECT_EQ(d.rgb().rgbRed, 244);  // 255 - 10.9 = 244.1
    d.setColorMode(ColorData::HlsMode);
    // Under this mode the three values are hue, lightness and saturation, and the channels depend
    // on all of them, so the result is checked after the third write. Hue 240 at half lightness
    // and full saturation is pure blue, and value1 still returns the hue.
    d.setValue1(240);
    d.setValue2(0.5);
    d.setValue3(1);
    EXPECT_EQ(d.rgb(), (loom::tagRGBQUAD{255, 0, 0, 0}));
    EXPECT_EQ(d.value1(), 240);
}

TEST(ColorData, ComponentWriteClearsReference) {
    ColorData d;
    Bytes b;
    // A mode 2 entry with both texts and one extension record.
    b.u32(0).u8(0).u16(0x8000 | 0x3000 | 5).u16(70).u8(3).u8(4).u16(5).u16(6).u16(7).append({1, 2, 3, 0});
    b.f64(1).f64(2).f64(3).f64(4);
    b.u16(3).text("bbb").u16(2).text("aa");
    b.u8(50).u32(1).u16(7).u16(1).u32(2).append({9, 9});
    auto in = b.cursor();
    ASSERT_TRUE(d.read(in, 2));
    ASSERT_TRUE(d.textA() && d.textB());
    // 87 is the size of an entry without texts or extensions. Each text adds its length plus 9,
    // the extension list adds 12, and each record adds 12 plus its payload, giving 136 here.
    EXPECT_EQ(d.clipboardSize(), 87 + (2 + 9) + (3 + 9) + 12 + (12 + 2));
    const auto rgbBefore = d.rgb();
    d.setValue4(42);
    EXPECT_EQ(d.rgb(), rgbBefore);  // value4 is only stored
    // Of the stored 0xB005 only the top bit survives; kind 5 and the text bits 0x3000 go with the
    // texts themselves.
    EXPECT_EQ(d.infor(), 0x8000);
    EXPECT_EQ(d.page(), 0);
    EXPECT_EQ(d.number(), 0);
    EXPECT_EQ(d.reserved(), 0);
    EXPECT_EQ(d.code(), 0);
    EXPECT_EQ(d.extend(), 0);
    EXPECT_EQ(d.base(), 0);
    EXPECT_FALSE(d.textA());
    EXPECT_FALSE(d.textB());
    EXPECT_TRUE(d.extensions().empty());
    EXPECT_EQ(d.clipboardSize(), 87);
}

TEST(ColorData, SetRgbMakesAPlainColour) {
    ColorData d;
    d.setInfor(0x85);
    d.setPage(7);
    d.setColorMode(ColorData::HlsMode);
    d.setRgb(1, 2, 3);
    // The 0x85 written above was held as 0xC005, and only its top bit outlives setRgb. The mode
    // must return to RGB as well, or value1 to value3 would be read as hue, lightness and
    // saturation.
    EXPECT_EQ(d.infor(), 0x8000);
    EXPECT_EQ(d.page(), 0);
    EXPECT_EQ(d.colorMode(), ColorData::RgbMode);
    EXPECT_EQ(d.rgb(), (loom::tagRGBQUAD{3, 2, 1, 0}));
    EXPECT_EQ(d.value1(), 1);
    EXPECT_EQ(d.value3(), 3);
    EXPECT_EQ(d.value4(), 999.0);
}

TEST(ColorData, HlsConversion) {
    struct Case {
        double h, l, s;
        int r, g, b;
    };
    // Hues wrap round the circle, so -120 equals 240 and 480 equals 120, and lightness is limited
    // to 0..1. Channels are truncated, not rounded: lightness 0.5 without saturation is 127.5 and
    // gives 127.
    const Case cases[] = {
        {0, 0.5, 1, 255, 0, 0},     {120, 0.5, 1, 0, 255, 0}, {240, 0.5, 1, 0, 0, 255},
        {0, 0.5, 0, 127, 127, 127}, {0, 1, 0, 255, 255, 255}, {60, 0.25, 1, 127, 127, 0},
        {-120, 0.5, 1, 0, 0, 255},  {480, 0.5, 1, 0, 255, 0}, {30, 0.75, 0.5, 223, 191, 159},
        {0, 2, 0, 255, 255, 255},   {0, -1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t r, g, b;
        loom::hlsToRgb(c.h, c.l, c.s, r, g, b);
        EXPECT_EQ(int(r), c.r) << c.h << " " << c.l << " " << c.s;
        EXPECT_EQ(int(g), c.g) << c.h << " " << c.l << " " << c.s;
        EXPECT_EQ(int(b), c.b) << c.h << " " << c.l << " " << c.s;
    }
}

TEST(ColorData, PropertiesInOrder) {
    ColorData d;
    const QMetaObject* mo = d.metaObject();
    const char* names[] = {"colorMode", "infor", "page",    "number", "reserved",     "code",
                           "extend",    "base",  "rgb",     "value1", "value2",       "value3",
                           "value4",    "knid",  "protect", "color",  "clipboardSize"};
    // Skips the properties inherited from base classes, so index 0 is colorMode. The count is
    // asserted first because the loop and the fixed indexes below rely on all 17 being there.
    const int offset = mo->propertyOffset();
    ASSERT_EQ(mo->propertyCount() - offset, 17);
    for (int i = 0; i < 17; ++i) EXPECT_STREQ(mo->property(offset + i).name(), names[i]);
    EXPECT_FALSE(mo->property(offset + 15).isWritable());
    EXPECT_FALSE(mo->property(offset + 16).isWritable());
    EXPECT_TRUE(mo->property(offset + 13).isWritable());

    // Writes through the property system take the same rules.
    EXPECT_TRUE(d.setProperty("infor", QVariant::fromValue<quint16>(0x15)));
    EXPECT_EQ(d.infor(), 0x4005);
    EXPECT_TRUE(d.setProperty("value1", 300.0));
    EXPECT_EQ(d.property("color").value<QColor>(), QColor(44, 0, 0));
    EXPECT_EQ(d.property("clipboardSize").toInt(), 87);
    EXPECT_EQ(d.property("rgb").value<loom::tagRGBQUAD>().rgbRed, 44);
}
