/*
 * Exercises patternResolution, which turns dots per metre into dpi, and applyPattern, which loads
 * a picture and installs it in the mapping records named by an index list. Each fixture test
 * starts from one layer of three records whose fields hold the opposite of what an installation
 * sets, and from an indexed picture saved as a PNG. The tests then call applyPattern and compare
 * records with that picture, or check that they kept their starting values. Failures are judged by
 * the exact reason text, and a record installed before the list goes wrong stays installed.
 */
#include "design/design_writer.h"
#include "document/data3d3.h"
#include "document/tlayer.h"
#include "document/tn3d.h"
#include "pattern/apply_pattern.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace loom {
namespace {

// The default limits, passed as every caller passes its own.
const Limits kLimits;

// The dpi is dots per metre times 0.0254, cut down to a whole number: 11811 gives 299.9994, so
// 299. Results from 1 to 500 are kept and others become 160: 19686 gives 500, 19725 gives 501 and
// falls back, 39 gives 0 and falls back, 40 gives 1. Zero and negative inputs fall back too, and
// so does an option other than 0, whatever its sign.
TEST(PatternResolution, FromDotsPerMetreOrDefault) {
    struct Case {
        int dotsPerMetre, option, dpi;
    };
    for (const Case c : {Case{11811, 0, 299}, Case{2835, 0, 72}, Case{23622, 0, 160}, Case{19686, 0, 500},
                         Case{19725, 0, 160}, Case{11811, 1, 160}, Case{2835, -3, 160}, Case{39, 0, 160},
                         Case{40, 0, 1}, Case{0, 0, 160}, Case{-11811, 0, 160}}) {
        SCOPED_TRACE(c.dotsPerMetre);
        EXPECT_EQ(patternResolution(c.dotsPerMetre, c.option), c.dpi);
    }
}

// One layer with records 0 and 1 as pattern targets and record 2 not.
class ApplyPattern : public ::testing::Test {
protected:
    void SetUp() override {
        makeLayer();
        picture = QImage(5, 3, QImage::Format_Indexed8);
        picture.setColorTable({qRgb(1, 2, 3), qRgb(90, 80, 70)});
        picture.fill(1);
        // One pixel, the last of the last row, differs from the rest, so a flipped or mirrored
        // copy would not compare equal.
        picture.scanLine(2)[4] = 0;
        // The two axes differ on purpose: across gives 299 dpi, down would give 72, so the 299
        // expected below proves that the horizontal value is the one used.
        picture.setDotsPerMeterX(11811);
        picture.setDotsPerMeterY(2835);
        png = dir.filePath("p.png");
        ASSERT_TRUE(picture.save(png, "PNG"));
    }

    // Replaces the layer, so references obtained from record() before the call are dangling
    // afterwards. The targets 1 and 5 show that a positive value other than 1 counts as well; the
    // dpi of 7 is a marker that no installation here produces.
    void makeLayer() {
        doc.layers.clear();
        auto layer = std::make_unique<TLayer>();
        for (int target : {1, 5, 0}) {
            auto r = std::make_unique<Data3D3>();
            r->patternTarget = target;
            r->dirty = false;
            r->fillColourMode = true;
            r->patternOn = false;
            r->patternDpi = 7;
            layer->mappings.push_back(std::move(r));
        }
        doc.layers.push_back(std::move(layer));
    }

    Data3D3& record(int i) { return *doc.layers[0]->mappings[std::size_t(i)]; }

    // The default dpi is what 11811 dots per metre gives with option 0. The assertion on the
    // pointer leaves only this helper, which is enough to keep the lines after it from
    // dereferencing null.
    void expectInstalled(int i, int dpi = 299) {
        SCOPED_TRACE(i);
        Data3D3& r = record(i);
        ASSERT_TRUE(r.pattern);
        EXPECT_EQ(r.pattern->format(), QImage::Format_Indexed8);
        EXPECT_EQ(r.pattern->colorTable(), picture.colorTable());
        EXPECT_EQ(*r.pattern, picture);
        EXPECT_TRUE(r.dirty);
        EXPECT_FALSE(r.fillColourMode);
        EXPECT_TRUE(r.patternOn);
        EXPECT_EQ(r.patternDpi, dpi);
    }
    // Compares with the values makeLayer sets, so a change to those must be repeated here.
    void expectUntouched(int i) {
        SCOPED_TRACE(i);
        Data3D3& r = record(i);
        EXPECT_FALSE(r.pattern);
        EXPECT_FALSE(r.dirty);
        EXPECT_TRUE(r.fillColourMode);
        EXPECT_FALSE(r.patternOn);
        EXPECT_EQ(r.patternDpi, 7);
    }

