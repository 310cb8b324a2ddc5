/*
 * Checks how a pattern file becomes a picture. The suffix picks one of three routes, design,
 * library or toolkit, and loadPattern returns what that route's reader gives. Tests write small
 * files into a temporary folder, load them back, and compare format, resolution and a few pixels,
 * because the routes differ in exactly these. Failure also differs: the library route gives a null
 * image inside a filled optional, the other two give an empty optional, so callers have to test
 * for both.
 */
#include "design/design_writer.h"
#include "pattern/load_pattern.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace loom {
namespace {

// The default limits, passed as every caller passes its own.
const Limits kLimits;

// Dots per metre Qt gives a picture it creates itself; design and toolkit
// pictures carry this, library pictures the file's own.
int defaultDotsPerMeter() { return QImage(1, 1, QImage::Format_ARGB32).dotsPerMeterX(); }

// Returns void because ASSERT_TRUE requires it; a failure ends only this helper, not the calling
// test. The file is flushed and closed when f goes out of scope.
void writeBytes(const QString& path, const designwriter::Bytes& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// A small indexed picture stored at 300 dpi.
QImage indexedPicture() {
    // The index is (x + y) % 3, so in row 0 pixel 1 has colour 1 (200, 100, 50) and pixel 2 has
    // colour 2 (0, 255, 0), the values the tests look for.
    QImage img(6, 4, QImage::Format_Indexed8);
    img.setColorTable({qRgb(10, 20, 30), qRgb(200, 100, 50), qRgb(0, 255, 0)});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) img.scanLine(y)[x] = std::uint8_t((x + y) % 3);
    img.setDotsPerMeterX(11811);
    img.setDotsPerMeterY(11811);
    return img;
}

// Six one-byte palette indices, row by row: pixel (1, 0) is index 1 and pixel (2, 1) is index 255,
// the last palette entry.
designwriter::Bytes smallTex() {
    designwriter::CurrentDesign d;
    d.version = 230;
    d.width = 3;
    d.height = 2;
    d.dpi = 600;  // must not reach the picture
    d.palette = designwriter::rampPalette();
    d.pixels = {0, 1, 2, 3, 4, 255};
    return designwriter::writeCurrentDesign(d);
}

// The route goes by everything after the first dot of the file name, the type by the last suffix
// alone. So "a.b.png" has the PNG type 12 but takes the toolkit route, and "photo.tiff" has type 0
// yet goes to the library. Both slash and backslash end the folder part.
TEST(PatternDispatch, RouteFollowsTheCompleteSuffixIgnoringCase) {
    struct Case {
        const char* path;
        PatternRoute route;
        int type;
    };
    const Case cases[] = {
        {"Design.TEX", PatternRoute::Design, 1},      {"/p/weave.Wea", PatternRoute::Design, 5},
        {"knit.knt", PatternRoute::Design, 7},        {"a.tfc", PatternRoute::Design, 2},
        {"a.b.png", PatternRoute::Toolkit, 12},  // complete suffix "b.png"
        {"photo.tif", PatternRoute::Toolkit, 16},     {"photo.tiff", PatternRoute::Library, 0},
        {"photo.jpeg", PatternRoute::Library, 0},     {"PHOTO.JPG", PatternRoute::Library, 9},
        {"scan.TGA", PatternRoute::Toolkit, 15},      {"noext", PatternRoute::Toolkit, 0},
        {"/dir.v2/noext", PatternRoute::Toolkit, 0},  // a folder's dot is no suffix
        {"/dir.v2/p.png", PatternRoute::Library, 12}, {"C:\\pat.v2\\p.png", PatternRoute::Library, 12},
        {"old.tex.bak", PatternRoute::Toolkit, 0},    {"tmpl.DZT", PatternRoute::Toolkit, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(patternRoute(QString::fromLatin1(c.path)), c.route);
        EXPECT_EQ(designFileType(QString::fromLatin1(c.path)), c.type);
    }
    EXPECT_EQ(completeSuffix(QStringLiteral("/x/design.old.png")), QStringLiteral("old.png"));
}

// Types 0 and 99 get the same pair as type 1, the fallback for a type without its own entry. For
// types 5, 6 and 7 the threshold equals the newest version.
TEST(PatternDispatch, VersionTables) {
    struct Case {
        int type, newest, threshold;
    };
    for (const Case c :
         {Case{18, 250, 243}, Case{21, 250, 243}, Case{24, 250, 243}, Case{1, 303, 302}, Case{19, 303, 302},
          Case{5, 270, 270}, Case{6, 270, 270}, Case{7, 280, 280}, Case{0, 303, 302}, Case{99, 303, 302}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(newestFileVersion(c.type), c.newest);
        EXPECT_EQ(paletteLayoutThreshold(c.type), c.threshold);
    }
}

// GoogleTest builds a new fixture for each test, so each has its own folder, deleted with it, and
// file names may repeat between tests.
class LoadPattern : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(LoadPattern, LibraryRouteKeepsFormatAndResolution) {
    ASSERT_TRUE(indexedPicture().save(path("p.png"), "PNG"));
    const auto img = loadPattern(path("p.png"), kLimits);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->format(), QImage::Format_Indexed8);
    EXPECT_EQ(img->dotsPerMeterX(), 11811);
    EXPECT_EQ(img->pixel(1, 0), qRgb(200, 100, 50));
}

TEST_F(LoadPattern, TiffOnlyByItsLongNameGoesToTheLibrary) {
    const QImage src = indexedPicture().convertToFormat(QImage::Format_RGB32);
    ASSERT_TRUE(src.save(path("photo.tiff"), "TIFF"));
    // A byte-for-byte copy, so any difference between the two results comes from the name alone.
    ASSERT_TRUE(QFile::copy(path("photo.tiff"), path("photo.tif")));
    const auto lib = loadPattern(path("photo.tiff"), kLimits);
    // Both checks are needed, since a picture the library cannot read still arrives as a filled
    // optional.
    ASSERT_TRUE(lib && !lib->isNull());
    EXPECT_EQ(lib->dotsPerMeterX(), 11811);
    // The toolkit reads the same bytes by content and drops the resolution.
    const auto kit = loadPattern(path("photo.tif"), kLimits);
    ASSERT_TRUE(kit.has_value());
    EXPECT_EQ(kit->format(), QImage::Format_ARGB32);
    EXPECT_EQ(kit->dotsPerMeterX(), defaultDotsPerMeter());
    EXPECT_EQ(kit->pixel(1, 0), qRgb(200, 100, 50));
}

TEST_F(LoadPattern, DoubleSuffixTakesTheToolkitRoute) {
    ASSERT_TRUE(indexedPicture().save(path("a.b.png"), "PNG"));
    const auto img = loadPattern(path("a.b.png"), kLimits);
    ASSERT_TRUE(img.has_value());
    // The file is an ordinary indexed PNG; the 32-bit format and the default resolution show that
    // the library route did not read it.
    EXPECT_EQ(img->format(), QImage::Format_ARGB32);
    EXPECT_EQ(img->dotsPerMeterX(), defaultDotsPerMeter());
    EXPECT_EQ(img->pixel(2, 0), qRgb(0, 255, 0));
}

TEST_F(LoadPattern, DesignRouteGivesOpaqueArgbAtTheDefaultResolution) {
    writeBytes(path("Design.TEX"), smallTex());
    const auto img = loadPattern(path("Design.TEX"), kLimits);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->format(), QImage::Format_ARGB32);
    EXPECT_EQ(img->size(), QSize(3, 2));
    EXPECT_EQ(img->dotsPerMeterX(), defaultDotsPerMeter());
    const auto ramp = designwriter::rampPalette();
    // qRgb sets alpha to 255, so these comparisons check opacity along with the colour.
    EXPECT_EQ(img->pixel(1, 0), qRgb(ramp[1].r, ramp[1].g, ramp[1].b));
    EXPECT_EQ(img->pixel(2, 1), qRgb(255, 255, 255));
}

TEST_F(LoadPattern, OneBitDesignsStayMonochrome) {
    // 10 x 2 at 1 bit: the design's bits come through as a Mono picture,
    // most significant bit first, not widened to 32 bits.
    designwriter::CurrentDesign d;
    d.version = 222;
    d.width = 10;
    d.height = 2;
    d.bitsPerPixel = 1;
    d.pixels = {0xA5, 0xC0, 0x01, 0x40};
    writeBytes(path("mono.tfc"), designwriter::writeCurrentDesign(d));
    const auto img = loadPattern(path("mono.tfc"), kLimits);
    ASSERT_TRUE(img.has_value());
    // Has to hold before the scan lines are read as packed bits.
    ASSERT_EQ(img->format(), QImage::Format_Mono);
    EXPECT_EQ(img->size(), QSize(10, 2));
    EXPECT_EQ(img->constScanLine(0)[0], 0xA5);
    // Ten pixels fill one byte and the top two bits of the next; the mask drops the six padding
    // bits, whose value is not part of the picture.
    EXPECT_EQ(img->constScanLine(0)[1] & 0xC0, 0xC0);
    EXPECT_EQ(img->constScanLine(1)[0], 0x01);
    EXPECT_EQ(img->constScanLine(1)[1] & 0xC0, 0x40);
    EXPECT_EQ(img->dotsPerMeterX(), defaultDotsPerMeter());
}

TEST_F(LoadPattern, FailuresByRoute) {
    // A design whose reader fails gives no image; the library gives a null
    // one; a missing or unknown file on the toolkit route gives none.
    designwriter::Bytes cut = smallTex();
    // Taking bytes off the end leaves the header whole, so the failure comes from data running
    // out.
    cut.resize(cut.size() - 3);
    writeBytes(path("cut.tex"), cut);
    writeBytes(path("junk.png"), designwriter::Bytes(40, 0x5A));
    writeBytes(path("junk.xyz"), designwriter::Bytes(40, 0x5A));
    EXPECT_FALSE(loadPattern(path("cut.tex"), kLimits).has_value());
    EXPECT_FALSE(loadPattern(path("missing.tex"), kLimits).has_value());
    const auto junkPng = loadPattern(path("junk.png"), kLimits);
    ASSERT_TRUE(junkPng.has_value());
    EXPECT_TRUE(junkPng->isNull());
    EXPECT_FALSE(loadPattern(path("junk.xyz"), kLimits).has_value());
    // The complete suffix is "bmp.x", which neither the design nor the library route claims, so
    // this is the toolkit's answer to a missing file.
    EXPECT_FALSE(loadPattern(path("missing.bmp.x"), kLimits).has_value());
}

TEST_F(LoadPattern, PicturesBeyondTheLimitsAreRefusedOnEveryRoute) {
    Limits small;
    // The PNG has 24 pixels and is refused, the design has 6 and passes.
    small.maxPixels = 20;  // the 6 x 4 and 3 x 2 pictures below straddle it
    ASSERT_TRUE(indexedPicture().save(path("p.png"), "PNG"));
    ASSERT_TRUE(indexedPicture().save(path("p.b.png"), "PNG"));
    writeBytes(path("d.tex"), smallTex());
    const auto lib = loadPattern(path("p.png"), small);
    ASSERT_TRUE(lib.has_value());
    EXPECT_TRUE(lib->isNull());
    EXPECT_FALSE(loadPattern(path("p.b.png"), small).has_value());
    EXPECT_TRUE(loadPattern(path("d.tex"), small).has_value());
    // Now the design's 6 pixels are over the limit as well, which shows that the design route
    // applies it too.
    small.maxPixels = 5;
    EXPECT_FALSE(loadPattern(path("d.tex"), small).has_value());
}

}  // namespace
}  // namespace loom
