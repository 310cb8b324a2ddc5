/*
 * Builds small designs of the older and current generations in memory, reads them back through
 * readDesign and compares picture, header, position and failure reason with what was written.
 * current() and old() make a design, the writer turns it into bytes, which a test may cut or
 * damage, and readBytes() or readBytesWithin() gathers the results in a ReadOutcome.
 * expectPicture() and expectOldPicture() work out the expected colours from the design, not from
 * the reader. Pixels changed after writing therefore describe the expected picture and no longer
 * the file.
 */
#include "design/design_writer.h"
#include "design/read_design.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"

#include <gtest/gtest.h>

#include <QImage>

#include <memory>
#include <string>

namespace loom {
namespace {

using designwriter::Bytes;
using designwriter::CurrentDesign;
using designwriter::OldDesign;
using designwriter::Rgb;

// Keeps what a test may ask about after the bitmap, cursor and report of the read are gone.
struct ReadOutcome {
    ResultCode rc = kOk;
    // Stays null unless rc is kOk, so a test must check rc before it looks at pixels.
    QImage image;
    // Where the cursor stood on return, after a failure too. Equal to the file size, it shows that
    // no byte was left over.
    std::size_t consumed = 0;
    bool allocated = false;  // the bitmap held pixel memory when the read returned
    DesignHeader header;
    std::unique_ptr<Palette> palette = std::make_unique<Palette>();
    std::string message;  // the reader's reason, empty after a successful read
};

// Runs one read with its own bitmap, cursor and report, so nothing carries over between cases. The
// results are collected whether the read succeeded or not; just the image depends on success.
ReadOutcome readBytesWithin(const Bytes& file, const Limits& limits, int type = 1, bool topRowFirst = true) {
    ReadOutcome o;
    LtBitmap bitmap(limits);
    ByteCursor in(file.data(), file.size());
    ReadReport report;
    o.rc = readDesign(in, *o.palette, o.header, bitmap, type, topRowFirst, limits, report);
    o.message = report.message();
    o.consumed = in.offset();
    // Must be asked before release() below, or it could not tell whether the read itself had left
    // memory allocated.
    o.allocated = bitmap.isAllocated();
    if (o.rc == kOk) o.image = bitmap.toQImage();
    bitmap.release();
    return o;
}

// The same read under default limits, for the tests that are not about limits.
ReadOutcome readBytes(const Bytes& file, int type = 1, bool topRowFirst = true) {
    return readBytesWithin(file, Limits{}, type, topRowFirst);
}

QRgb opaque(const Rgb& c) { return qRgb(c.r, c.g, c.b); }

// The colour the reader must show for a stored 8-bit pixel of a current design.
QRgb currentColour(const CurrentDesign& d, std::uint8_t index) {
    return index == 255 ? qRgb(255, 255, 255) : opaque(d.palette[index]);
}

// Compares a read picture with the design's pixels (8 or 24 bits).
void expectPicture(const QImage& image, const CurrentDesign& d) {
    // The ASSERT checks come first because the loops below index rows by the design's size; a null
    // or smaller image would be read out of bounds.
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.width(), d.width);
    ASSERT_EQ(image.height(), d.height);
    // Bytes per pixel despite the name: 1 for 8 bits, 3 for 24 bits.
    const int bpp = d.bitsPerPixel / 8;
    for (int y = 0; y < d.height; ++y) {
        // Reading a row as QRgb relies on the image having 32 bits per pixel.
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < d.width; ++x) {
            // The design's own pixels have no row padding, whatever the file has. With width 37 at
            // 8 bits, pixel (2, 1) is byte 1 * 37 + 2 = 39.
            const std::size_t at = (std::size_t(y) * d.width + x) * bpp;
            // 24-bit pixels are stored blue, green, red, so red is taken from at + 2.
            const QRgb want =
                bpp == 1 ? currentColour(d, d.pixels[at]) : qRgb(d.pixels[at + 2], d.pixels[at + 1], d.pixels[at]);
            ASSERT_EQ(row[x], want) << "pixel " << x << "," << y;
        }
    }
}

// A valid design to start from. Tests change single fields afterwards, so a failure can be put
// down to the field they changed.
CurrentDesign current(std::uint16_t version, int width, int height, std::uint16_t bpp, std::uint8_t packing) {
    CurrentDesign d;
    d.version = version;
    d.width = width;
    d.height = height;
    d.bitsPerPixel = bpp;
    d.packing = packing;
    d.palette = designwriter::rampPalette();
    // Sized from width, height and depth as given here; a test that later changes those fields
    // must replace or clear the pixels if they are to match.
    d.pixels = designwriter::testPixels(width, height, bpp / 8, version);
    return d;
}

