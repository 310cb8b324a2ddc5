// The reasons the palette readers give for a failure, and the crash fixture
// of their fuzz target with the outcome it must keep.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <string>
#include <vector>

#include "core/byte_writer.h"
#include "palette/palette.h"

using loom::ReadReport;
using Bytes = loom::ByteWriter;

namespace {

// A mode 2 entry without texts; the caller appends the extension list.
void mode2Entry(Bytes& b, unsigned red) {
    b.u32(0).u8(0).u16(0).u16(0).u8(0).u8(0).u16(0).u16(0).u16(0).append({0, 0, std::uint8_t(red), 0});
    b.f64(red).f64(0).f64(0).f64(999);
}

// Colour count, the mode 2 prefix, entry 0 plain and entry 1 with two
// extension records, the second of an element type without a size.
Bytes sectionWithUnsizedExtension() {
    Bytes b;
    b.u16(12).u32(0).u16(12).u16(13);        // bytes 0 to 9
    mode2Entry(b, 1);                        // 10 to 62
    mode2Entry(b, 2);                        // 63 to 115
    b.u8(50).u32(2);                         // list marker and count, 116 to 120
    b.u16(21).u16(1).u32(2).append({9, 9});  // 121 to 130
    b.u16(22).u16(7).u32(1);                 // 131: element type 7
    return b;
}

}  // namespace

TEST(PaletteReasons, SectionsNameTheEntryAndTheRecord) {
    struct Case {
        const char* name;
        Bytes bytes;
        int mode;
        std::string message;
    };
    Bytes oneByte;
    oneByte.u8(1);
    Bytes countOnly;
    countOnly.u16(3);
    const std::vector<Case> cases{
        {"nothing at all", Bytes{}, 0, "truncated at byte 0 while reading colour count"},
        {"colour count cut", oneByte, 2, "truncated at byte 1 while reading colour count"},
        {"extension of unknown size", sectionWithUnsizedExtension(), 2,
         "element type 7 of unknown size at byte 131 while reading palette entry 1 extension 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loom::Palette palette;
        auto in = c.bytes.cursor();
        ReadReport report;
        EXPECT_FALSE(loom::readPaletteSection(in, palette, c.mode, &report));
        EXPECT_EQ(report.message(), c.message);
    }
    // Entries take short reads as they come: a section of only its count is
    // read, and nothing is reported.
    loom::Palette palette;
    auto in = countOnly.cursor();
    ReadReport report;
    EXPECT_TRUE(loom::readPaletteSection(in, palette, 0, &report));
    EXPECT_FALSE(report.failed());
}

TEST(PaletteReasons, CompressedBlocks) {
    struct Case {
        const char* name;
        Bytes bytes;
        int packing;
        std::string message;
    };
    const std::vector<Case> cases{
        {"raw block cut", Bytes().zeros(10), 0, "truncated at byte 10 while reading pixel block"},
        {"zlib length cut", Bytes().append({1, 0}), 2, "truncated at byte 2 while reading pixel block"},
        {"zlib data cut", Bytes().u32(30).zeros(10), 2, "truncated at byte 14 while reading pixel block"},
        {"packing 1", Bytes().zeros(64), 1, "unsupported packing 1 at byte 0 while reading pixel block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(64, 0);
        auto in = c.bytes.cursor();
        ReadReport report;
        loom::ReadScope scope(report, "pixel block");
        EXPECT_FALSE(loom::readCompressedBlock(in, buffer.data(), buffer.size(), c.packing, &report));
        EXPECT_EQ(report.message(), c.message);
    }
}

// The crash fixture of the palette fuzz target, through the reader its
// selector byte picks, with the reason it must give (none: it reads).
TEST(PaletteReasons, CrashFixtures) {
    QFile f(qEnvironmentVariable("LOOMSIM_SOURCE_DIR") + "/fuzz/crashes/palette/zero-size-block-loop");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_EQ(bytes.size(), 19);
    ASSERT_EQ(std::uint8_t(bytes[0]) % 4, 3) << "the compressed-block reader, packing 0";
    loom::ByteCursor in(bytes.constData() + 1, std::size_t(bytes.size() - 1));
    std::uint16_t blockSize = 1;
    ASSERT_TRUE(in.u16(blockSize));
    EXPECT_EQ(blockSize, 0);
    // A block of no bytes reads without moving; the fuzz target stops there.
    std::vector<std::uint8_t> buffer(blockSize);
    ReadReport report;
    EXPECT_TRUE(loom::readCompressedBlock(in, buffer.data(), buffer.size(), 0, &report));
    EXPECT_EQ(in.offset(), 2u);
    EXPECT_EQ(report.message(), "");
}
