#include <gtest/gtest.h>

#include "palette/palette.h"
#include "core/byte_writer.h"

using loom::ColorData;
using loom::Palette;
using Bytes = loom::ByteWriter;

namespace {

// A mode 0 entry: infor, page, number, one spare byte, blue-green-red-reserved.
void mode0Entry(Bytes& b, unsigned infor, unsigned page, unsigned red) {
    b.u16(infor).u16(page).u8(1).u8(0xAA).append({0, 0, std::uint8_t(red), 0});
}

// A mode 2 entry without texts; the caller appends the extension list.
void mode2Entry(Bytes& b, unsigned infor, unsigned red) {
    b.u32(0).u8(0).u16(infor).u16(0).u8(0).u8(0).u16(0).u16(0).u16(0).append({0, 0, std::uint8_t(red), 0});
    b.f64(red).f64(0).f64(0).f64(999);
}

}  // namespace

TEST(Palette, CountRaisesLimit) {
    Palette p;
    EXPECT_EQ(p.colorCount(), 1);
    EXPECT_EQ(p.colorLimit(), 2);
    p.setColorCount(10);
    EXPECT_EQ(p.colorLimit(), 11);
    p.setColorCount(4);
    EXPECT_EQ(p.colorLimit(), 11);
}

TEST(Palette, ColorTableFillsGreysBeyondCount) {
    std::vector<std::uint8_t> table(1800, 0);
    table[0] = 5;  // record 0: kind 5, red 63
    table[1] = 63;
    Palette p;
    p.setFromColorTable(table.data(), table.size(), 225);
    EXPECT_EQ(p.entry(0).rgb(), (loom::tagRGBQUAD{0, 0, 0, 0}));
    EXPECT_EQ(p.entry(1).rgb(), (loom::tagRGBQUAD{0, 0, 255, 0}));
    EXPECT_EQ(p.entry(225).rgb(), (loom::tagRGBQUAD{0, 0, 0, 0}));
    for (int i = 226; i < 256; ++i)
        EXPECT_EQ(p.entry(i).rgb(), (loom::tagRGBQUAD{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0}));
    // A table shorter than n records does not read past its end.
    p.setFromColorTable(table.data(), 16, 225);
    EXPECT_EQ(p.entry(3).rgb().rgbRed, 3);
}

TEST(Palette, Mode0BlockAndSection) {
    Bytes b;
    b.u16(17);  // colour count of the section
    for (int i = 0; i < 256; ++i) mode0Entry(b, i == 2 ? 1 : 0, i == 2 ? 11 : 0, i);
    auto in = b.cursor();
    Palette p;
    ASSERT_TRUE(loom::readPaletteSection(in, p, 0));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(p.colorCount(), 17);
    EXPECT_EQ(p.colorLimit(), 256);
    EXPECT_EQ(p.entry(7).rgb().rgbRed, 7);
    EXPECT_EQ(p.entry(2).infor(), 3);
    EXPECT_EQ(p.entry(2).page(), 20);
    EXPECT_EQ(p.entry(255).rgb(), (loom::tagRGBQUAD{255, 255, 255, 0}));
    const auto quads = p.rgbQuads();
    EXPECT_EQ(quads[9].rgbRed, 9);

    Palette q;
    Bytes one;
    one.u8(1);
    auto shortIn = one.cursor();
    EXPECT_FALSE(loom::readPaletteSection(shortIn, q, 0));
}

TEST(Palette, Mode2PrefixAndMarkerlessLists) {
    Bytes b;
    b.u32(0xDEADBEEF).u16(40).u16(0x0033);
    // Every entry ends with a marker byte of 0, which belongs to the next
    // entry: here it is the first of the next entry's 4 spare bytes.
    for (int i = 0; i < 256; ++i) mode2Entry(b, 0, i);
    Palette p;
    p.setColorLimit(0x00070000);
    auto in = b.cursor();
    ASSERT_TRUE(p.readEntries(in, 2));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(p.colorCount(), 40);
    EXPECT_EQ(p.colorLimit(), 0x00070033);
    for (int i : {0, 1, 128, 255}) {
        EXPECT_EQ(p.entry(i).rgb().rgbRed, i);
        EXPECT_EQ(p.entry(i).value1(), i);
        EXPECT_TRUE(p.entry(i).extensions().empty());
    }
}

TEST(Palette, Mode1TextsAndInforRewrite) {
    struct Case {
        unsigned infor;
        unsigned expected;
    };
    // Bits 4 and 7 decide the rewrite; kind 1 is then normalised to 3.
    const Case cases[] = {{0x0093, 0xC003}, {0x0013, 0x4003}, {0x0083, 0x8003}, {0x0203, 0x0203}, {0x0011, 0x4003}};
    for (const Case& c : cases) {
        Bytes b;
        b.u16(c.infor).u16(0).u8(0).append({0, 0, 0, 0});
        if (c.infor & 0x10) b.u16(0).append({0, 0});  // two empty texts, the second length big-endian
        ColorData d;
        auto in = b.cursor();
        ASSERT_TRUE(d.read(in, 1));
        EXPECT_TRUE(in.atEnd()) << std::hex << c.infor;
        EXPECT_EQ(d.infor(), c.expected) << std::hex << c.infor;
    }

    // Two texts, the second length big-endian; each cut at its first zero.
    Bytes b;
    b.u16(0x0013).u16(0).u8(0).append({0, 0, 0, 0});
    b.u16(4).append({'a', 'b', 0, 'x'}).append({0x01, 0x02}).zeros(0x0102);
    b.bytes()[b.size() - 0x0102] = 'Q';
    ColorData d;
    auto in = b.cursor();
    d.read(in, 1);
    EXPECT_TRUE(in.atEnd());
    ASSERT_TRUE(d.textA() && d.textB());
    EXPECT_EQ(*d.textA(), QByteArray("ab"));
    EXPECT_EQ(*d.textB(), QByteArray("Q"));
    EXPECT_EQ(d.infor(), 0x4003 | 0x3000);
}

