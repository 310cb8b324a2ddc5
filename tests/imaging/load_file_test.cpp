/*
 * Checks how a bitmap is loaded from picture files: which contents decode, to which depth and
 * colours, and with which message the others are refused. The tests share a fixture that writes
 * one small reference picture in many formats into a temporary folder and compares a loaded bitmap
 * with it pixel by pixel. Damaged files are made by patching or cutting the bytes of good ones at
 * fixed offsets, so those tests depend on the exact layout the writers produce. Whether a load
 * worked is read from the bitmap's allocation, since the load call also returns true for refused
 * files.
 */
#include <gtest/gtest.h>

#include <Magick++.h>

#include <QBuffer>
#include <QFile>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "imaging/lt_bitmap.h"

#include <sys/stat.h>

#include <string>

using loom::LtBitmap;

// The default limits, passed as every caller passes its own.
const loom::Limits kLimits;

namespace {

// At 24 bits a row of 5 pixels takes 15 bytes, so formats that pad their rows are tested with real
// padding. The 15 pixels also fit easily in a 256-colour palette.
constexpr int kW = 5, kH = 3;

// Red rises with x and green with y, so all 15 colours differ and a mirrored or flipped picture is
// noticed. The channels stay within a byte: the largest red is 240, the largest green 200 and the
// smallest blue 95.
QRgb colourAt(int x, int y) { return qRgb(x * 60, y * 100, 255 - x * 40); }

// Holds the temporary folder and the picture writers. GoogleTest builds a new fixture for each
// test, so files of the same name in different tests do not meet.
class LoadFile : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because the tests use the Magick classes
    // directly and not just through the bitmap.
    static void SetUpTestSuite() { loom::ensureMagickInitialized(); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The reference picture written by GraphicsMagick in `format`; with
    // `palette` the writer is asked for a colour-mapped file.
    QString writeMagick(const std::string& format, bool palette) {
        Magick::Image img(Magick::Geometry(kW, kH), Magick::Color(0, 0, 0));
        // Makes sure this image owns its pixels alone before they are changed.
        img.modifyImage();
        img.type(Magick::TrueColorType);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const QRgb c = colourAt(x, y);
                // The factor 257 repeats the byte in both halves of a 16-bit value: 60 (0x3C)
                // becomes 0x3C3C and 255 becomes 65535.
                img.pixelColor(x, y,
                               Magick::Color(Magick::Quantum(qRed(c) * 257), Magick::Quantum(qGreen(c) * 257),
                                             Magick::Quantum(qBlue(c) * 257)));
            }
        // Done after the pixels are set, so that the palette is built from the picture's real
        // colours.
        if (palette) img.type(Magick::PaletteType);
        img.magick(format);
        const QString p = path(QString::fromStdString(format) + (palette ? "-pal" : "-rgb") + ".img");
        // The format prefix picks the writer, as the .img ending says nothing about the content.
        img.write(format + ":" + p.toStdString());
        return p;
    }