// Covers the layouts of the current generation: padded rows, one block of unpadded rows, one block
// of bitmap rows, and tiles. Odd widths such as 5 and 7 matter, since at 8 bits a width divisible
// by 4 would look the same with and without padding.
TEST(ReadDesign, CurrentGenerations) {
    struct Case {
        const char* name;
        CurrentDesign design;
    };
    // 37 × 21 in tiles of 16 gives columns of 16, 16 and 5 and rows of 16 and 5, so partial tiles
    // occur on both edges of level 0.
    CurrentDesign tiledFlagless = current(303, 37, 21, 8, 2);
    tiledFlagless.tileSize = 16;
    tiledFlagless.levels = 3;
    CurrentDesign wide = current(250, 33, 4, 8, 0);
    wide.reservedKind = 1;  // 24000 reserved bytes instead of 8000
    const std::vector<Case> cases{
        {"210 raw rows, 8 bit, padded width", current(210, 5, 3, 8, 0)},
        {"219 raw rows, 24 bit, padded width", current(219, 5, 3, 24, 0)},
        {"220 one block of unpadded rows, zlib", current(220, 7, 5, 8, 2)},
        {"221 one block, 24 bit raw", current(221, 6, 4, 24, 0)},
        {"222 bitmap-row block, zlib", current(222, 9, 6, 8, 2)},
        {"299 bitmap-row block, 24 bit", current(299, 10, 3, 24, 2)},
        {"250 with the long reserved area", wide},
        {"300 tiled, one tile", current(300, 20, 10, 8, 0)},
        {"303 tiled over levels, zlib", tiledFlagless},
        {"303 tiled, 24 bit", current(303, 70, 65, 24, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = designwriter::writeCurrentDesign(c.design);
        const ReadOutcome r = readBytes(file);
        ASSERT_EQ(r.rc, kOk);
        expectPicture(r.image, c.design);
        // A matching picture is not enough: the further levels of a tiled design do not show in
        // it, and skipping them would leave the cursor short of the end.
        EXPECT_EQ(r.consumed, file.size());
        EXPECT_EQ(r.header.dpi(), c.design.dpi);
    }
}

// 304 is the first version refused and 303 the last one read, so the two lines fix the limit from
// both sides.
TEST(ReadDesign, VersionLimitsOfTheCurrentGeneration) {
    EXPECT_EQ(readBytes(designwriter::writeCurrentDesign(current(304, 4, 4, 8, 0))).rc, kReadError);
    EXPECT_EQ(readBytes(designwriter::writeCurrentDesign(current(303, 4, 4, 8, 0))).rc, kOk);
    // The limit is 303 for every design type, not the type's own newest
    // version (270 for .wea, 280 for .knt).
    for (int type : {5, 7}) {
        // 290 lies above both 270 and 280, so a limit taken from the type would refuse it.
        CurrentDesign d = current(290, 4, 4, 8, 0);
        // The type is set in the design for the writer and passed to the reader as well; the two
        // must agree for the palette layout to match.
        d.type = type;
        EXPECT_EQ(readBytes(designwriter::writeCurrentDesign(d), type).rc, kOk) << type;
    }
}

TEST(ReadDesign, EntryTwoHundredFiftyFiveIsWhiteWhateverIsStored) {
    CurrentDesign d = current(222, 2, 1, 8, 0);
    // A colour far from white, so that showing the stored entry could not pass unnoticed.
    d.palette[255] = Rgb{1, 2, 3};
    // The neighbour 254 must keep its stored colour, which shows that the rule stops at 255.
    d.pixels = {255, 254};
    const ReadOutcome r = readBytes(designwriter::writeCurrentDesign(d));
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(r.image.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(r.image.pixel(1, 0), opaque(d.palette[254]));
    // The palette handed back must hold white too, not just the picture drawn with it.
    EXPECT_EQ(r.palette->entry(255).rgb(), (tagRGBQUAD{255, 255, 255, 0}));
}

TEST(ReadDesign, PaletteLayoutFollowsTheTypesThreshold) {
    // The writer lays out entries as the type's threshold says; reading a
    // version on either side of it with the right type gives the colours
    // back, reading it as another type does not.
    struct Case {
        int type;
        std::uint16_t version;
    };
    // Each pair stands directly on both sides of a threshold: 269 and 270 for type 5, 301 and 302
    // for type 1, 279 and 280 for type 7.
    for (const Case c : {Case{5, 269}, Case{5, 270}, Case{1, 301}, Case{1, 302}, Case{7, 279}, Case{7, 280}}) {
        SCOPED_TRACE(std::to_string(c.type) + " v" + std::to_string(c.version));
        CurrentDesign d = current(c.version, 8, 2, 8, 2);
        d.type = c.type;
        const ReadOutcome r = readBytes(designwriter::writeCurrentDesign(d), c.type);
        ASSERT_EQ(r.rc, kOk);
        expectPicture(r.image, d);
    }
    // 275 is past the threshold of type 5 but still below that of type 1, so reading it as type 1
    // expects the other entry layout.
    CurrentDesign d = current(275, 8, 2, 8, 0);
    d.type = 5;  // written in layout 2
    const ReadOutcome asTex = readBytes(designwriter::writeCurrentDesign(d), 1);
    // Entries read in the wrong layout may make the read fail or just give wrong colours. Both
    // count; what must not happen is a successful read with the right first colour.
    EXPECT_TRUE(asTex.rc != kOk || asTex.image.pixel(0, 0) != currentColour(d, d.pixels[0]));
}

TEST(ReadDesign, TilesOfEveryLevelHaveTheirOwnSizes) {
    // Width 250 in tiles of 100: columns of 100, 100, 50 at level 0 and 50,
    // 50, 25 at level 1. Every byte of both levels must be consumed, and the
    // flagged tile is filled with value 3 (a palette index at 8 bits).
    CurrentDesign d = current(301, 250, 120, 8, 2);
    // 250 × 120 in tiles of 100 makes three columns and two rows, hence six flags. Index 4 is row
    // 1 * 3 + column 1.
    d.tileSize = 100;
    d.levels = 2;
    d.tileFlags = {0, 0, 0, 0, 1, 0};  // row 1, column 1 has no stored data
    const Bytes file = designwriter::writeCurrentDesign(d);
    const ReadOutcome r = readBytes(file);
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(r.consumed, file.size());
    // The file is already written, so this changes just the expectation. The tile starts at 100,
    // 100 and is cut to 20 rows by the picture's height of 120.
    for (int y = 100; y < 120; ++y)
        for (int x = 100; x < 200; ++x) d.pixels[std::size_t(y) * 250 + std::size_t(x)] = 3;
    expectPicture(r.image, d);
}

TEST(ReadDesign, FlaggedTilesOfDeeperDesignsTakeColourValueThree) {
    // Value 3 as a Windows colour value: red 3, green 0, blue 0.
    CurrentDesign d = current(300, 20, 10, 24, 0);
    d.tileSize = 10;
    // Two tiles side by side, the second one flagged. The flag is 7 here and 1 in the test above;
    // both must mean that no data is stored.
    d.tileFlags = {0, 7};
    const ReadOutcome r = readBytes(designwriter::writeCurrentDesign(d));
    ASSERT_EQ(r.rc, kOk);
    for (int y = 0; y < 10; ++y)
        for (int x = 10; x < 20; ++x) {
            const std::size_t at = (std::size_t(y) * 20 + std::size_t(x)) * 3;
            // In blue, green, red order, value 3 puts its 3 into the last of the three bytes.
            d.pixels[at] = 0;
            d.pixels[at + 1] = 0;
            d.pixels[at + 2] = 3;
        }
    expectPicture(r.image, d);
}

// The counterpart of current() for older designs. The kind letter and the version together choose
// the layout, and flags ask for compression.
OldDesign old(char kind, std::uint16_t version, std::uint32_t flags, int width, int height) {
    OldDesign d;
    d.kind = kind;
    d.version = version;
    d.flags = flags;
    d.width = width;
    d.height = height;
    // Differs from the 160 that OlderGenerations expects for kinds other than T, so the test can
    // tell a value read from the file from a fixed one.
    d.dpi = 120;
    // All channels are multiples of 4, so storing them in 6 bits loses nothing. Record 65 gets red
    // 260, which wraps to 4, green 252 - 4 = 248 and blue 2 * 36 = 72.
    for (int i = 0; i < 256; ++i)
        d.palette[std::size_t(i)] =
            Rgb{std::uint8_t(i * 4), std::uint8_t(252 - (i % 64) * 4), std::uint8_t((i % 7) * 36)};
    d.pixels = designwriter::testPixels(width, height, 1, version + kind);
    return d;
}

// Colour of a stored pixel of an older design.
QRgb oldColour(const OldDesign& d, std::uint8_t stored) {
    // From version 200 on, kind T has a full palette, which is used without shift and without
    // widening.
    if (d.kind == 'T' && d.version >= 200) return opaque(d.palette[stored]);
    // Shifted kinds: stored value i shows colour record i (palette entry
    // i + 1); 255 wraps to entry 0, black. Records hold 6-bit channels.
    if (stored == 255) return qRgb(0, 0, 0);
    // Stored 225 to 254 show the greys 226 to 255, whatever the colour records hold.
    if (stored >= 225) return qRgb(stored + 1, stored + 1, stored + 1);
    // Spreads 6 bits over the full 8-bit range: 252 is 63 in 6 bits and gives 252 + 3 = 255, 64 is
    // 16 and gives 64 + 1 = 65, and 4 stays 4.
    auto widen = [](std::uint8_t v) { return (v >> 2) * 4 + (v >> 2) / 16; };
    const Rgb& c = d.palette[stored];
    return qRgb(widen(c.r), widen(c.g), widen(c.b));
}

void expectOldPicture(const ReadOutcome& r, const OldDesign& d, bool topRowFirst = true) {
    ASSERT_EQ(r.rc, kOk);
    ASSERT_EQ(r.image.width(), d.width);
    ASSERT_EQ(r.image.height(), d.height);
    for (int y = 0; y < d.height; ++y) {
        // With the bottom row stored first, shown row 0 of a five-row picture comes from stored
        // row 4.
        const int stored = topRowFirst ? y : d.height - 1 - y;
        for (int x = 0; x < d.width; ++x)
            ASSERT_EQ(r.image.pixel(x, y), oldColour(d, d.pixels[std::size_t(stored) * d.width + x]))
                << "pixel " << x << "," << y;
    }
}

// Runs the older layouts by kind letter, version and flags: raw padded rows, LZW with and without
// a length in front, and the two ways of storing colours.
TEST(ReadDesign, OlderGenerations) {
    struct Case {
        const char* name;
        OldDesign design;
        std::uint16_t dpi;
    };
    OldDesign shiftEnds = old('T', 150, 0, 4, 1);
    // One pixel for each edge of the shift: 0 shows record 0, 224 is the last value that uses a
    // record, 254 is the last grey (255, white), and 255 wraps to black.
    shiftEnds.pixels = {0, 254, 255, 224};
    OldDesign lzwSmallBlocks = old('C', 0, 0, 50, 30);
    // Seven bytes are 56 bits, no multiple of the 9-bit code width, so codes run across the
    // sub-block borders and the decoder must carry bits over.
    lzwSmallBlocks.subBlockSize = 7;
    const std::vector<Case> cases{
        {"T 150 raw, colour table and shift", old('T', 150, 0, 9, 4), 120},
        {"T 150 shift ends: 0 shows record 0, 255 black", shiftEnds, 120},
        {"T 150 compressed, length prefixed", old('T', 150, 3, 33, 17), 120},
        {"T 90 compressed, no length", old('T', 90, 1, 20, 9), 120},
        {"T 200 layout-0 palette, raw", old('T', 200, 0, 7, 5), 120},
        {"T 200 compressed", old('T', 200, 2, 40, 40), 120},
        {"T 250 header over bytes 4-15, compressed", old('T', 250, 1, 64, 48), 120},
        {"T with padded rows even when flags ask for LZW", old('T', 120, 0x11, 5, 3), 120},
        {"C: LZW without length, small sub-blocks", lzwSmallBlocks, 160},
        {"C: LZW over the whole code range", old('C', 0, 0, 300, 200), 160},
        {"other letter: raw", old('X', 0, 0, 6, 2), 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = designwriter::writeOldDesign(c.design);
        const ReadOutcome r = readBytes(file);
        expectOldPicture(r, c.design);
        EXPECT_EQ(r.consumed, file.size());
        EXPECT_EQ(r.header.dpi(), c.dpi);
        // The header must give the picture's width, not the padded row length; a width of 9 would
        // otherwise come back as 12.
        EXPECT_EQ(r.header.width(), c.design.width);
    }
}

TEST(ReadDesign, ShiftedKindsCountOneMoreColour) {
    OldDesign d = old('T', 150, 0, 3, 1);
    // The colour records start at palette entry 1, behind the black entry 0, which is why 12
    // stored colours are reported as 13.
    d.colorCount = 12;
    const ReadOutcome r = readBytes(designwriter::writeOldDesign(d));
    ASSERT_EQ(r.rc, kOk);
    EXPECT_EQ(r.palette->colorCount(), 13);
}

TEST(ReadDesign, BottomUpOrderForOlderDesigns) {
    // Five rows differ from one another, so a read in the wrong order shows up in the comparison.
    const OldDesign d = old('T', 150, 1, 6, 5);
    expectOldPicture(readBytes(designwriter::writeOldDesign(d), 1, false), d, false);
}

TEST(ReadDesign, PtBelow210IsReadAsAnOlderDesign) {
    // "PT" with version 209: the 'T' in byte 1 makes it kind T, version 209.
    OldDesign d = old('T', 209, 1, 12, 7);
    // Written as an ordinary T design first, so apart from byte 0 the contents are those of
    // version 209.
    Bytes file = designwriter::writeOldDesign(d);
    file[0] = 'P';
    const ReadOutcome r = readBytes(file);
    expectOldPicture(r, d);
}

TEST(ReadDesign, LengthPrefixedLzwMustFillThePictureExactly) {
    OldDesign shortData = old('T', 120, 1, 10, 10);
    // One pixel short of the 100 that 10 × 10 needs; longData below has one too many. The header
    // still says 10 × 10 in both.
    shortData.pixels.resize(99);
    OldDesign longData = old('T', 120, 1, 10, 10);
    longData.pixels.resize(101, 0);
    EXPECT_EQ(readBytes(designwriter::writeOldDesign(shortData)).rc, kDesignPixelError);
    EXPECT_EQ(readBytes(designwriter::writeOldDesign(longData)).rc, kDesignPixelError);
    // Without a length prefix extra output is dropped.
    OldDesign unprefixed = old('C', 0, 0, 10, 10);
    // Copied before the pixels grow, so it keeps the 100 that belong to the picture. The 50 zeros
    // added next are the extra output to be dropped.
    const OldDesign drawn = unprefixed;
    unprefixed.pixels.resize(150, 0);
    expectOldPicture(readBytes(designwriter::writeOldDesign(unprefixed)), drawn);
}

// Checks result codes alone; the texts belong to EveryFailureNamesItsReason. The current
// generation reports header and size faults as read errors and pixel data faults as pixel errors,
// while the older generations use the pixel error for both.
TEST(ReadDesign, DamagedFilesFailCleanly) {
    struct Case {
        const char* name;
        Bytes file;
        ResultCode rc;
    };
    OldDesign lzw = old('C', 0, 0, 40, 40);
    Bytes badCode = designwriter::writeOldDesign(lzw);
    // The first code after the leading clear, made to point past the table.
    const std::size_t dataAt = badCode.size() - designwriter::lzwEncode(lzw.pixels.data(), lzw.pixels.size()).size();
    // Byte 0 of the stream is the sub-block length and the 9-bit clear code fills byte 1 and bit 0
    // of byte 2. The mask spares that bit and sets the other seven: the high bit of the next code
    // and the low six bits of its low byte. The code becomes at least 256 + 63 = 319, while the
    // next free one is 258.
    badCode[dataAt + 2] |= 0xFE;
    Bytes cutLzw = designwriter::writeOldDesign(lzw);
    // Takes away the end code and some picture data with it, so the read cannot succeed by having
    // all pixels already.
    cutLzw.resize(cutLzw.size() - 40);
    OldDesign huge = old('T', 150, 0, 1, 1);
    huge.width = 30000;
    huge.height = 30000;
    // The writer takes the size from the fields, so clearing the pixels gives a small file with a
    // huge claim.
    huge.pixels.clear();
    CurrentDesign hugeCurrent = current(222, 1, 1, 8, 2);
    hugeCurrent.width = 100000;
    hugeCurrent.height = 100000;
    hugeCurrent.pixels.clear();
    CurrentDesign badDepth = current(222, 4, 4, 8, 0);
    badDepth.bitsPerPixel = 7;
    CurrentDesign packingOne = current(230, 4, 4, 8, 0);
    packingOne.packing = 1;
    CurrentDesign negative = current(222, 4, 4, 8, 0);
    negative.height = -4;
    CurrentDesign zeroTile = current(300, 4, 4, 8, 0);
    zeroTile.tileSize = 0;
    const std::vector<Case> cases{
        {"empty file", Bytes{}, kReadError},
        {"header cut short", Bytes(31, 'P'), kReadError},
        {"LZW code beyond the table", badCode, kDesignPixelError},
        {"LZW cut off before its end", cutLzw, kDesignPixelError},
        {"older design claiming 900M pixels from a few bytes", designwriter::writeOldDesign(huge), kDesignPixelError},
        {"current design beyond the picture limits", designwriter::writeCurrentDesign(hugeCurrent), kReadError},
        {"unsupported depth", designwriter::writeCurrentDesign(badDepth), kReadError},
        {"packing 1", designwriter::writeCurrentDesign(packingOne), kDesignPixelError},
        {"negative height", designwriter::writeCurrentDesign(negative), kReadError},
        {"tile size 0", designwriter::writeCurrentDesign(zeroTile), kDesignPixelError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readBytes(c.file).rc, c.rc);
    }
}

// 144,000,000 pixels pass the limit of 250,000,000, so the refusal has to come from comparing the
// claim with the bytes at hand.
TEST(ReadDesign, LargeClaimsAreRefusedBeforeAllocating) {
    // 12000 x 12000 is within the picture limits, but a few bytes cannot
    // hold it in any generation: nothing may be allocated for it.
    auto bigOld = [](char kind, std::uint16_t version, std::uint32_t flags) {
        OldDesign d = old(kind, version, flags, 1, 1);
        d.width = d.height = 12000;
        d.pixels.assign(64, 1);  // some data, far too little
        return designwriter::writeOldDesign(d);
    };
    auto bigCurrent = [](std::uint16_t version, std::uint8_t packing, std::int32_t tile) {
        CurrentDesign d = current(version, 1, 1, 8, packing);
        d.width = d.height = 12000;
        d.tileSize = tile;
        d.pixels.clear();
        // Without pixels the writer's output ends before the pixel data, and the lines below add
        // the start of that data by hand.
        Bytes file = designwriter::writeCurrentDesign(d);
        // Just the low byte of the tile size is taken from tile, so it must stay below 256. Tiles
        // of 1 would need 144,000,000 flags of one byte each, which alone exceeds the file.
        if (version >= 300)  // tile header and a few flags, no tiles
            for (std::uint8_t b :
                 {std::uint8_t(tile), std::uint8_t(0), std::uint8_t(0), std::uint8_t(0), std::uint8_t(1),
                  std::uint8_t(0), std::uint8_t(0), std::uint8_t(0), std::uint8_t(0), std::uint8_t(0)})
                file.push_back(b);
        else
            file.insert(file.end(), 64, 0);
        return file;
    };
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"older, raw", bigOld('T', 150, 0)},
        {"older, LZW with length", bigOld('T', 150, 1)},
        {"older, LZW without length", bigOld('C', 0, 0)},
        {"current, raw rows", bigCurrent(215, 0, 0)},
        {"current, zlib block", bigCurrent(230, 2, 0)},
        {"current, tiles of 1", bigCurrent(300, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome r = readBytes(c.file);
        // The size itself is acceptable, so even current designs end in the pixel error, not the
        // read error they give for a bad header.
        EXPECT_EQ(r.rc, kDesignPixelError);
        EXPECT_FALSE(r.allocated);
    }
}

TEST(ReadDesign, EveryTruncationFails) {
    // Each generation cut at every length in its pixel data, and at a few
    // places before it, must fail without reading past the end.
    CurrentDesign tiled = current(302, 30, 20, 8, 2);
    tiled.tileSize = 8;
    tiled.levels = 2;
    const std::vector<Bytes> files{
        designwriter::writeCurrentDesign(current(215, 6, 3, 8, 0)),
        designwriter::writeCurrentDesign(current(221, 6, 3, 24, 2)),
        designwriter::writeCurrentDesign(current(240, 6, 3, 8, 2)),
        designwriter::writeCurrentDesign(tiled),
        designwriter::writeOldDesign(old('T', 150, 1, 12, 9)),
        designwriter::writeOldDesign(old('T', 201, 0, 12, 9)),
        designwriter::writeOldDesign(old('C', 0, 0, 12, 9)),
    };
    // Only LZW without a length may lose its end code (the last bytes) and
    // still succeed, and then only with the whole picture.
    const std::size_t lastLzwWithoutLength = files.size() - 1;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const Bytes& file = files[f];
        // The uncut file must read well first, or the failures below would prove nothing. It also
        // supplies the picture to compare with.
        const ReadOutcome whole = readBytes(file);
        ASSERT_EQ(whole.rc, kOk) << "file " << f;
        auto expectCutFails = [&](std::size_t cut) {
            const Bytes part(file.begin(), file.begin() + std::ptrdiff_t(cut));
            const ReadOutcome r = readBytes(part);
            // 12 × 9 pixels take at most 108 codes, so the width stays at 9 bits. The end code
            // then touches two bytes and the terminator is one more, hence 3. Such a cut may still
            // fail, which the check below accepts.
            if (r.rc == kOk && f == lastLzwWithoutLength && cut + 3 >= file.size()) {
                EXPECT_EQ(r.image, whole.image) << "cut at " << cut;
                return;
            }
            EXPECT_NE(r.rc, kOk) << "file " << f << " cut at " << cut;
        };
        // Chosen places ahead of the pixel data, such as inside the header at 20; those past the
        // end of a file are skipped.
        for (std::size_t cut : {std::size_t(0), std::size_t(20), std::size_t(33), std::size_t(8003), std::size_t(9000)})
            if (cut < file.size()) expectCutFails(cut);
        const std::size_t tail = std::min<std::size_t>(file.size(), 400);
        // Runs up to file.size() - 1, the loss of a single byte.
        for (std::size_t cut = file.size() - tail; cut < file.size(); ++cut) expectCutFails(cut);
    }
}

// Meant for sizes within the file: resize() would fill a longer one with zeros. The file comes by
// value, so the caller's copy stays whole for further cuts.
Bytes cut(Bytes file, std::size_t size) {
    file.resize(size);
    return file;
}

TEST(ReadDesign, EveryFailureNamesItsReason) {
    // The first failure, what was being read and where; the result codes
    // stay those of the generations (read error for the current header,
    // palette and picture size, pixel error for pixel data and for anything
    // in the older generations).
    struct Case {
        const char* name;
        Bytes file;
        ResultCode rc;
        std::string message;
        // Default limits unless a case brings its own, as the MaxPixels 17 case does.
        Limits limits = {};
    };
    // Three rows of 8 make 24 bytes. Cutting 12 leaves row 0 and half of row 1, hence the row 1 in
    // the expected message.
    const Bytes raw = designwriter::writeCurrentDesign(current(215, 6, 3, 8, 0));  // rows of 8 bytes
    const Bytes block = designwriter::writeCurrentDesign(current(240, 6, 3, 8, 2));
    // 30 × 20 in tiles of 8 makes four columns and three rows, so the last tile is number 11.
    // Packing 0 keeps tile sizes fixed: cutting 645 of the final 652 bytes leaves 7 of the 12
    // flags.
    CurrentDesign tiled = current(302, 30, 20, 8, 0);
    tiled.tileSize = 8;
    const Bytes tiles = designwriter::writeCurrentDesign(tiled);
    const Bytes lzw = designwriter::writeOldDesign(old('T', 150, 1, 12, 9));
    const Bytes lzwWithoutLength = designwriter::writeOldDesign(old('C', 0, 0, 12, 9));
    const Bytes oldRaw = designwriter::writeOldDesign(old('T', 201, 0, 12, 9));

    OldDesign codes = old('C', 0, 0, 40, 40);
    Bytes badCode = designwriter::writeOldDesign(codes);
    const std::size_t dataAt =
        badCode.size() - designwriter::lzwEncode(codes.pixels.data(), codes.pixels.size()).size();
    badCode[dataAt + 2] |= 0xFE;
    OldDesign shortData = old('T', 120, 1, 10, 10);
    shortData.pixels.resize(99);
    // Claims 144,000,000 pixels with 17 bytes of LZW data. Those hold at most 15 codes of 9 bits,
    // and a code of a 4096-entry table stands for fewer than 4096 bytes, so the claim can be
    // refused before decoding.
    OldDesign lyingLength = old('T', 120, 1, 12000, 1);
    lyingLength.height = 12000;
    lyingLength.pixels.assign(64, 1);
    OldDesign hugeOld = old('T', 150, 0, 1, 1);
    hugeOld.width = hugeOld.height = 30000;
    hugeOld.pixels.clear();
    CurrentDesign huge = current(222, 1, 1, 8, 2);
    // Each side is below 131072, so the pixel count is what refuses it. The next design is the
    // opposite case: 200,000 pixels, but one side too long.
    huge.width = huge.height = 100000;
    huge.pixels.clear();
    CurrentDesign wide = current(222, 1, 1, 8, 2);
    wide.width = 200000;
    wide.pixels.clear();
    CurrentDesign newer = current(304, 4, 4, 8, 0);
    CurrentDesign badDepth = current(222, 4, 4, 8, 0);
    badDepth.bitsPerPixel = 7;
    CurrentDesign packingOne = current(230, 4, 4, 8, 0);
    packingOne.packing = 1;
    CurrentDesign negative = current(222, 4, 4, 8, 0);
    negative.height = -4;
    CurrentDesign empty = current(222, 4, 4, 8, 0);
    // checkPictureSize() accepts an empty size, so the design reader has to refuse this one with a
    // reason of its own.
    empty.width = 0;
    CurrentDesign zeroTile = current(300, 4, 4, 8, 0);
    zeroTile.tileSize = 0;
    Limits small;
    // One less than the 6 * 3 = 18 pixels of the raw design, which shows that the configured value
    // is used and named in the message.
    small.maxPixels = 17;

    // A truncation names the length of the shortened file, not the start of the item being read: a
    // cut at 600 inside the palette reports byte 600. Other faults name the position reached when
    // they were noticed, and refused picture sizes name no byte.
    const std::vector<Case> cases{
        {"empty file", Bytes{}, kReadError, "truncated at byte 0 while reading design header"},
        {"header cut short", cut(raw, 31), kReadError, "truncated at byte 31 while reading design header"},
        {"cut before the colour count", cut(raw, 33), kReadError, "truncated at byte 33 while reading colour count"},
        {"cut in the palette", cut(raw, 600), kReadError, "truncated at byte 600 while reading palette"},
        {"cut in the reserved area", cut(raw, 5000), kDesignPixelError,
         "truncated at byte 5000 while reading reserved area"},
        {"raw rows cut in row 1", cut(raw, raw.size() - 12), kDesignPixelError,
         "truncated at byte " + std::to_string(raw.size() - 12) + " while reading row 1"},
        {"zlib block cut", cut(block, block.size() - 3), kDesignPixelError,
         "truncated at byte " + std::to_string(block.size() - 3) + " while reading pixel block"},
        {"tiles cut in the last tile", cut(tiles, tiles.size() - 5), kDesignPixelError,
         "truncated at byte " + std::to_string(tiles.size() - 5) + " while reading level 0 tile 11"},
        // 12 flags, then 12 tiles of 8 rows of 8 bytes (the last row of
        // tiles 4 rows): 652 bytes from the flags to the end.
        {"tile flags cut", cut(tiles, tiles.size() - 645), kDesignPixelError,
         "truncated at byte " + std::to_string(tiles.size() - 645) + " while reading tile flags"},
        {"LZW with length cut", cut(lzw, lzw.size() - 10), kDesignPixelError,
         "truncated at byte " + std::to_string(lzw.size() - 10) + " while reading LZW data"},
        {"LZW without length cut", cut(lzwWithoutLength, lzwWithoutLength.size() - 20), kDesignPixelError,
         "truncated at byte " + std::to_string(lzwWithoutLength.size() - 20) + " while reading LZW data"},
        {"older raw rows cut in row 8", cut(oldRaw, oldRaw.size() - 1), kDesignPixelError,
         "truncated at byte " + std::to_string(oldRaw.size() - 1) + " while reading row 8"},
        {"older design cut in its colour table", cut(lzw, 9000), kDesignPixelError,
         "truncated at byte 9000 while reading colour table"},
        {"LZW code beyond the table", badCode, kDesignPixelError,
         // Its data starts at 9810; the damaged second code ends in its third byte.
         "damaged LZW data: code 319 beyond the next free code 258 at byte 9814 while reading LZW data"},
        {"LZW expanding to less than the picture", designwriter::writeOldDesign(shortData), kDesignPixelError,
         "LZW data expands to 99 bytes, the picture needs 100 at byte 9820 while reading LZW data"},
        {"LZW length far too small for the picture", designwriter::writeOldDesign(lyingLength), kDesignPixelError,
         "17 bytes of LZW data cannot make a picture of 12000 \u00d7 12000 at byte 9816 while reading LZW data"},
        {"older design beyond MaxPixels", designwriter::writeOldDesign(hugeOld), kDesignPixelError,
         "design picture 30000 \u00d7 30000 exceeds [Limits] MaxPixels 250000000"},
        {"current design beyond MaxPixels", designwriter::writeCurrentDesign(huge), kReadError,
         "design picture 100000 \u00d7 100000 exceeds [Limits] MaxPixels 250000000"},
        {"current design beyond the largest side", designwriter::writeCurrentDesign(wide), kReadError,
         "design picture 200000 \u00d7 1 exceeds the largest side 131072"},
        {"beyond configured limits", raw, kReadError, "design picture 6 \u00d7 3 exceeds [Limits] MaxPixels 17", small},
        {"version above 303", designwriter::writeCurrentDesign(newer), kReadError,
         "unsupported version 304 (newest 303) at byte 2 while reading design header"},
        {"unsupported depth", designwriter::writeCurrentDesign(badDepth), kReadError,
         "unsupported depth of 7 bits per pixel while reading design picture"},
        {"packing 1", designwriter::writeCurrentDesign(packingOne), kDesignPixelError,
         "unsupported packing 1 at byte 10340 while reading pixel block"},
        {"negative height", designwriter::writeCurrentDesign(negative), kReadError,
         "negative picture size 4 \u00d7 -4 while reading design picture"},
        {"no columns", designwriter::writeCurrentDesign(empty), kReadError,
         "picture size 0 \u00d7 4 has no pixels while reading design picture"},
        {"tile size 0", designwriter::writeCurrentDesign(zeroTile), kDesignPixelError,
         "tile size 0 is not positive at byte 10340 while reading tile header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limits must be those of the case, which readBytes() would replace with the defaults.
        const ReadOutcome r = readBytesWithin(c.file, c.limits);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(ReadDesign, ASuccessfulReadLeavesTheReportEmpty) {
    // One design of each generation, tiled with zlib and LZW without a length, so many scopes open
    // and close during the reads; none of them may leave text behind.
    for (const Bytes& file : {designwriter::writeCurrentDesign(current(303, 70, 65, 24, 2)),
                              designwriter::writeOldDesign(old('C', 0, 0, 50, 30))}) {
        const ReadOutcome r = readBytes(file);
        ASSERT_EQ(r.rc, kOk);
        EXPECT_EQ(r.message, "");
    }
}

}  // namespace
}  // namespace loom
