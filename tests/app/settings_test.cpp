// Reading sim.ini: defaults, failures, company name, sizes and the limits
// that every request carries to its readers; the start-up rule for large pages.
#include "app/process_request.h"
#include "app/program_setup.h"
#include "app/sim_settings.h"

#include "core/limits.h"
#include "tools/dzt/scene.h"
#include "tools/dzt/writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace loom {
namespace {

// Google Test builds a new fixture for each test, so file names may repeat between tests: the
// temporary folder starts empty and is deleted with the fixture.
class SettingsFileTest : public ::testing::Test {
protected:
    // Opening write-only truncates, so a name used twice holds just the latest text. The local
    // QFile closes on return, which flushes the bytes to disk before the caller reads the path.
    QString write(const QString& name, const QByteArray& text) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(SettingsFileTest, MissingFileGivesTheEightDefaults) {
    const SettingsFile s = readSettingsFile(dir.filePath("sim.ini"));
    // The position in the list is the meaning: pattern folder, template folder, sim output folder,
    // sim width and height, zoom output folder, zoom width and height. Folders default to empty
    // text and sizes to "0".
    EXPECT_EQ(s.settings, (QStringList{"", "", "", "0", "0", "", "0", "0"}));
    EXPECT_EQ(windowTitle(s.companyName), "Sim");
    EXPECT_EQ(s.maxPixels, 0u);
}

TEST_F(SettingsFileTest, ReadsEveryEntryInOrderAndKeepsFoldersAsWritten) {
    const SettingsFile s =
        readSettingsFile(write("sim.ini",
                               "[Company]\nName=ACME\n"
                               "[Directory]\nPattern=/p/\nInPath=/srv/tpl\nOutPathForSim=/out/sim\n"
                               "OutPathForZoom=/z/\n"
                               "[Size]\nSimWidth=640\nSimHeight=480\nZoomWidth=wide\nZoomHeight=-5\n"));
    // The zoom folder comes sixth, after the sim sizes, although the file lists it with the other
    // folders. "wide" is no number and becomes "0", while -5 parses and is passed on unchanged.
    // "/srv/tpl" gets no slash added.
    EXPECT_EQ(s.settings, (QStringList{"/p/", "/srv/tpl", "/out/sim", "640", "480", "/z/", "0", "-5"}));
    EXPECT_EQ(s.companyName, "ACME");
    EXPECT_EQ(windowTitle(s.companyName), "Sim_ACME");
}

TEST_F(SettingsFileTest, UnreadableOrMalformedFileGivesAnEmptyList) {
    // Both files also hold a well-formed [Directory] section, yet nothing from it survives: one
    // bad line empties the whole list. A missing file differs, giving eight defaults, so callers
    // can tell the two apart by the list's size.
    const QString malformed[] = {
        write("bracket.ini", "[Company\nName=ACME\n[Directory]\nPattern=/p/\n"),
        write("noequals.ini", "just words\n[Directory]\nPattern=/p/\n"),
    };
    for (const QString& path : malformed) {
        const SettingsFile s = readSettingsFile(path);
        EXPECT_TRUE(s.settings.isEmpty()) << path.toStdString();
        EXPECT_TRUE(s.companyName.isEmpty()) << "title stays Sim";
    }
    // A folder where the file should be cannot be read.
    ASSERT_TRUE(QDir(dir.path()).mkdir("dir.ini"));
    EXPECT_TRUE(readSettingsFile(dir.filePath("dir.ini")).settings.isEmpty());
}

TEST_F(SettingsFileTest, RenderQualityIsReadTrimmedInLowerCase) {
    const struct {
        const char* text;
        const char* quality;
    } cases[] = {{"[Size]\nSimWidth=1\n", "exact"},
                 {"[Render]\nQuality=fine\n", "fine"},
                 {"[Render]\nQuality= Fine \n", "fine"},
                 {"[Render]\nQuality=\n", "exact"},
                 {"[Render]\nQuality=best\n", "best"}};  // refused with each request, naming the key
    // The cases share one file name, and Qt may keep a stale copy of a file rewritten within a
    // second at the same size. Neighbouring texts therefore need different lengths; here they are
    // 18, 22, 24, 18 and 22 bytes.
    for (const auto& c : cases)
        EXPECT_EQ(readSettingsFile(write("render.ini", c.text)).render.quality, c.quality) << c.text;
    EXPECT_EQ(readSettingsFile(dir.filePath("missing.ini")).render.quality, "exact");
}

TEST_F(SettingsFileTest, MaxPixelsSetsTheLimitsTheFileGives) {
    // Zero stands for "no limit given". Text and negative numbers end there too, so -4 must not
    // wrap round to a huge unsigned value.
    const struct {
        const char* text;
        std::uint64_t expected;
    } cases[] = {{"[Limits]\nMaxPixels=1000000\n", 1000000},
                 {"[Limits]\nMaxPixels=lots\n", 0},
                 {"[Limits]\nMaxPixels=0\n", 0},
                 {"[Limits]\nMaxPixels=-4\n", 0}};
    const Limits builtIn;
    for (const auto& c : cases) {
        const SettingsFile s = readSettingsFile(write("limits.ini", c.text));
        EXPECT_EQ(s.maxPixels, c.expected) << c.text;
        EXPECT_EQ(s.settings.size(), kSimSettingsCount) << "not one of the eight";
        const Limits limits = s.limits();
        // A zero from the file falls back to the built-in pixel limit instead of refusing every
        // picture; 1000000 replaces it. The two limits checked below have no part in this key and
        // must keep their built-in values.
        EXPECT_EQ(limits.maxPixels, c.expected ? c.expected : builtIn.maxPixels) << c.text;
        EXPECT_EQ(limits.maxDimension, builtIn.maxDimension) << c.text;
        EXPECT_EQ(limits.maxGroupDepth, builtIn.maxGroupDepth) << c.text;
    }
    EXPECT_EQ(readSettingsFile(dir.filePath("missing.ini")).limits().maxPixels, builtIn.maxPixels);
}

// The configured limit travels with the request to the template reader: a
// template within the built-in limits is refused, with the limit named, by a
// server whose sim.ini allows fewer pixels; other requests, with their own
// settings, are not affected.
TEST_F(SettingsFileTest, MaxPixelsReachesTheTemplateReaderOfARequest) {
    QDir root(dir.path());
    for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));
    dzt::Scene scene;
    // 40 × 30 is 1200 pixels, just over the 1000 that the tight file allows, and small enough for
    // the built-in limits.
    scene.width = 40;
    scene.height = 30;
    QFile tpl(dir.filePath("tpl/small.dzt"));
    ASSERT_TRUE(tpl.open(QIODevice::WriteOnly));
    tpl.write(dzt::writeTemplate(scene));
    // The file object stays in scope until the test ends, so without this close the template's
    // last bytes could still be buffered when the requests read it.
    tpl.close();
    // The folders are written with their closing slash because the settings reader keeps them as
    // they stand.
    const QString folders = "[Directory]\nPattern=" + dir.filePath("pat/") + "\nInPath=" + dir.filePath("tpl/") +
                            "\nOutPathForSim=" + dir.filePath("sim/") + "\nOutPathForZoom=" + dir.filePath("zoom/") +
                            "\n";
    const SettingsFile tight = readSettingsFile(write("tight.ini", (folders + "[Limits]\nMaxPixels=1000\n").toUtf8()));
    const SettingsFile roomy = readSettingsFile(write("roomy.ini", folders.toUtf8()));
    // Output name, mode and template, in that order; with mode 0 the picture goes to the sim
    // folder as 7.jpg.
    const QStringList words{"7", "0", "small.dzt"};

