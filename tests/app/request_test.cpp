// One request from its words to the saved picture (or its rejection), with
// real templates made by the template writer.
#include "app/output_picture.h"
#include "app/process_request.h"
#include "app/sim_job.h"
#include "app/template_cache.h"
#include "core/parallel.h"
#include "core/result_codes.h"
#include "document/template_reader.h"
#include "pattern/load_pattern.h"

#include "tools/dzt/bench_scenes.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <sys/stat.h>

namespace loom {
namespace {

// Runs whole requests against a temporary folder tree and checks the status line, the files
// written and their bytes. The fixture builds the folders, a template, a broken template and a
// pattern before each of its tests; its run helpers split a request at spaces and pass the words
// to processRequest with the fixture's settings. Many expectations compare the bytes of two runs,
// so they rest on rendering and encoding being repeatable. Other tests call the atomic save, the
// word parsers, the file readers and the area averaging directly. A file that cannot be opened
// reads as empty bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Built once for the suite, because each SetUp writes these same bytes into its own
        // folder.
        roomBytes() = dzt::buildReferenceScene(0.05);
        // Small pictures; a couple of threads is plenty and keeps parallel
        // test runs from crowding the machine.
        setThreadCount(2);
    }
    // Hands 0, the value for all threads, back to tests outside this suite.
    static void TearDownTestSuite() { setThreadCount(0); }
    // The static array is made on first use and returned by reference, so SetUpTestSuite can
    // assign to it and later calls see that same array.
    static QByteArray& roomBytes() {
        static QByteArray bytes;
        return bytes;
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));
        writeFile(path("tpl/room.dzt"), roomBytes());
        // These are 14 bytes, which is why the rejection table expects "truncated at byte 14" for
        // this file.
        writeFile(path("tpl/broken.dzt"), "not a template");
        QImage pattern(16, 16, QImage::Format_RGB32);
        pattern.fill(QColor(200, 40, 40));
        ASSERT_TRUE(pattern.save(path("pat/a.jpg"), "JPG"));
        // The order matters, since entries are addressed by position through the k... indices.
        // Folders end in a separator because file names are appended to them unchanged. Mode 0
        // gets 64 by 48, mode 1 gets 32 by 24.
        settings = QStringList{path("pat/"), path("tpl/"), path("sim/"), "64", "48", path("zoom/"), "32", "24"};
    }

    QString path(const QString& rel) const { return dir.path() + "/" + rel; }
    // Joins the listings of both output folders, so an empty result shows that neither mode wrote
    // a file.
    QStringList outputs() const {
        return QDir(path("sim")).entryList(QDir::Files) + QDir(path("zoom")).entryList(QDir::Files);
    }
    // split keeps empty parts, so two spaces in a row give an empty word: "7  0 room.dzt" becomes
    // four words with an empty mode.
    RequestOutcome run(const QString& request) const { return processRequest(request.split(' '), settings); }
    RequestOutcome run(const QString& request, const RequestOptions& options) const {
        return processRequest(request.split(' '), settings, options);
    }
    RequestOutcome run(const QString& request, const OutputConfig& output) const {
        // config is mutable because this const helper stores the output keys in it. The other two
        // overloads do not hand it to the request by themselves.
        config.output = output;
        RequestOptions options;
        options.config = &config;
        return processRequest(request.split(' '), settings, options);
    }

    QTemporaryDir dir;
    SimSettings settings;
    mutable SettingsFile config;
};

// The sampling factors (h << 4 | v) of each component in a baseline JPEG's
// frame header; empty when there is none.
std::vector<int> samplingFactors(const QByteArray& jpeg) {
    // Starts behind the two-byte start-of-image marker and steps from segment to segment. The
    // bound keeps the four bytes of marker and length readable.
    for (int i = 2; i + 4 < jpeg.size();) {
        // A segment has to begin with 0xFF; any other byte means the walk is not at a marker, and
        // the result is empty.
        if (uchar(jpeg[i]) != 0xFF) return {};
        const int marker = uchar(jpeg[i + 1]);
        // The length is big-endian and counts its own two bytes but not the marker, hence the step
        // of 2 + length: a length of 16 at offset 2 leads to offset 20.
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        // 0xC0 marks the baseline frame header. The component count lies 9 bytes after the
        // marker's start, and each component takes three bytes with the sampling factors in the
        // second, so three components have them at 11, 14 and 17.
        if (marker == 0xC0) {
            std::vector<int> out;
            const int components = uchar(jpeg[i + 9]);
            for (int c = 0; c < components && i + 12 + 3 * c < jpeg.size(); ++c)
                out.push_back(uchar(jpeg[i + 11 + 3 * c]));
            return out;
        }
        i += 2 + length;
    }
    return {};
}