    // A fatal assertion leaves this helper and not the calling test, so checks after the call
    // still run. The colours are compared with their alpha, which means the image must also be
    // opaque.
    static void expectReference(LtBitmap& b, const char* what) {
        ASSERT_TRUE(b.isAllocated()) << what;
        EXPECT_EQ(b.width(), kW) << what;
        EXPECT_EQ(b.height(), kH) << what;
        const QImage img = b.toQImage();
        ASSERT_FALSE(img.isNull()) << what;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) ASSERT_EQ(img.pixel(x, y), colourAt(x, y)) << what << " at " << x << "," << y;
    }

    // GraphicsMagick reads PSD but does not write it: our own small writer,
    // big-endian fields, planes one after the other, raw or PackBits rows
    // (each row one literal run).
    QString writePsd(int mode = 3, int depth = 8, int channels = 3, bool packBits = false,
                     const QByteArray& colourData = QByteArray(), const QString& name = "psd.img") {
        // The fields give fixed offsets that other tests patch: version at 4, channels at 12,
        // height at 14, width at 18, depth at 22, mode at 24, colour data length at 26. Without
        // colour data the compression field is at 38 and the picture data starts at 40.
        QByteArray b("8BPS");
        // Writes the high byte first; the casts drop whatever lies above 16 bits.
        auto be16 = [&](int v) { b.append(char(v >> 8)).append(char(v)); };
        auto be32 = [&](int v) {
            be16(v >> 16);
            be16(v & 0xFFFF);
        };
        be16(1);
        b.append(6, '\0');
        be16(channels);
        be32(kH);
        be32(kW);
        be16(depth);
        be16(mode);
        be32(colourData.size());
        b.append(colourData);
        be32(0);  // image resources
        be32(0);  // layers and masks
        be16(packBits ? 1 : 0);
        std::vector<QByteArray> rows;
        for (int channel = 0; channel < channels; ++channel)
            for (int y = 0; y < kH; ++y) {
                QByteArray row;
                for (int x = 0; x < kW; ++x) {
                    const QRgb c = colourAt(x, y);
                    // In mode 2 the value is a palette index counting the pixels row by row, which
                    // the caller's colour table has to match. Channels from the third on repeat
                    // the blue value, so an extra channel holds data that could be noticed if it
                    // were used.
                    const int v = mode == 2 ? x + y * kW : channel == 0 ? qRed(c) : channel == 1 ? qGreen(c) : qBlue(c);
                    row.append(char(v));
                    if (depth == 16) row.append(char(0x5A));  // low byte, dropped
                }
                // A PackBits header n below 128 announces n + 1 literal bytes: a row of 5 bytes
                // gets the header 4 and takes 6 in all.
                rows.push_back(packBits ? QByteArray(1, char(row.size() - 1)) + row : row);
            }
        // The lengths of all rows of all channels come before the first row, and they include the
        // header byte.
        if (packBits)
            for (const QByteArray& r : rows) be16(r.size());
        for (const QByteArray& r : rows) b.append(r);
        QFile f(path(name));
        f.open(QIODevice::WriteOnly);
        f.write(b);
        // The file is flushed and closed when f goes out of scope, so the caller can open it at
        // once.
        return f.fileName();
    }

    // Removes the folder and the files in it when the fixture is destroyed.
    QTemporaryDir dir_;
};

}  // namespace

TEST_F(LoadFile, EveryAllowedFormatDecodesUpright) {
    struct Case {
        const char* format;
        bool palette;
        // Zero where the depth is left open: then either 8 or 24 passes.
        int bits;
    };
    // The file is named without a hint: the format comes from the content.
    const Case cases[] = {
        {"BMP", false, 24}, {"BMP", true, 8},    {"PCX", false, 0}, {"PCX", true, 8},   {"TGA", false, 24},
        {"TGA", true, 8},   {"TIFF", false, 24}, {"TIFF", true, 8}, {"PSD", false, 24}, {"SUN", false, 0},
        {"SUN", true, 8},   {"PICT", false, 0},  {"PNG", false, 0},
    };
    for (const Case& c : cases) {
        const QString file = std::string(c.format) == "PSD" ? writePsd() : writeMagick(c.format, c.palette);
        LtBitmap b(kLimits);
        // The return value is true for refused files too, so the real check is the allocation
        // tested in expectReference.
        EXPECT_TRUE(b.loadFromFile(file));
        const std::string what = std::string(c.format) + (c.palette ? " palette" : " rgb");
        expectReference(b, what.c_str());
        if (c.bits)
            EXPECT_EQ(b.bitsPerPixel(), c.bits) << what;
        else
            EXPECT_TRUE(b.bitsPerPixel() == 8 || b.bitsPerPixel() == 24) << what;
    }
}