    RequestOptions options;
    // The options hold only a pointer, so the settings must outlive the request. The eight strings
    // passed separately do not include the pixel limit; it arrives through this pointer.
    options.config = &tight;
    EXPECT_EQ(statusLine(processRequest(words, tight.settings, options)),
              "REJECTED template load failed: document 40 \u00d7 30 exceeds [Limits] MaxPixels 1000");
    // Same words, same template and same options object: only the configuration changes, so a
    // limit left over from the first request would show up here as a second refusal.
    options.config = &roomy;
    EXPECT_EQ(statusLine(processRequest(words, roomy.settings, options)), "OK " + dir.filePath("sim/7.jpg"));
}

TEST_F(SettingsFileTest, OutputKeysChooseQualityChromaAndScaling) {
    // -1 means no usable quality was given. The range includes both ends, so 0 and 100 are kept
    // while 101, -1 and "high" give -1. Chroma is true for 444 alone, 422 counting as not set, and
    // the scaling word is matched without regard to case.
    const struct {
        const char* text;
        int sim, zoom;
        bool chroma444, smooth;
    } cases[] = {
        {"", -1, -1, false, false},
        {"[Output]\nSimQuality=90\nZoomQuality=0\nChroma=444\nScaling=smooth\n", 90, 0, true, true},
        {"[Output]\nSimQuality=100\nZoomQuality=101\nChroma=420\nScaling=fast\n", 100, -1, false, false},
        {"[Output]\nSimQuality=-1\nZoomQuality=high\nChroma=422\nScaling=Smooth\n", -1, -1, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered name per case keeps Qt's cached copy of an earlier file from answering for
        // this one.
        const SettingsFile s = readSettingsFile(write(QStringLiteral("output%1.ini").arg(n++), c.text));
        EXPECT_EQ(s.output.simQuality, c.sim) << c.text;
        EXPECT_EQ(s.output.zoomQuality, c.zoom) << c.text;
        EXPECT_EQ(s.output.chroma444, c.chroma444) << c.text;
        EXPECT_EQ(s.output.smoothScaling, c.smooth) << c.text;
    }
}

TEST_F(SettingsFileTest, HttpKeys) {
    const struct {
        const char* text;
        const char* listen;
        const char* key;
        int connections;
        int perAddress;
        bool allowLocalUsers;
        int readyMinFreeMB;
        int headerTimeoutSeconds = 10;
    } cases[] = {
        {"[Size]\nSimWidth=1\n", "", "", 256, 64, false, 64},
        {"[Http]\nListen= 127.0.0.1:8080 \nApiKey=k=v,x\nMaxConnections=8\n", "127.0.0.1:8080", "k=v,x", 8, 64, false,
         64},
        {"[Http]\nApiKey=\"a;b,c\"\n", "", "a;b,c", 256, 64, false, 64},
        {"[Http]\nListen=[::1]:9000\nMaxConnections=none\n", "[::1]:9000", "", 256, 64, false, 64},
        {"[Http]\nMaxConnections=0\n", "", "", 256, 64, false, 64},
        {"[Http]\nMaxConnectionsPerAddress=4\nAllowLocalUsers= True \nReadyMinFreeMB=0\nHeaderTimeoutSeconds=3\n", "",
         "", 256, 4, true, 0, 3},
        {"[Http]\nMaxConnectionsPerAddress=0\nAllowLocalUsers=yes\nReadyMinFreeMB=-1\nHeaderTimeoutSeconds=0\n", "", "",
         256, 64, false, 64},
        {"[Http]\nMaxConnectionsPerAddress=many\nAllowLocalUsers=1\nReadyMinFreeMB=lots\n", "", "", 256, 64, false, 64},
    };
    int n = 0;
    for (const auto& c : cases) {
        const SettingsFile s = readSettingsFile(write(QStringLiteral("http%1.ini").arg(n++), c.text));
        EXPECT_EQ(s.http.listen, QString::fromLatin1(c.listen)) << c.text;
        EXPECT_EQ(s.http.apiKey, QString::fromLatin1(c.key)) << c.text;
        EXPECT_EQ(s.http.maxConnections, c.connections) << c.text;
        EXPECT_EQ(s.http.maxConnectionsPerAddress, c.perAddress) << c.text;
        EXPECT_EQ(s.http.allowLocalUsers, c.allowLocalUsers) << c.text;
        EXPECT_EQ(s.http.readyMinFreeMB, c.readyMinFreeMB) << c.text;
        EXPECT_EQ(s.http.headerTimeoutSeconds, c.headerTimeoutSeconds) << c.text;
    }
}

TEST_F(SettingsFileTest, TemplateCacheMBIsReadAsAWholeNumber) {
    // Zero and -1 must stay distinct: zero turns the cache off, and a negative value leaves its
    // size to the program. Other negatives collapse to -1, and 1.5 is refused as a whole, not cut
    // to 1.
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {{"[Size]\nSimWidth=1\n", -1},
                 {"[Limits]\nTemplateCacheMB=0\n", 0},
                 {"[Limits]\nTemplateCacheMB=512\n", 512},
                 {"[Limits]\nTemplateCacheMB= 64 \n", 64},
                 {"[Limits]\nTemplateCacheMB=-1\n", -1},
                 {"[Limits]\nTemplateCacheMB=-30\n", -1},
                 {"[Limits]\nTemplateCacheMB=much\n", -1},
                 {"[Limits]\nTemplateCacheMB=1.5\n", -1}};
    int n = 0;
    for (const auto& c : cases)
        EXPECT_EQ(readSettingsFile(write(QStringLiteral("cache%1.ini").arg(n++), c.text)).templateCacheMB, c.expected)
            << c.text;
}

TEST(UserDataDir, EndsInTheVersionedFolderWithASeparator) {
    // The closing slash lets a file name be appended directly.
    EXPECT_TRUE(userDataDir().endsWith("/Harlowen/Looma3.5/")) << userDataDir().toStdString();
    EXPECT_TRUE(QDir::isAbsolutePath(userDataDir()));
}

}  // namespace
}  // namespace loom

namespace loom {
namespace {

TEST(LargePages, TheTunableIsAddedOnlyWhenAskedForAndOnceAndAnOperatorsChoiceKept) {
    struct Case {
        const char* tunables;
        const char* setting;
        std::optional<std::string> restartWith;
    } cases[] = {
        {nullptr, nullptr, std::nullopt},  // off unless asked for
        {"", nullptr, std::nullopt},
        {nullptr, "0", std::nullopt},
        {nullptr, "yes", std::nullopt},
        {nullptr, "1", "glibc.malloc.hugetlb=1"},
        {"", "1", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "1", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=1", "1", std::nullopt},  // the restarted program itself
        {"glibc.malloc.hugetlb=0", "1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(largePageTunables(c.tunables, c.setting), c.restartWith)
            << (c.tunables ? c.tunables : "(unset)") << " / " << (c.setting ? c.setting : "(unset)");
}

}  // namespace
}  // namespace loom