TEST_F(RequestTest, RejectsWithTheFirstFailedCheckAndWritesNothing) {
    struct Case {
        QString request;
        QString reason;  // the status line's reason; "…" ends a prefix
        // Edits this case's copy of the settings; an empty function leaves them as the fixture
        // made them.
        std::function<void(SimSettings&)> change;
    };
    const QString tpl = path("tpl/");
    // The reasons are compared as whole strings. The name ../tpl/room.dzt would resolve to a file
    // that exists, so its rejection comes from the name check and not from a failed lookup.
    // ROOM.DZT gets past the extension check in capitals and fails only when the file is looked
    // up.
    const std::vector<Case> cases = {
        {"7 0", "request has 2 words, needs at least 3 (output name, mode, template)", {}},
        {"7 0 room.dzt", "settings unavailable: sim.ini could not be read", [](SimSettings& s) { s.clear(); }},
        {"x 0 room.dzt", "output name \"x\" is not a number", {}},
        {"7  0 room.dzt", "mode \"\" is not a number", {}},
        {"7 2 room.dzt", "mode 2 is neither 0 nor 1", {}},
        {"7 -1 room.dzt", "mode -1 is neither 0 nor 1", {}},
        {"7 0 room.dzt", "template folder is not set (Directory/InPath in sim.ini)",
         [](SimSettings& s) { s[kTemplateFolder].clear(); }},
        {"7 1 room.dzt", "Zoom output folder is not set (Directory/OutPathForZoom in sim.ini)",
         [](SimSettings& s) { s[kZoomOutputFolder].clear(); }},
        {"7 0 room.dzt", "pattern folder is not set (Directory/Pattern in sim.ini)",
         [](SimSettings& s) { s[kPatternFolder].clear(); }},
        {"7 0 room.txt", "template name \"room.txt\" does not end in .dzt", {}},
        {"7 0 dzt", "template name \"dzt\" does not end in .dzt", {}},
        {"7 0 ROOM.DZT", "template not found: " + tpl + "ROOM.DZT", {}},
        {"7 0 ../tpl/room.dzt", "template name \"../tpl/room.dzt\" leads out of the template folder", {}},
        {"7 0 " + tpl + "room.dzt", "template name \"" + tpl + "room.dzt\" leads out of the template folder", {}},
        {"7 0 broken.dzt", "template load failed: truncated at byte 14 while reading header", {}},
        {"7 0 room.dzt a.jpg;0;0",
         "pattern item 1: \"a.jpg;0;0\" has 3 fields, needs 4 (file;option;layer;records)",
         {}},
        {"7 0 room.dzt a.jpg;150;x;0", "pattern item 1: layer index \"x\" is not a number", {}},
        {"7 0 room.dzt a.jpg;0;0;0 b.jpg;0;0;0", "pattern item 2: pattern not found: " + path("pat/b.jpg"), {}},
        {"7 0 room.dzt ..\\tpl\\room.dzt;0;0;0",
         "pattern item 1: pattern name \"..\\\\tpl\\\\room.dzt\" leads out of the pattern folder",
         {}},
        {"7 0 room.dzt a.jpg;0;9;0", "pattern item 1: layer 9 does not exist", {}},
        {"7 0 room.dzt a.jpg;0;0;0,x", "pattern item 1: mapping index \"x\" is not a number", {}},
        // The template folder glued to a name: "…/tpl" + "room.dzt".
        {"7 0 room.dzt", "template not found: " + path("tplroom.dzt"),
         [this](SimSettings& s) { s[kTemplateFolder] = path("tpl"); }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that a folder cleared in one does not stay cleared in the
        // next.
        SimSettings s = settings;
        if (c.change) c.change(s);
        const RequestOutcome out = processRequest(c.request.split(' '), s);
        EXPECT_FALSE(out.ok) << c.request.toStdString();
        EXPECT_EQ(statusLine(out), "REJECTED " + c.reason) << c.request.toStdString();
    }
    // Looked at once after all cases: even a request that fails at its second pattern item must
    // leave both output folders empty.
    EXPECT_TRUE(outputs().isEmpty()) << outputs().join(", ").toStdString();
}

TEST_F(RequestTest, WritesTheModesPictureAtItsSize) {
    struct Case {
        QString request;
        QString file;
        QSize size;
    };
    // The same template under a name in capitals, so that the ROOM.DZT request below finds its
    // file on a case-sensitive file system.
    writeFile(path("tpl/ROOM.DZT"), roomBytes());
    // The output name is used as written: 007 keeps its zeros and -3 its sign. The mode selects
    // both folder and size. An empty option, a record list such as 0,1 and a fifth field after the
    // records are accepted.
    const std::vector<Case> cases = {
        {"7 0 room.dzt", "sim/7.jpg", {64, 48}},
        {"007 1 room.dzt", "zoom/007.jpg", {32, 24}},
        {"-3 0 ROOM.DZT", "sim/-3.jpg", {64, 48}},
        {"8 0 room.dzt a.jpg;;0;0", "sim/8.jpg", {64, 48}},
        {"9 0 room.dzt a.jpg;1;0;0,1;extra a.jpg;0;1;0", "sim/9.jpg", {64, 48}},
    };
    for (const Case& c : cases) {
        const RequestOutcome out = run(c.request);
        ASSERT_EQ(statusLine(out), "OK " + path(c.file)) << c.request.toStdString();
        QImageReader reader(path(c.file));
        EXPECT_EQ(reader.format(), "jpeg");
        EXPECT_EQ(reader.size(), c.size) << c.request.toStdString();
    }
    // A pattern changes the picture.
    EXPECT_NE(readAll(path("sim/7.jpg")), readAll(path("sim/8.jpg")));
}

TEST_F(RequestTest, SizesThatAreZeroOrNotNumbersKeepTheRenderedSize) {
    // The template was built from the reference scene at this same factor, so the scene's size is
    // the size of an unscaled picture.
    const dzt::Scene scene = dzt::referenceScene(0.05);
    const QSize rendered(scene.width, scene.height);
    // One unusable side is enough to drop the scaling: 48 and 64 are good values, but their
    // partners are zero and not a number. The third pair has a negative width and a zero height.
    for (const auto& [w, h] : {std::pair{"0", "48"}, std::pair{"64", "abc"}, std::pair{"-5", "0"}}) {
        settings[kSimWidth] = w;
        settings[kSimHeight] = h;
        ASSERT_TRUE(run("5 0 room.dzt").ok);
        EXPECT_EQ(QImageReader(path("sim/5.jpg")).size(), rendered) << w << "x" << h;
    }
}

TEST_F(RequestTest, FolderWithoutSeparatorGluesTheNameToItsLastComponent) {
    // Without a trailing separator, "tpl" and "room.dzt" join to "tplroom.dzt" beside the folder,
    // so the template has to lie there. In the same way "sim/out-" and "4.jpg" give out-4.jpg
    // inside sim.
    writeFile(path("tplroom.dzt"), roomBytes());
    settings[kTemplateFolder] = path("tpl");
    settings[kSimOutputFolder] = path("sim/out-");
    EXPECT_EQ(statusLine(run("4 0 room.dzt")), "OK " + path("sim/out-4.jpg"));
}

TEST_F(RequestTest, AFailedRequestLeavesAnEarlierPictureOfThatNameAlone) {
    ASSERT_TRUE(run("6 0 room.dzt").ok);
    const QByteArray before = readAll(path("sim/6.jpg"));
    // readAll also returns empty bytes for a missing file, so without this check the final
    // comparison could pass with no picture at all.
    ASSERT_FALSE(before.isEmpty());
    // The first pattern is usable and the second is missing, so this request fails at its second
    // item; the next one fails while loading the template.
    EXPECT_FALSE(run("6 0 room.dzt a.jpg;0;0;0 missing.jpg;0;0;0").ok);
    EXPECT_FALSE(run("6 0 broken.dzt").ok);
    EXPECT_EQ(readAll(path("sim/6.jpg")), before);
    EXPECT_EQ(QDir(path("sim")).entryList(QDir::Files), QStringList{"6.jpg"}) << "no temporary files left";
}

TEST_F(RequestTest, AnUnwritableOutputIsReportedAndLeavesNoFile) {
    // This folder is never created, so the request gets as far as the save. The reason then
    // carries the system's error text and the full target path.
    settings[kSimOutputFolder] = path("nowhere/");
    EXPECT_EQ(statusLine(run("3 0 room.dzt")),
              "REJECTED output could not be written: No such file or directory (" + path("nowhere/3.jpg") + ")");
    EXPECT_FALSE(QFile::exists(path("nowhere/3.jpg")));
}

TEST_F(RequestTest, SameRequestSameBytes) {
    // Two separate runs under different output names: the name must not influence the bytes.
    ASSERT_TRUE(run("1 0 room.dzt a.jpg;0;0;0").ok);
    ASSERT_TRUE(run("2 0 room.dzt a.jpg;0;0;0").ok);
    EXPECT_EQ(readAll(path("sim/1.jpg")), readAll(path("sim/2.jpg")));
}

TEST_F(RequestTest, RenderQualityComesFromTheRequestElseTheSettings) {
    // A fine checker, so that the two samplings give different pictures.
    QImage checker(32, 32, QImage::Format_RGB32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) checker.setPixel(x, y, (x + y) % 2 ? 0xff202020u : 0xffe0e0e0u);
    // PNG keeps the one-pixel checks exact, whereas JPEG compression would smear them.
    ASSERT_TRUE(checker.save(path("pat/c.png"), "PNG"));
    // options holds a pointer to the local config, which stays valid because processRequest
    // returns before config goes out of scope.
    auto runWith = [&](const QString& name, const QString& configured, const QString& requested) {
        SettingsFile config;
        config.render.quality = configured;
        RequestOptions options;
        options.config = &config;
        options.quality = requested;
        return processRequest(QStringList{name, "0", "room.dzt", "c.png;0;0;0"}, settings, options);
    };
    // 10 and 11 are the references for the two qualities. 12 and 13 show that the request's word
    // beats the settings in both directions, and 14 that capitals and surrounding spaces are
    // accepted in it.
    const struct {
        const char* name;
        const char* configured;
        const char* requested;
    } cases[] = {
        {"10", "exact", ""},     {"11", "fine", ""},        {"12", "exact", "fine"},
        {"13", "fine", "exact"}, {"14", "exact", " Fine "},
    };
    for (const auto& c : cases)
        ASSERT_EQ(statusLine(runWith(c.name, c.configured, c.requested)),
                  "OK " + path(QStringLiteral("sim/%1.jpg").arg(c.name)));
    const QByteArray exact = readAll(path("sim/10.jpg")), fine = readAll(path("sim/11.jpg"));
    // If the two pictures were equal, the comparisons below would pass whichever quality had been
    // used.
    EXPECT_NE(exact, fine);
    EXPECT_EQ(readAll(path("sim/12.jpg")), fine);
    EXPECT_EQ(readAll(path("sim/13.jpg")), exact);
    EXPECT_EQ(readAll(path("sim/14.jpg")), fine);
    // Without a configuration the render is exact, as it always was.
    ASSERT_TRUE(processRequest(QStringList{"15", "0", "room.dzt", "c.png;0;0;0"}, settings).ok);
    EXPECT_EQ(readAll(path("sim/15.jpg")), exact);

    // The reason names sim.ini only when the bad word came from the settings. In 17 the settings
    // are valid and the requested word is refused, without falling back to them.
    EXPECT_EQ(statusLine(runWith("16", "best", "")),
              "REJECTED render quality \"best\" is neither exact nor fine (Render/Quality in sim.ini)");
    EXPECT_EQ(statusLine(runWith("17", "fine", "ultra")),
              "REJECTED render quality \"ultra\" is neither exact nor fine");
    EXPECT_FALSE(QFile::exists(path("sim/16.jpg")));
    EXPECT_FALSE(QFile::exists(path("sim/17.jpg")));
}

TEST(RequestLog, TheLogLineCarriesTheNote) {
    RequestOutcome out;
    out.ok = true;
    out.outputPath = "/out/1.jpg";
    EXPECT_EQ(logLine(out), "OK /out/1.jpg");
    // The line feed at the end must come out as a question mark, so that the note cannot break the
    // log entry into two lines.
    out.logNote = "nothing drawn for layer 0 region 1: 4 cells with unusable corners\n";
    EXPECT_EQ(logLine(out), "OK /out/1.jpg (nothing drawn for layer 0 region 1: 4 cells with unusable corners?)");
    EXPECT_EQ(statusLine(out), "OK /out/1.jpg") << "the channel's answer stays as it was";
}

// The whole request at 1, 2, 7 and all threads, read from the file or served
// by a template cache (first request and later ones): the same bytes.
TEST_F(RequestTest, SameBytesAtEveryThreadCountWithOrWithoutTheCache) {
    const QString request = "%1 0 room.dzt a.jpg;1;0;0,1 a.jpg;0;1;0 a.jpg;1;2;0,1";
    // The reference picture is made with the suite's two threads and no cache.
    ASSERT_TRUE(run(request.arg(0)).ok);
    const QByteArray expected = readAll(path("sim/0.jpg"));
    ASSERT_FALSE(expected.isEmpty());
    TemplateCache cache(64u << 20);
    int n = 1;
    for (int threads : {1, 2, 7, 0}) {
        ScopedThreadCount count(threads);
        // Each thread count runs once without a cache and twice with the shared one, which makes
        // 12 outputs named 1 to 12. The cache outlives the outer loop, so a template kept at one
        // thread count can be served at the next.
        for (TemplateCache* c : {static_cast<TemplateCache*>(nullptr), &cache, &cache}) {
            RequestOptions options;
            options.templateCache = c;
            const RequestOutcome out = processRequest(request.arg(n).split(' '), settings, options);
            ASSERT_TRUE(out.ok) << statusLine(out).toStdString();
            EXPECT_EQ(readAll(path(QStringLiteral("sim/%1.jpg").arg(n))), expected)
                << "threads " << threads << (c ? " cached" : "");
            ++n;
        }
    }
    // Without a single hit, the cached runs would have tested nothing but loading from the file.
    EXPECT_GT(cache.stats().hits, 0u);
}

TEST(AtomicSave, ReplacesWholeOrNotAtAll) {
    QTemporaryDir dir;
    const QString target = dir.filePath("out.jpg");
    writeFile(target, "earlier");
    // A null picture cannot be encoded, so the save reports failure and must not touch the earlier
    // content.
    EXPECT_FALSE(saveJpegAtomically(QImage(), target));
    EXPECT_EQ(readAll(target), "earlier");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(saveJpegAtomically(picture, target));
    // The earlier content was plain text, so a readable size of 8 by 8 shows that the file was
    // replaced.
    EXPECT_EQ(QImageReader(target).size(), QSize(8, 8));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.jpg"});
}

TEST(RequestWords, DecimalIntegersAndPlainNames) {
    // An empty optional marks a word that must be refused: out of int range, with white space
    // around it, in exponent or hex form, or not in ASCII. The lowest int is written as
    // -2147483647 - 1 because 2147483648 does not fit in an int, so its negated literal would have
    // a wider type.
    const struct {
        const char* word;
        std::optional<int> value;
    } numbers[] = {{"7", 7},
                   {"007", 7},
                   {"-3", -3},
                   {"+3", 3},
                   {"2147483647", 2147483647},
                   {"-2147483648", -2147483647 - 1},
                   {"2147483648", {}},
                   {"99999999999999999999", {}},
                   {"", {}},
                   {"-", {}},
                   {" 7", {}},
                   {"7 ", {}},
                   {"7\n", {}},
                   {"1e3", {}},
                   {"0x1", {}},
                   {"\xd9\xa3", {}}};
    for (const auto& n : numbers) EXPECT_EQ(parseDecimal(QString::fromUtf8(n.word)), n.value) << n.word;

    // Only a whole component of exactly two dots makes a name leave the folder: "..room.dzt",
    // "a..b.dzt" and "..." are plain. Slash and backslash both separate components. "a\..\x" is
    // refused although it would end up inside again, as are names with a leading separator or a
    // drive letter. The empty name counts as plain.
    const struct {
        const char* name;
        bool plain;
    } names[] = {
        {"room.dzt", true}, {"sub/room.dzt", true}, {"..room.dzt", true},   {"a..b.dzt", true},   {"...", true},
        {"", true},         {"../room.dzt", false}, {"a/../../x", false},   {"..\\x.dzt", false}, {"a\\..\\x", false},
        {"..", false},      {"/etc/x.dzt", false},  {"\\\\host\\x", false}, {"C:\\x.dzt", false}, {"c:x.dzt", false}};
    for (const auto& n : names) EXPECT_EQ(isPlainName(n.name), n.plain) << n.name;
}

}  // namespace
}  // namespace loom

