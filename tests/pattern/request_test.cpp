// A request naming patterns of every route, rendered end to end: each
// pattern must reach its region at the scale its own resolution gives.
#include "app/process_request.h"
#include "core/byte_writer.h"
#include "core/parallel.h"
#include "design/design_writer.h"

#include "tools/dzt/bench_scenes.h"
#include "tools/dzt/writer.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace loom {
namespace {

// A file that cannot be opened gives an empty array, and two of those compare equal, so the tests
// assert that the request succeeded before comparing its output.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed assertion leaves only this helper; the test that called it goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Opaque diagonal stripes with a few colours: any change of scale moves them.
QImage stripes() {
    // A band is 6 pixels wide and moves 2 pixels left with each row, so the colours repeat every
    // 24 pixels across. Pixel (6, 0) and pixel (0, 3) both give 6 / 6 = 1, the second colour.
    QImage img(48, 40, QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int band = ((x + 2 * y) / 6) % 4;
            static const QRgb colours[4] = {qRgb(200, 30, 30), qRgb(240, 230, 200), qRgb(20, 60, 160),
                                            qRgb(40, 150, 60)};
            row[x] = colours[band];
        }
    }
    return img;
}

// A 24-bit top-down TGA, which only the toolkit route reads.
QByteArray tga(const QImage& img) {
    // The header is 18 bytes and starts as zeros, so only the fields that differ are set: type 2
    // is uncompressed true colour, and 0x20 puts the origin at the top left, which is why the rows
    // below run from y = 0 down. Sizes are 16 bits wide. The header has no resolution, so Qt's
    // default is what the picture must end up with.
    QByteArray out(18, 0);
    out[2] = 2;
    loom::storeLE(out.data() + 12, std::uint16_t(img.width()));
    loom::storeLE(out.data() + 14, std::uint16_t(img.height()));
    out[16] = 24;
    out[17] = 0x20;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            out.append(char(qBlue(c))).append(char(qGreen(c))).append(char(qRed(c)));
        }
    return out;
}

// Writes three bytes per pixel in the order blue, green, red, with no padding between rows: 48 x
// 40 pixels make 5760 bytes before packing.
QByteArray tex(const QImage& img) {
    designwriter::CurrentDesign d;
    d.version = 222;
    d.width = img.width();
    d.height = img.height();
    d.bitsPerPixel = 24;
    d.packing = 2;
    d.dpi = 300;  // never reaches the picture
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            d.pixels.insert(d.pixels.end(), {std::uint8_t(qBlue(c)), std::uint8_t(qGreen(c)), std::uint8_t(qRed(c))});
        }
    const designwriter::Bytes b = designwriter::writeCurrentDesign(d);
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// Takes the picture by value, so the caller's keeps its own resolution and one source can be saved
// at several.
QImage withDotsPerMeter(QImage img, int dpm) {
    img.setDotsPerMeterX(dpm);
    img.setDotsPerMeterY(dpm);
    return img;
}