TEST(Palette, Mode1KindSixTextBecomesExtension) {
    Bytes b;
    b.u16(0x0006).u16(0).u8(0).append({0, 0, 0, 0});
    b.u16(5).text("hello");
    b.u8(0);  // no extension list: this byte is the next field
    ColorData d;
    auto in = b.cursor();
    d.read(in, 1);
    EXPECT_EQ(in.remaining(), 1u);
    ASSERT_EQ(d.extensions().size(), 1u);
    const auto& e = d.extensions()[0];
    EXPECT_EQ(e.tag, 101u);
    EXPECT_EQ(e.elementType, 2);
    EXPECT_EQ(e.elementCount, 6u);
    EXPECT_EQ(e.payload, QByteArray("hello", 6));

    // With a stored list the text is not turned into a record.
    Bytes c;
    c.u16(0x0006).u16(0).u8(0).append({0, 0, 0, 0});
    c.u16(2).text("hi");
    c.u8(255).u32(1).u16(21).u16(4).u32(1).u32(77);
    ColorData e2;
    auto in2 = c.cursor();
    e2.read(in2, 1);
    EXPECT_TRUE(in2.atEnd());
    ASSERT_EQ(e2.extensions().size(), 1u);
    EXPECT_EQ(e2.extensions()[0].tag, 101u);
    EXPECT_EQ(e2.extensions()[0].elementType, 4);
}

TEST(Palette, ExtensionListRecords) {
    Bytes b;
    mode2Entry(b, 0, 1);
    b.u8(50).u32(4);
    b.u16(0x1214).u16(0x0103).u32(2).u16(1).u16(2);  // tag 20 -> 100, type 3 (2 bytes)
    b.u16(0x0032).u16(0x0032 + 0x0100).u32(0);       // tag 50, type 50: unknown size
    auto in = b.cursor();
    ColorData d;
    // The second record's payload cannot be sized: the read reports damage.
    EXPECT_FALSE(d.read(in, 2));
    ASSERT_EQ(d.extensions().size(), 1u);
    EXPECT_EQ(d.extensions()[0].tag, 100u);
    EXPECT_EQ(d.extensions()[0].payload.size(), 4);

    Bytes z;
    mode2Entry(z, 0, 1);
    z.u8(50).u32(3);
    z.u16(40).u16(1).u32(0).u8(0xEE);     // zero payload stored as one byte
    z.u16(23).u16(6).u32(1).u16(0x1234);  // tag 23 -> 103
    z.u16(99).u16(5).u32(1).u32(1);
    auto zin = z.cursor();
    ColorData e;
    EXPECT_TRUE(e.read(zin, 2));
    EXPECT_TRUE(zin.atEnd());
    ASSERT_EQ(e.extensions().size(), 3u);
    EXPECT_EQ(e.extensions()[0].tag, 200u);
    EXPECT_TRUE(e.extensions()[0].payload.isEmpty());
    EXPECT_EQ(e.extensions()[1].tag, 103u);
    EXPECT_EQ(e.extensions()[2].tag, 99u);
    EXPECT_EQ(e.clipboardSize(), 87 + 12 + 12 + (12 + 2) + (12 + 4));
}

TEST(Palette, DamagedEntriesAreBounded) {
    // A list claiming two billion records of four billion elements each in a
    // few bytes: nothing is allocated from either count, the read just ends.
    Bytes b;
    mode2Entry(b, 0x3000, 9);
    b.u16(0xFFFF).append({'x'});  // text length beyond the data
    auto in = b.cursor();
    ColorData d;
    d.setPage(5);
    EXPECT_TRUE(d.read(in, 2));
    EXPECT_FALSE(d.textB());
    EXPECT_EQ(d.rgb().rgbRed, 9);

    Bytes c;
    mode2Entry(c, 0, 9);
    c.u8(50).u32(0x7FFFFFFF).u16(1).u16(4).u32(0xFFFFFFFF).zeros(16);
    auto cin = c.cursor();
    ColorData e;
    EXPECT_TRUE(e.read(cin, 2));
    EXPECT_TRUE(e.extensions().empty());
    EXPECT_TRUE(cin.failed());

    // A block cut short keeps what was read and leaves the rest untouched.
    Bytes t;
    for (int i = 0; i < 3; ++i) mode0Entry(t, 0, 0, 100 + i);
    t.u16(5);
    Palette p;
    p.setEntryRgb(4, 1, 2, 3);
    auto tin = t.cursor();
    EXPECT_TRUE(p.readEntries(tin, 0));
    EXPECT_EQ(p.entry(2).rgb().rgbRed, 102);
    EXPECT_EQ(p.entry(3).infor(), 5);
    EXPECT_EQ(p.entry(4).rgb(), (loom::tagRGBQUAD{3, 2, 1, 0}));
}