namespace loom {
namespace {

// The bytes the server has always written: the rendered picture copied,
// scaled by nearest pixel and saved by Qt's JPEG writer at its default.
TEST_F(RequestTest, DefaultOutputKeepsTodaysBytes) {
    // Drives the job directly, in the order load, pattern, render, to get reference bytes that do
    // not pass through the request's own scaling and saving.
    SimJob job(path("tpl/room.dzt"), QString(), Limits{});
    ASSERT_TRUE(job.loadTemplate());
    ASSERT_TRUE(job.applyPattern(0, "0", path("pat/a.jpg"), 0));
    ASSERT_TRUE(job.render());
    QByteArray before;
    QBuffer buffer(&before);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(job.document()
                    .outputImage.copy()
                    .scaled(64, 48, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                    .save(&buffer, "JPG"));

    ASSERT_TRUE(run("1 0 room.dzt a.jpg;0;0;0").ok);
    EXPECT_EQ(readAll(path("sim/1.jpg")), before) << "no settings";
    // A default OutputConfig takes the route through options.config, which the run before it
    // leaves unset; both must give the same bytes.
    ASSERT_TRUE(run("2 0 room.dzt a.jpg;0;0;0", OutputConfig{}).ok);
    EXPECT_EQ(readAll(path("sim/2.jpg")), before) << "default [Output] keys";
    OutputConfig q75;
    q75.simQuality = 75;
    ASSERT_TRUE(run("3 0 room.dzt a.jpg;0;0;0", q75).ok);
    EXPECT_EQ(readAll(path("sim/3.jpg")), before) << "75 is the library's default";
    // 0x22 against 0x11 means that the first component, brightness, is sampled twice as densely as
    // the two colour components in both directions.
    EXPECT_EQ(samplingFactors(before), (std::vector<int>{0x22, 0x11, 0x11})) << "4:2:0";
}

TEST_F(RequestTest, OutputKeysApplyPerKind) {
    // Both modes may use the name 1, since their files go to different folders.
    ASSERT_TRUE(run("1 0 room.dzt a.jpg;0;0;0").ok);
    ASSERT_TRUE(run("1 1 room.dzt a.jpg;0;0;0").ok);
    const QByteArray sim = readAll(path("sim/1.jpg")), zoom = readAll(path("zoom/1.jpg"));

    OutputConfig c;
    // One quality is raised and the other lowered, so mixing up the two kinds would fail both size
    // checks.
    c.simQuality = 98;
    c.zoomQuality = 5;
    ASSERT_TRUE(run("2 0 room.dzt a.jpg;0;0;0", c).ok);
    ASSERT_TRUE(run("2 1 room.dzt a.jpg;0;0;0", c).ok);
    EXPECT_GT(readAll(path("sim/2.jpg")).size(), sim.size()) << "higher Sim quality";
    EXPECT_LT(readAll(path("zoom/2.jpg")).size(), zoom.size()) << "lower Zoom quality";

    // Starting from defaults again drops the qualities set above, so that only the key under test
    // differs.
    c = OutputConfig{};
    c.chroma444 = true;
    ASSERT_TRUE(run("3 0 room.dzt a.jpg;0;0;0", c).ok);
    const QByteArray full = readAll(path("sim/3.jpg"));
    EXPECT_EQ(samplingFactors(full), (std::vector<int>{0x11, 0x11, 0x11})) << "4:4:4";
    EXPECT_EQ(QImage::fromData(full, "JPG").size(), QSize(64, 48));
    ASSERT_TRUE(run("4 0 room.dzt a.jpg;0;0;0", c).ok);
    EXPECT_EQ(readAll(path("sim/4.jpg")), full) << "same request, same bytes";

    c = OutputConfig{};
    c.smoothScaling = true;
    ASSERT_TRUE(run("5 0 room.dzt a.jpg;0;0;0", c).ok);
    const QByteArray smooth = readAll(path("sim/5.jpg"));
    EXPECT_NE(smooth, sim);
    EXPECT_EQ(QImage::fromData(smooth, "JPG").size(), QSize(64, 48));
    // The smooth picture above was made with the suite's two threads; this run uses one, and the
    // count is then set back.
    setThreadCount(1);
    ASSERT_TRUE(run("6 0 room.dzt a.jpg;0;0;0", c).ok);
    setThreadCount(2);
    EXPECT_EQ(readAll(path("sim/6.jpg")), smooth) << "one thread, same bytes";
}

TEST_F(RequestTest, ReturnedPictureIsEncodedAndNoFileIsWritten) {
    ASSERT_TRUE(run("1 0 room.dzt a.jpg;0;0;0").ok);
    const QByteArray file = readAll(path("sim/1.jpg"));
    // Removed once read, so that the check for empty output folders below speaks only for the run
    // that returns its picture.
    ASSERT_TRUE(QFile::remove(path("sim/1.jpg")));

    RequestOptions options;
    options.returnImage = true;
    RequestOutcome out = run("1 0 room.dzt a.jpg;0;0;0", options);
    ASSERT_TRUE(out.ok) << statusLine(out).toStdString();
    EXPECT_TRUE(out.outputPath.isEmpty());
    EXPECT_EQ(statusLine(out), "OK");
    EXPECT_EQ(out.image, file) << "the bytes the file would hold";
    EXPECT_TRUE(outputs().isEmpty());

    // This run uses mode 1, so the size of 32 by 24 shows that the zoom settings also apply to a
    // returned picture.
    options.imageFormat = "PNG";
    out = run("1 1 room.dzt a.jpg;0;0;0", options);
    ASSERT_TRUE(out.ok);
    const QImage png = QImage::fromData(out.image, "PNG");
    EXPECT_EQ(png.size(), QSize(32, 24));
    EXPECT_TRUE(outputs().isEmpty());

    options.imageFormat = "GIF";
    EXPECT_EQ(statusLine(run("1 0 room.dzt", options)), "REJECTED picture format \"GIF\" is neither JPG nor PNG");
}

// A vector section read only in part still renders (with the objects read
// before the damage), and the log says why the rest is missing.
TEST_F(RequestTest, AVectorSectionCutShortIsNamedInTheLog) {
    const QByteArray whole = dzt::buildVectorScene(0.1);
    writeFile(path("tpl/vector.dzt"), whole);
    const RequestOutcome intact = run("1 0 vector.dzt");
    ASSERT_TRUE(intact.ok) << statusLine(intact).toStdString();
    EXPECT_EQ(intact.logNote, QString());
    // The section ends the file: its last bytes go.
    writeFile(path("tpl/vector.dzt"), whole.left(whole.size() - 16));
    const RequestOutcome cut = run("2 0 vector.dzt");
    ASSERT_TRUE(cut.ok) << statusLine(cut).toStdString();
    EXPECT_TRUE(cut.logNote.startsWith("vector section cut short: ")) << cut.logNote.toStdString();
    EXPECT_FALSE(cut.logNote.contains('\n'));
    EXPECT_EQ(statusLine(cut), "OK " + path("sim/2.jpg")) << "the status line is unchanged";
}

TEST_F(RequestTest, StageTimesAreFilled) {
    const RequestOutcome out = run("1 0 room.dzt a.jpg;0;0;0");
    ASSERT_TRUE(out.ok);
    EXPECT_GT(out.times.load, 0);
    EXPECT_GT(out.times.patterns, 0);
    EXPECT_GT(out.times.render, 0);
    EXPECT_GT(out.times.save, 0);
    // Layer 9 does not exist, which is found out only after the template has loaded: the load time
    // is set, while the render time stays 0.
    const RequestOutcome failed = run("2 0 room.dzt a.jpg;0;9;0");
    EXPECT_GT(failed.times.load, 0) << "a late rejection keeps the stages it reached";
    EXPECT_EQ(failed.times.render, 0);
}

// A scaled copy that cannot be had falls back to the rendered size, and the
// status line says so.
TEST_F(RequestTest, TheUnscaledFallbackIsNamedInTheStatusLine) {
    // Only the width changes; the height of 48 comes from the fixture, hence 200000x48 in the
    // note. The request still counts as successful.
    settings[kSimWidth] = "200000";
    const RequestOutcome out = run("1 0 room.dzt");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.note, "unscaled: 200000x48 is beyond the picture limit");
    EXPECT_EQ(statusLine(out), "OK " + path("sim/1.jpg") + " (unscaled: 200000x48 is beyond the picture limit)");
    const dzt::Scene scene = dzt::referenceScene(0.05);
    EXPECT_EQ(QImageReader(path("sim/1.jpg")).size(), QSize(scene.width, scene.height));
}

// Each reader refuses what is not a regular file by itself, at once, even
// when called without the request's checks in front.
TEST_F(RequestTest, ReadersOpenOnlyRegularFilesAndNeverBlock) {
    // Nothing ever writes to these named pipes, so an ordinary blocking open for reading would
    // wait without end.
    for (const char* fifo : {"fifo.dzt", "fifo.png", "fifo.tex", "fifo.tga"})
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(fifo)).constData(), 0600), 0);
    // /dev/zero delivers bytes without end, so reading until the end of the file would not finish.
    // The links have ordinary names, and only their target shows that they are not regular files.
    for (const char* zero : {"zero.dzt", "zero.png", "zero.tex", "zero.tga"})
        ASSERT_TRUE(QFile::link("/dev/zero", path(zero)));
    const auto start = std::chrono::steady_clock::now();
    for (const char* name : {"fifo.png", "fifo.tex", "fifo.tga", "zero.png", "zero.tex", "zero.tga"}) {
        const std::optional<QImage> image = loadPattern(path(name), Limits{});
        // No value and a null picture both count as a refusal.
        EXPECT_TRUE(!image || image->isNull()) << name;
    }
    for (const char* name : {"fifo.dzt", "zero.dzt"}) {
        TN3D doc;
        EXPECT_EQ(loadTemplateFile(path(name), doc), kReadError) << name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a reader blocked";
}