TEST_F(LoadFile, PhotoshopLayouts) {
    for (bool packBits : {false, true}) {
        LtBitmap b(kLimits);
        b.loadFromFile(writePsd(3, 8, 4, packBits));  // a fourth (alpha) channel is ignored
        expectReference(b, packBits ? "psd packbits" : "psd raw");
        EXPECT_EQ(b.bitsPerPixel(), 24);
        b.loadFromFile(writePsd(3, 16, 3, packBits));
        expectReference(b, "psd 16-bit");
    }
    // The table is stored by channel: 256 red values, then 256 green, then 256 blue. Pixel i uses
    // index i, so its colour goes to i, 256 + i and 512 + i.
    QByteArray map(768, '\0');
    for (int i = 0; i < kW * kH; ++i) {
        const QRgb c = colourAt(i % kW, i / kW);
        map[i] = char(qRed(c));
        map[256 + i] = char(qGreen(c));
        map[512 + i] = char(qBlue(c));
    }
    LtBitmap indexed(kLimits);
    indexed.loadFromFile(writePsd(2, 8, 1, true, map));
    expectReference(indexed, "psd indexed");
    // An indexed picture keeps its indexes and palette and is not widened to 24 bits.
    EXPECT_EQ(indexed.bitsPerPixel(), 8);

    // Damage: no colour table for an indexed picture, a Lab picture, rows
    // cut short, and a header claiming a huge picture in a tiny file.
    LtBitmap b(kLimits);
    b.loadFromFile(writePsd(2, 8, 1, false));
    EXPECT_FALSE(b.isAllocated());
    b.loadFromFile(writePsd(9, 8, 3, false));
    EXPECT_FALSE(b.isAllocated());
    QFile whole(writePsd(3, 8, 3, true));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QByteArray bytes = whole.readAll();
    whole.close();
    // The packed file has 112 bytes: 40 up to the compression field, 18 of row lengths and 54 of
    // rows. A cut at 30 ends it after the colour data length, at 72 inside the third row, and at
    // 111 one byte before the end.
    for (int cut : {30, int(bytes.size()) - 40, int(bytes.size()) - 1}) {
        QFile f(path("cut.psd"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.left(cut));
        f.close();
        b.loadFromFile(f.fileName());
        EXPECT_FALSE(b.isAllocated()) << cut;
    }
    // 5 times 65539 pixels stay far below the default MaxPixels of 250000000, so it is the missing
    // row data that must lead to the refusal here, not the limit.
    QByteArray huge = bytes;
    huge[14] = char(0x00);
    huge[15] = char(0x01);  // height 65536 + 3
    QFile f(path("huge.psd"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(huge);
    f.close();
    b.loadFromFile(f.fileName());
    EXPECT_FALSE(b.isAllocated());
}

TEST_F(LoadFile, QtWrittenFilesAndGreyPictures) {
    QImage rgb(kW, kH, QImage::Format_RGB32);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) rgb.setPixel(x, y, colourAt(x, y));
    // The same picture from a second writer, so that the loader is not tested against
    // GraphicsMagick's own files alone.
    for (const char* fmt : {"BMP", "TIFF"}) {
        const QString file = path(QString("qt.") + fmt);
        ASSERT_TRUE(rgb.save(file, fmt));
        LtBitmap b(kLimits);
        b.loadFromFile(file);
        expectReference(b, fmt);
    }
    QImage grey(4, 2, QImage::Format_Grayscale8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) grey.scanLine(y)[x] = std::uint8_t(x * 80 + y);
    const QString file = path("grey.tif");
    ASSERT_TRUE(grey.save(file, "TIFF"));
    LtBitmap b(kLimits);
    b.loadFromFile(file);
    ASSERT_TRUE(b.isAllocated());
    EXPECT_EQ(b.bitsPerPixel(), 8);
    // The last pixel was set to 3 * 80 + 1 = 241, and a grey value gives the same red, green and
    // blue.
    EXPECT_EQ(b.toQImage().pixel(3, 1), qRgb(241, 241, 241));
}

// The names mislead on purpose: PostScript under a .bmp name is refused as well, because the
// content decides.
TEST_F(LoadFile, InterpretedAndUnknownFormatsAreRefused) {
    const QByteArray postscript =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n"
        "newpath 0 0 moveto 10 10 lineto stroke showpage\n";
    const QByteArray svg =
        "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" "
        "height=\"4\"><rect width=\"4\" height=\"4\"/></svg>";
    const QByteArray pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"picture.eps", postscript},
        {"picture.ps", postscript},
        {"picture.bmp", postscript},
        {"picture.svg", svg},
        {"picture.pdf", pdf},
        {"empty.bmp", QByteArray()},
        {"text.tga", QByteArray("just some words, not a picture at all")},
        {"msl.txt", QByteArray("<?xml version=\"1.0\"?><image><read filename=\"x.png\"/></image>")},
    };
    for (const Case& c : cases) {
        QFile f(path(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        LtBitmap b(kLimits);
        // True although nothing was decoded; the caller has to look at the bitmap.
        EXPECT_TRUE(b.loadFromFile(f.fileName()));
        EXPECT_FALSE(b.isAllocated()) << c.name;
        EXPECT_TRUE(b.toQImage().isNull()) << c.name;
    }
    // The coders themselves are gone, so nothing can reach them indirectly.
    for (const char* coder : {"PS", "EPS", "PDF", "MSL", "SVG", "MVG", "TEXT", "URL"}) {
        // The structure must be initialised before the lookup and destroyed after it. A null
        // result means that no coder of this name is registered.
        MagickLib::ExceptionInfo ex;
        MagickLib::GetExceptionInfo(&ex);
        EXPECT_EQ(MagickLib::GetMagickInfo(coder, &ex), nullptr) << coder;
        MagickLib::DestroyExceptionInfo(&ex);
    }
    LtBitmap missing(kLimits);
    missing.loadFromFile(path("does-not-exist.bmp"));
    EXPECT_FALSE(missing.isAllocated());
    // The refusal already happens in the detection by content, which reports an unknown format as
    // an empty name.
    EXPECT_TRUE(loom::detectPictureFormat(reinterpret_cast<const std::uint8_t*>(postscript.constData()),
                                          std::size_t(postscript.size()))
                    .empty());
}

TEST_F(LoadFile, LibraryCannotSwitchCoder) {
    // A valid 1 x 1 TGA that also carries the DICOM signature at byte 128:
    // left to guess, the library would hand it to its DICOM coder.
    QByteArray tga(18, '\0');
    tga[2] = 2;      // true colour
    tga[12] = 1;     // width
    tga[14] = 1;     // height
    tga[16] = 24;    // bits per pixel
    tga[17] = 0x20;  // top row first
    // The pixel is stored as blue, green, red, so 1, 2, 3 must load as red 3, green 2, blue 1.
    tga.append("\x01\x02\x03", 3);
    // Header and pixel take 18 + 3 = 21 bytes, and 107 zero bytes bring the signature to offset
    // 128.
    tga.append(QByteArray(128 - tga.size(), '\0')).append("DICM").append(QByteArray(200, '\0'));
    QFile f(path("dicom-lookalike"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(tga);
    f.close();
    LtBitmap b(kLimits);
    b.loadFromFile(f.fileName());
    ASSERT_TRUE(b.isAllocated());
    EXPECT_EQ(b.width(), 1);
    EXPECT_EQ(b.toQImage().pixel(0, 0), qRgb(3, 2, 1));
}

TEST_F(LoadFile, TruncatedAndHostileFilesGiveNoBitmap) {
    QImage big(64, 64, QImage::Format_RGB32);
    big.fill(qRgb(1, 2, 3));
    const QString whole = path("whole.bmp");
    ASSERT_TRUE(big.save(whole, "BMP"));
    QFile in(whole);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Width is at offset 18 and height at 22, both little-endian: A0 86 01 00 is 0x000186A0, or
    // 100000.
    QByteArray huge = bytes;
    // Claim 100000 x 100000 pixels in the info header.
    for (int off : {18, 22}) {
        huge[off] = char(0xA0);
        huge[off + 1] = char(0x86);
        huge[off + 2] = char(0x01);
        huge[off + 3] = 0;
    }
    // The second case ends at byte 40, inside the 54 bytes that the BMP file and info headers take
    // at least.
    const Case cases[] = {
        {"cut.bmp", bytes.left(bytes.size() / 2)}, {"header.bmp", bytes.left(40)}, {"huge.bmp", huge}};
    for (const Case& c : cases) {
        QFile f(path(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        LtBitmap b(kLimits);
        b.loadFromFile(f.fileName());
        EXPECT_FALSE(b.isAllocated()) << c.name;
    }
    // A loaded bitmap is replaced by a failed load, not kept.
    LtBitmap b(kLimits);
    // Uses cut.bmp as written by the loop above, so this part has to come after it.
    b.loadFromFile(whole);
    ASSERT_TRUE(b.isAllocated());
    b.loadFromFile(path("cut.bmp"));
    EXPECT_FALSE(b.isAllocated());
    EXPECT_EQ(b.width(), 0);
}

TEST_F(LoadFile, EveryRefusalNamesItsReason) {
    // Pictures written by Qt and by our PSD writer, then damaged; the reason
    // is what the status line shows after "pattern could not be read: x: ".
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(qRgb(1, 2, 3));
    QByteArray bmp;
    {
        QBuffer buffer(&bmp);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(picture.save(&buffer, "BMP"));
    }
    QByteArray hugeBmp = bmp;
    for (int off : {18, 22}) {  // 100000 x 100000 in the info header
        hugeBmp[off] = char(0xA0);
        hugeBmp[off + 1] = char(0x86);
        hugeBmp[off + 2] = char(0x01);
        hugeBmp[off + 3] = 0;
    }
    // Gives empty bytes when the file cannot be opened, which would show up as a wrong message
    // later.
    auto bytesOf = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Both calls write to the same default file name, so the first file's bytes have to be read
    // before the second is written.
    const QByteArray psd = bytesOf(writePsd(3, 8, 3, false));
    const QByteArray packed = bytesOf(writePsd(3, 8, 3, true));
    QByteArray psdVersion2 = psd;
    // The version is a big-endian field at 4, so its low byte is at 5.
    psdVersion2[5] = 2;
    QByteArray psdLab = psd;
    psdLab[25] = 9;  // colour mode 9 (Lab)
    QByteArray psdZip = psd;
    // The raw file has 85 bytes, of which the last 45 are pixels. Byte 39 is therefore the low
    // half of the compression field, and the message names the field's start, 38.
    psdZip[psd.size() - 3 * kW * kH - 1] = 2;  // compression 2 (zip)
    QByteArray psdHuge = psd;
    psdHuge[14] = char(0x00);
    psdHuge[15] = char(0x01);  // height 65536 + 3
    // The row data starts at 112 - 54 = 58, after the row lengths. A header of 127 asks for 128
    // bytes, more than the row's recorded length of 6 allows.
    QByteArray badRun = packed;
    // The first row's run header claims 128 literal bytes from its 6.
    badRun[packed.size() - 3 * (kW + 1) * kH] = char(127);

    struct Case {
        const char* name;
        QByteArray bytes;
        std::string message;
        // Defaults to the normal limits, so that just the rows about MaxPixels need to name
        // others.
        loom::Limits limits = {};
    };
    loom::Limits small;
    // Low enough to refuse the undamaged 64 by 64 picture, which has 4096 pixels.
    small.maxPixels = 1000;
    const std::vector<Case> cases{
        {"empty.bmp", QByteArray(), "empty file"},
        {"words.tga", QByteArray("just some words, not a picture at all"), "not a picture format the toolkit reads"},
        {"cut.bmp", bmp.left(bmp.size() / 2), "damaged or truncated picture data while reading BMP picture"},
        {"huge.bmp", hugeBmp, "BMP picture 100000 \u00d7 100000 exceeds [Limits] MaxPixels 250000000"},
        {"small.bmp", bmp, "BMP picture 64 \u00d7 64 exceeds [Limits] MaxPixels 1000", small},
        {"cut.psd", psd.left(20), "truncated at byte 20 while reading PSD picture header"},
        {"v2.psd", psdVersion2, "unsupported version 2 at byte 4 while reading PSD picture header"},
        {"lab.psd", psdLab, "unsupported colour mode 9 at byte 24 while reading PSD picture"},
        {"zip.psd", psdZip,
         "unsupported compression 2 at byte " + std::to_string(psd.size() - 3 * kW * kH - 2) +
             " while reading PSD picture compression"},
        {"huge.psd", psdHuge, "PSD picture 5 \u00d7 65539 exceeds [Limits] MaxPixels 1000", small},
        {"rows.psd", psd.left(psd.size() - 1),
         "truncated at byte " + std::to_string(psd.size() - 1) + " while reading PSD picture channel data"},
        {"packed-rows.psd", packed.left(packed.size() - 1),
         "truncated at byte " + std::to_string(packed.size() - 1) + " while reading PSD picture channel data"},
        {"row-lengths.psd", packed.left(packed.size() - 3 * (kW + 1) * kH - 2),
         "truncated at byte " + std::to_string(packed.size() - 3 * (kW + 1) * kH - 2) +
             " while reading PSD picture row lengths"},
        {"bad-run.psd", badRun,
         "damaged PackBits data at byte " + std::to_string(packed.size() - 3 * (kW + 1) * kH) +
             " while reading PSD picture channel 0 row 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(path(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        LtBitmap b(c.limits);
        // A new report per case, so no message can be left over from the one before.
        loom::ReadReport report;
        b.loadFromFile(f.fileName(), &report);
        EXPECT_FALSE(b.isAllocated());
        // The whole text is compared, including the byte offset, so rewording a message or
        // changing where the reader stops means changing the table too.
        EXPECT_EQ(report.message(), c.message);
    }

    // Files that are no pictures at all.
    ASSERT_EQ(mkfifo(QFile::encodeName(path("fifo.bmp")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder.bmp"));
    const struct {
        const char* name;
        const char* message;
    } files[] = {
        {"missing.bmp", "No such file or directory"},
        {"fifo.bmp", "not a regular file (a FIFO)"},
        {"folder.bmp", "not a regular file (a folder)"},
    };
    for (const auto& c : files) {
        LtBitmap b(kLimits);
        loom::ReadReport report;
        b.loadFromFile(path(c.name), &report);
        EXPECT_FALSE(b.isAllocated()) << c.name;
        EXPECT_EQ(report.message(), c.message) << c.name;
    }

    // A picture that loads leaves the report empty.
    QFile f(path("whole.bmp"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bmp);
    f.close();
    LtBitmap b(kLimits);
    loom::ReadReport report;
    b.loadFromFile(f.fileName(), &report);
    EXPECT_TRUE(b.isAllocated());
    // Without this check a report that is filled on success as well would go unnoticed.
    EXPECT_FALSE(report.failed());
}