// Renders the same scene twice, first with five file formats, then with PNGs that carry the pixels
// and resolution each format must deliver. The two outputs must be identical. A third series
// changes one resolution at a time and must differ, because equal outputs would prove nothing if
// the resolution had no effect.
TEST(PatternRequest, EveryRouteRendersAtItsOwnResolution) {
    setThreadCount(2);
    QTemporaryDir dir;
    auto path = [&](const QString& rel) { return dir.path() + "/" + rel; };
    QDir root(dir.path());
    for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));

    // Five target regions, one per pattern, scaled by the pattern's
    // resolution (scale mode 1) rather than by a zoom.
    dzt::Scene scene = dzt::referenceScene(0.1);
    std::vector<std::pair<int, int>> targets;
    for (int l = 0; l < int(scene.layers.size()); ++l)
        for (int m = 0; m < int(scene.layers[std::size_t(l)].mappings.size()); ++m) {
            // A reference, so the new scale mode reaches the scene that is written to the template
            // below.
            dzt::MappingSpec& spec = scene.layers[std::size_t(l)].mappings[std::size_t(m)];
            if (spec.patternTarget > 0 && targets.size() < 5) {
                spec.scaleMode = 1;
                targets.emplace_back(l, m);
            }
        }
    // request() pairs pattern i with targets[i], so fewer than five would read past the end of the
    // vector.
    ASSERT_EQ(targets.size(), 5u);
    writeFile(path("tpl/room.dzt"), dzt::writeTemplate(scene));

    const QImage picture = stripes();
    const int defaultDpm = QImage(1, 1, QImage::Format_ARGB32).dotsPerMeterX();
    ASSERT_TRUE(withDotsPerMeter(picture, 11811).save(path("pat/a.png"), "PNG"));  // 300 dpi
    ASSERT_TRUE(
        withDotsPerMeter(picture, 2835).convertToFormat(QImage::Format_RGB32).save(path("pat/b.jpg"), "JPEG", 100));
    // 5906 dots per metre is 150 dpi, so the three library files have three different resolutions.
    ASSERT_TRUE(withDotsPerMeter(picture, 5906).convertToFormat(QImage::Format_RGB32).save(path("pat/c.bmp"), "BMP"));
    writeFile(path("pat/d.tga"), tga(picture));
    writeFile(path("pat/e.tex"), tex(picture));

    // The same pictures as PNGs stored at the resolution each route must
    // give: the file's own for the library formats, Qt's default for the
    // toolkit and design routes.
    const QImage jpeg(path("pat/b.jpg"));
    ASSERT_FALSE(jpeg.isNull());
    // The density may be rounded on its way through the file, hence the tolerance of 2.
    EXPECT_NEAR(jpeg.dotsPerMeterX(), 2835, 2);  // the file's 72 dpi, not Qt's default
    const QImage bmp(path("pat/c.bmp"));
    // Saved from the decoded JPEG, not from the source picture, so that the loss in JPEG coding is
    // the same on both sides of the comparison.
    ASSERT_TRUE(jpeg.save(path("pat/rb.png"), "PNG"));
    ASSERT_TRUE(bmp.save(path("pat/rc.png"), "PNG"));
    // Serves as the reference for both d.tga and e.tex, since neither route passes on a resolution
    // from the file.
    ASSERT_TRUE(withDotsPerMeter(picture, defaultDpm).save(path("pat/rd.png"), "PNG"));
    ASSERT_TRUE(withDotsPerMeter(picture, 11811).save(path("pat/wrong.png"), "PNG"));

    SimSettings settings{path("pat/"), path("tpl/"), path("sim/"), "0", "0", path("zoom/"), "0", "0"};
    // Builds the word list of a request: output name, "0", template, then one item per pattern
    // with file, 0, layer and mapping separated by semicolons. The order of the files decides
    // which region each one lands in.
    auto request = [&](const QString& out, const QStringList& files) {
        QStringList words{out, "0", "room.dzt"};
        for (int i = 0; i < files.size(); ++i)
            words << QStringLiteral("%1;0;%2;%3")
                         .arg(files[i])
                         .arg(targets[std::size_t(i)].first)
                         .arg(targets[std::size_t(i)].second);
        return processRequest(words, settings);
    };
    const RequestOutcome mixed = request("1", {"a.png", "b.jpg", "c.bmp", "d.tga", "e.tex"});
    ASSERT_TRUE(mixed.ok) << mixed.reason.toStdString();
    const RequestOutcome reference = request("2", {"a.png", "rb.png", "rc.png", "rd.png", "rd.png"});
    ASSERT_TRUE(reference.ok) << reference.reason.toStdString();
    // Compares the encoded files byte by byte, so rendering and JPEG encoding must give the same
    // result on each run, with two threads as well.
    EXPECT_EQ(readAll(path("sim/1.jpg")), readAll(path("sim/2.jpg")));

    // The resolution is visible: each pattern at another resolution than its
    // route gives looks different.
    const QStringList right{"a.png", "rb.png", "rc.png", "rd.png", "rd.png"};
    for (int i = 0; i < 5; ++i) {
        QStringList files = right;
        // The right resolution of pattern 0 is already the 300 dpi of wrong.png, so it takes the
        // default-resolution file instead. The other four take wrong.png.
        files[i] = i == 0 ? "rd.png" : "wrong.png";
        ASSERT_TRUE(request("3", files).ok);
        EXPECT_NE(readAll(path("sim/3.jpg")), readAll(path("sim/2.jpg"))) << "pattern " << i;
    }
    setThreadCount(0);
}

TEST(PatternRequest, ADamagedPatternNamesItsReasonOnTheStatusLine) {
    QTemporaryDir dir;
    auto path = [&](const QString& rel) { return dir.path() + "/" + rel; };
    QDir root(dir.path());
    for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));
    dzt::Scene scene = dzt::referenceScene(0.1);
    int layer = -1, mapping = -1;
    // The break leaves only the inner loop; the test on layer in the outer condition stops the
    // search, so the first target in layer order is kept.
    for (int l = 0; l < int(scene.layers.size()) && layer < 0; ++l)
        for (int m = 0; m < int(scene.layers[std::size_t(l)].mappings.size()); ++m)
            if (scene.layers[std::size_t(l)].mappings[std::size_t(m)].patternTarget > 0) {
                layer = l;
                mapping = m;
                break;
            }
    ASSERT_GE(layer, 0);
    writeFile(path("tpl/room.dzt"), dzt::writeTemplate(scene));
    const QImage picture = stripes();
    ASSERT_TRUE(picture.save(path("pat/a.png"), "PNG"));
    const QByteArray design = tex(picture);
    // Cutting the end leaves the header readable, so the reader runs out inside the packed pixels
    // and names the byte where the file stops, the original size less 100.
    writeFile(path("pat/cut.tex"), design.left(design.size() - 100));
    writeFile(path("pat/junk.xyz"), QByteArray(64, 'Z'));

    SimSettings settings{path("pat/"), path("tpl/"), path("sim/"), "0", "0", path("zoom/"), "0", "0"};
    const struct {
        QString pattern;
        QString reason;
    } cases[] = {
        {"cut.tex", QStringLiteral("pattern item 2: pattern could not be read: cut.tex: truncated at byte %1 while "
                                   "reading pixel block")
                        .arg(design.size() - 100)},
        {"junk.xyz", "pattern item 2: pattern could not be read: junk.xyz: not a picture format the toolkit reads"},
    };
    for (const auto& c : cases) {
        const QString item = QStringLiteral("%1;0;%2;%3").arg(c.pattern).arg(layer).arg(mapping);
        const QString good = QStringLiteral("a.png;0;%1;%2").arg(layer).arg(mapping);
        // The good pattern comes first, so "pattern item 2" shows that items are counted from 1
        // and that the number is the position of the damaged one. One readable item does not save
        // the request.
        const RequestOutcome out = processRequest({"1", "0", "room.dzt", good, item}, settings);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.reason, c.reason);
    }
}

}  // namespace
}  // namespace loom