// A plain reference: each output pixel the mean of the source area it
// covers, in doubles.
QImage referenceAreaAverage(const QImage& src, int w, int h) {
    QImage out(w, h, QImage::Format_ARGB32);
    // Source pixels per output pixel on each axis, below 1 when enlarging. From 37 to 12 columns
    // sx is about 3.083, so output column 0 covers source columns 0 to 2 in full and 0.083 of
    // column 3.
    const double sx = double(src.width()) / w, sy = double(src.height()) / h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum[4] = {0, 0, 0, 0}, area = 0;
            for (int j = 0; j < src.height(); ++j) {
                // The height shared by output row y and source row j; zero or less means that they
                // do not meet. ox below is the same for columns.
                const double oy = std::min((y + 1) * sy, j + 1.0) - std::max(y * sy, double(j));
                if (oy <= 0) continue;
                for (int i = 0; i < src.width(); ++i) {
                    const double ox = std::min((x + 1) * sx, i + 1.0) - std::max(x * sx, double(i));
                    if (ox <= 0) continue;
                    const QRgb p = src.pixel(i, j);
                    const double a = ox * oy;
                    sum[0] += a * qBlue(p);
                    sum[1] += a * qGreen(p);
                    sum[2] += a * qRed(p);
                    sum[3] += a * qAlpha(p);
                    // Dividing by the summed overlaps, not by sx * sy, makes the weights add up to
                    // one even when the bounds carry rounding errors.
                    area += a;
                }
            }
            // Adding 0.5 before floor rounds halves up. The sums are kept as blue, green, red,
            // alpha while qRgba takes red first, hence the reversed indices.
            out.setPixel(x, y,
                         qRgba(int(std::floor(sum[2] / area + 0.5)), int(std::floor(sum[1] / area + 0.5)),
                               int(std::floor(sum[0] / area + 0.5)), int(std::floor(sum[3] / area + 0.5))));
        }
    return out;
}