    TN3D doc;
    QTemporaryDir dir;
    QImage picture;
    QString png;
};

// Items are handled from left to right and the first bad one ends the call without undoing earlier
// ones: "0,,1" installs record 0, fails at the empty item and never reaches record 1. A record
// that is no target is passed over without failure, so "2" succeeds and installs nothing.
TEST_F(ApplyPattern, IndexListRules) {
    struct Case {
        const char* list;
        bool ok;
        std::vector<int> installed;
    };
    const Case cases[] = {
        {"", false, {}},          {"0,,1", false, {0}}, {"2,0", true, {0}}, {"0,1", true, {0, 1}},
        {"1,0,3", false, {0, 1}}, {"-1", false, {}},    {"x", false, {}},   {"2", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        makeLayer();  // fresh records for every list
        QString why;
        EXPECT_EQ(applyPattern(doc, 0, QString::fromLatin1(c.list), png, 0, kLimits, &why), c.ok) << why.toStdString();
        for (int i = 0; i < 3; ++i) {
            if (std::find(c.installed.begin(), c.installed.end(), i) != c.installed.end())
                expectInstalled(i);
            else
                expectUntouched(i);
        }
        EXPECT_EQ(why.isEmpty(), c.ok);
    }
}

TEST_F(ApplyPattern, EveryRecordOwnsItsCopyAndTheLastOneWins) {
    ASSERT_TRUE(applyPattern(doc, 0, "0,1", png, 0, kLimits));
    // constBits does not detach a shared QImage, so different addresses mean the pixels were
    // already separate before the write below.
    EXPECT_NE(record(0).pattern->constBits(), record(1).pattern->constBits());
    record(0).pattern->scanLine(0)[0] = 0;  // a shared picture would show this in record 1
    expectInstalled(1);
    // Repeating an index is allowed. Option 3 forces 160 dpi on record 0 and the new copy replaces
    // the pixel changed above, while record 1 keeps its 299.
    ASSERT_TRUE(applyPattern(doc, 0, "0,0", png, 3, kLimits));
    expectInstalled(0, 160);
    expectInstalled(1, 299);
}

TEST_F(ApplyPattern, LayerAndFileFailures) {
    QString why;
    EXPECT_FALSE(applyPattern(doc, 1, "0", png, 0, kLimits, &why));
    EXPECT_EQ(why, QStringLiteral("layer 1 does not exist"));
    EXPECT_FALSE(applyPattern(doc, -1, "0", png, 0, kLimits, &why));
    EXPECT_FALSE(applyPattern(doc, 0, "0", dir.filePath("nothing.png"), 0, kLimits, &why));
    EXPECT_EQ(why, QStringLiteral("pattern could not be read: nothing.png: No such file or directory"));
    EXPECT_FALSE(applyPattern(doc, 0, "0", dir.filePath("nothing.tex"), 0, kLimits, &why));
    EXPECT_EQ(why, QStringLiteral("pattern could not be read: nothing.tex: No such file or directory"));
    // The records are 0 to 2, so 3 is the first index past the end.
    EXPECT_FALSE(applyPattern(doc, 0, "3", png, 0, kLimits, &why));
    EXPECT_EQ(why, QStringLiteral("mapping 3 of layer 0 does not exist"));
    expectUntouched(0);
}

TEST_F(ApplyPattern, DesignPatternsTakeTheDefaultResolution) {
    designwriter::CurrentDesign d;
    d.version = 222;
    d.width = 4;
    d.height = 4;
    d.dpi = 300;
    d.pixels.assign(16, 9);
    const designwriter::Bytes bytes = designwriter::writeCurrentDesign(d);
    QFile f(dir.filePath("d.tex"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    // Closing flushes the buffered bytes to disk before applyPattern opens the file by name.
    f.close();
    ASSERT_TRUE(applyPattern(doc, 0, "1", f.fileName(), 0, kLimits));
    // Qt's default resolution depends on the platform, so the expected dpi is computed from a
    // fresh picture; the 300 stored in the design must not show up.
    const int expected = patternResolution(QImage(1, 1, QImage::Format_ARGB32).dotsPerMeterX(), 0);
    EXPECT_EQ(record(1).patternDpi, expected);
    EXPECT_EQ(record(1).pattern->format(), QImage::Format_ARGB32);
}

TEST_F(ApplyPattern, FailuresCarryTheReadersReason) {
    // A damaged pattern of each route; the text is what follows
    // "pattern item N: " on the status line.
    designwriter::CurrentDesign d;
    d.version = 215;
    d.width = 6;
    d.height = 3;
    d.pixels.assign(18, 9);
    const designwriter::Bytes tex = designwriter::writeCurrentDesign(d);  // rows of 8 bytes
    // 30000 x 30000 is 900 million pixels, over the default limit of 250 million. The pixels are
    // left out, and the reason must still be the size, not a truncation.
    designwriter::CurrentDesign big = d;
    big.width = big.height = 30000;
    big.pixels.clear();
    QFile pngFile(png);
    ASSERT_TRUE(pngFile.open(QIODevice::ReadOnly));
    const QByteArray pngBytes = pngFile.readAll();
    Limits small;
    // Both small pictures exceed this: 6 x 3 is 18 pixels and 5 x 3 is 15.
    small.maxPixels = 10;

    struct Case {
        const char* name;
        QByteArray bytes;
        QString why;
        Limits limits = {};
    };
    // A size beyond the end is clamped, so SIZE_MAX means the whole file.
    auto bytesOf = [](const designwriter::Bytes& b, std::size_t size) {
        return QByteArray(reinterpret_cast<const char*>(b.data()), int(std::min(size, b.size())));
    };
    // The three rows of cut.tex take 24 bytes; without the last 12, row 0 is whole and row 1 has 4
    // of its 8, hence "row 1", counted from 0. The 60 bytes of cut.png still hold the PNG
    // signature and header chunk, 33 bytes, so it is recognised and fails only in decoding.
    const std::vector<Case> cases{
        {"cut.tex", bytesOf(tex, tex.size() - 12),
         QStringLiteral("pattern could not be read: cut.tex: truncated at byte %1 while reading row 1")
             .arg(tex.size() - 12)},
        {"huge.tex", bytesOf(designwriter::writeCurrentDesign(big), SIZE_MAX),
         QStringLiteral("pattern could not be read: huge.tex: design picture 30000 \u00d7 30000 exceeds [Limits] "
                        "MaxPixels 250000000")},
        {"limited.tex", bytesOf(tex, SIZE_MAX),
         QStringLiteral(
             "pattern could not be read: limited.tex: design picture 6 \u00d7 3 exceeds [Limits] MaxPixels 10"),
         small},
        {"limited.png", pngBytes,
         QStringLiteral("pattern could not be read: limited.png: PNG picture 5 \u00d7 3 exceeds [Limits] MaxPixels 10"),
         small},
        {"junk.png", QByteArray(40, 'Z'),
         QStringLiteral("pattern could not be read: junk.png: not a picture format Qt reads")},
        {"cut.png", pngBytes.left(60),
         QStringLiteral("pattern could not be read: cut.png: Qt could not decode it: Unable to read image data while "
                        "reading PNG picture")},
        {"junk.xyz", QByteArray(40, 'Z'),
         QStringLiteral("pattern could not be read: junk.xyz: not a picture format the toolkit reads")},
        {"empty.tga", QByteArray(), QStringLiteral("pattern could not be read: empty.tga: empty file")},
    };
    // The records are not rebuilt between cases; this works because each failure must leave record
    // 0 as it was, which the last check confirms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(dir.filePath(c.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        QString why;
        EXPECT_FALSE(applyPattern(doc, 0, "0", f.fileName(), 0, c.limits, &why));
        EXPECT_EQ(why, c.why);
        expectUntouched(0);
    }
}

}  // namespace
}  // namespace loom