TEST(SmoothScaling, AreaAveragesLikeThePlainReference) {
    QImage src(37, 23, QImage::Format_ARGB32);
    // Alpha runs from 128 to 186 (128 + 36 + 22), so a method that weights colours by alpha would
    // stray from the reference, which averages the four channels separately.
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x)
            src.setPixel(x, y, qRgba((x * 37 + y * 11) % 256, (x * x + y) % 256, (y * 53) % 256, 128 + (x + y) % 128));
    // Covers the unchanged size, a single pixel, a shrink by one pixel, one axis left alone
    // (5x23), enlarging on both axes (80x50) and shrinking across while enlarging down (19x40).
    const QSize sizes[] = {{37, 23}, {12, 7}, {1, 1}, {36, 22}, {5, 23}, {80, 50}, {19, 40}};
    for (const QSize& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width()) + "x" + std::to_string(s.height()));
        const QImage got = areaAveraged(src, s.width(), s.height());
        const QImage want = referenceAreaAverage(src, s.width(), s.height());
        ASSERT_EQ(got.size(), s);
        // The largest difference of any channel over the whole picture, so each size gives one
        // result instead of one per pixel.
        int worst = 0;
        for (int y = 0; y < s.height(); ++y)
            for (int x = 0; x < s.width(); ++x) {
                const QRgb a = got.pixel(x, y), b = want.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        EXPECT_LE(worst, 1) << "only a rounding tie may differ";
    }
    EXPECT_EQ(areaAveraged(src, 37, 23), src) << "the same size is the picture itself";
}

// Nearest-pixel shrinking drops whole columns of a fine twill; area
// averaging keeps its mean brightness.
TEST(SmoothScaling, AFineCheckerKeepsItsMeanWhenShrunk) {
    QImage checker(1600, 12, QImage::Format_RGB32);
    for (int y = 0; y < checker.height(); ++y) {
        // RGB32 stores one QRgb per pixel, so a row can be written as an array of them.
        auto* row = reinterpret_cast<QRgb*>(checker.scanLine(y));
        for (int x = 0; x < checker.width(); ++x) row[x] = (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    // Green alone is enough, since the checker is pure black and white.
    auto mean = [](const QImage& img) {
        double sum = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) sum += qGreen(img.pixel(x, y));
        return sum / (img.width() * img.height());
    };
    // The ratio is 4/3 on both axes, so output pixels straddle source pixels and mix black with
    // white.
    const QImage smooth = scaledPicture(checker, 1200, 9, true);
    // Half the pixels are 0 and half 255, which gives 127.5; the tolerance leaves room for
    // rounding each pixel to a whole number.
    EXPECT_NEAR(mean(smooth), 127.5, 1.0);
    // The picture made with one thread is the reference for four threads, and 0 then returns to
    // all threads.
    setThreadCount(1);
    const QImage oneThread = scaledPicture(checker, 1200, 9, true);
    setThreadCount(4);
    EXPECT_EQ(scaledPicture(checker, 1200, 9, true), oneThread);
    setThreadCount(0);
}

}  // namespace
}  // namespace loom
