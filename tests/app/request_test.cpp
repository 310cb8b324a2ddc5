// One request from its words to the saved picture (or its rejection), with
// real templates made by the template writer.
#include "app/process_request.h"
#include "app/sim_job.h"
#include "app/template_cache.h"
#include "core/parallel.h"

#include "tools/dzt/bench_scenes.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace loom {
namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

class RequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        roomBytes() = dzt::buildReferenceScene(0.05);
        // Small pictures; a couple of threads is plenty and keeps parallel
        // test runs from crowding the machine.
        setThreadCount(2);
    }
    static void TearDownTestSuite() { setThreadCount(0); }
    static QByteArray& roomBytes() {
        static QByteArray bytes;
        return bytes;
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(root.mkdir(sub));
        writeFile(path("tpl/room.dzt"), roomBytes());
        writeFile(path("tpl/broken.dzt"), "not a template");
        QImage pattern(16, 16, QImage::Format_RGB32);
        pattern.fill(QColor(200, 40, 40));
        ASSERT_TRUE(pattern.save(path("pat/a.jpg"), "JPG"));
        settings = QStringList{path("pat/"), path("tpl/"), path("sim/"), "64", "48", path("zoom/"), "32", "24"};
    }

    QString path(const QString& rel) const { return dir.path() + "/" + rel; }
    QStringList outputs() const {
        return QDir(path("sim")).entryList(QDir::Files) + QDir(path("zoom")).entryList(QDir::Files);
    }
    RequestOutcome run(const QString& request) const { return processRequest(request.split(' '), settings); }

    QTemporaryDir dir;
    SimSettings settings;
};

TEST_F(RequestTest, RejectsWithTheFirstFailedCheckAndWritesNothing) {
    struct Case {
        QString request;
        QString reason;  // the status line's reason; "…" ends a prefix
        std::function<void(SimSettings&)> change;
    };
    const QString tpl = path("tpl/");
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
        {"7 0 broken.dzt", "template load failed: read error", {}},
        {"7 0 room.dzt a.jpg;0;0", "pattern item 1: \"a.jpg;0;0\" has 3 fields, needs 4 (file;option;layer;records)", {}},
        {"7 0 room.dzt a.jpg;150;x;0", "pattern item 1: layer index \"x\" is not a number", {}},
        {"7 0 room.dzt a.jpg;0;0;0 b.jpg;0;0;0", "pattern item 2: pattern not found: " + path("pat/b.jpg"), {}},
        {"7 0 room.dzt ..\\tpl\\room.dzt;0;0;0", "pattern item 1: pattern name \"..\\\\tpl\\\\room.dzt\" leads out of the pattern folder", {}},
        {"7 0 room.dzt a.jpg;0;9;0", "pattern item 1: layer 9 does not exist", {}},
        {"7 0 room.dzt a.jpg;0;0;0,x", "pattern item 1: mapping index \"x\" is not a number", {}},
        // The template folder glued to a name: "…/tpl" + "room.dzt".
        {"7 0 room.dzt", "template not found: " + path("tplroom.dzt"),
         [this](SimSettings& s) { s[kTemplateFolder] = path("tpl"); }},
    };
    for (const Case& c : cases) {
        SimSettings s = settings;
        if (c.change) c.change(s);
        const RequestOutcome out = processRequest(c.request.split(' '), s);
        EXPECT_FALSE(out.ok) << c.request.toStdString();
        EXPECT_EQ(statusLine(out), "REJECTED " + c.reason) << c.request.toStdString();
    }
    EXPECT_TRUE(outputs().isEmpty()) << outputs().join(", ").toStdString();
}

TEST_F(RequestTest, WritesTheModesPictureAtItsSize) {
    struct Case {
        QString request;
        QString file;
        QSize size;
    };
    writeFile(path("tpl/ROOM.DZT"), roomBytes());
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
    const dzt::Scene scene = dzt::referenceScene(0.05);
    const QSize rendered(scene.width, scene.height);
    for (const auto& [w, h] : {std::pair{"0", "48"}, std::pair{"64", "abc"}, std::pair{"-5", "0"}}) {
        settings[kSimWidth] = w;
        settings[kSimHeight] = h;
        ASSERT_TRUE(run("5 0 room.dzt").ok);
        EXPECT_EQ(QImageReader(path("sim/5.jpg")).size(), rendered) << w << "x" << h;
    }
}

TEST_F(RequestTest, FolderWithoutSeparatorGluesTheNameToItsLastComponent) {
    writeFile(path("tplroom.dzt"), roomBytes());
    settings[kTemplateFolder] = path("tpl");
    settings[kSimOutputFolder] = path("sim/out-");
    EXPECT_EQ(statusLine(run("4 0 room.dzt")), "OK " + path("sim/out-4.jpg"));
}

TEST_F(RequestTest, AFailedRequestLeavesAnEarlierPictureOfThatNameAlone) {
    ASSERT_TRUE(run("6 0 room.dzt").ok);
    const QByteArray before = readAll(path("sim/6.jpg"));
    ASSERT_FALSE(before.isEmpty());
    EXPECT_FALSE(run("6 0 room.dzt a.jpg;0;0;0 missing.jpg;0;0;0").ok);
    EXPECT_FALSE(run("6 0 broken.dzt").ok);
    EXPECT_EQ(readAll(path("sim/6.jpg")), before);
    EXPECT_EQ(QDir(path("sim")).entryList(QDir::Files), QStringList{"6.jpg"}) << "no temporary files left";
}

TEST_F(RequestTest, AnUnwritableOutputIsReportedAndLeavesNoFile) {
    settings[kSimOutputFolder] = path("nowhere/");
    EXPECT_EQ(statusLine(run("3 0 room.dzt")), "REJECTED output could not be written: " + path("nowhere/3.jpg"));
    EXPECT_FALSE(QFile::exists(path("nowhere/3.jpg")));
}

TEST_F(RequestTest, SameRequestSameBytes) {
    ASSERT_TRUE(run("1 0 room.dzt a.jpg;0;0;0").ok);
    ASSERT_TRUE(run("2 0 room.dzt a.jpg;0;0;0").ok);
    EXPECT_EQ(readAll(path("sim/1.jpg")), readAll(path("sim/2.jpg")));
}

// The whole request at 1, 2, 7 and all threads, read from the file or served
// by a template cache (first request and later ones): the same bytes.
TEST_F(RequestTest, SameBytesAtEveryThreadCountWithOrWithoutTheCache) {
    const QString request = "%1 0 room.dzt a.jpg;1;0;0,1 a.jpg;0;1;0 a.jpg;1;2;0,1";
    ASSERT_TRUE(run(request.arg(0)).ok);
    const QByteArray expected = readAll(path("sim/0.jpg"));
    ASSERT_FALSE(expected.isEmpty());
    TemplateCache cache(64u << 20);
    int n = 1;
    for (int threads : {1, 2, 7, 0}) {
        ScopedThreadCount count(threads);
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
    EXPECT_GT(cache.stats().hits, 0u);
}

TEST(AtomicSave, ReplacesWholeOrNotAtAll) {
    QTemporaryDir dir;
    const QString target = dir.filePath("out.jpg");
    writeFile(target, "earlier");
    EXPECT_FALSE(saveJpegAtomically(QImage(), target));
    EXPECT_EQ(readAll(target), "earlier");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(saveJpegAtomically(picture, target));
    EXPECT_EQ(QImageReader(target).size(), QSize(8, 8));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.jpg"});
}

TEST(RequestWords, DecimalIntegersAndPlainNames) {
    const struct {
        const char* word;
        std::optional<int> value;
    } numbers[] = {{"7", 7},          {"007", 7},        {"-3", -3},         {"+3", 3},
                   {"2147483647", 2147483647},           {"-2147483648", -2147483647 - 1},
                   {"2147483648", {}}, {"99999999999999999999", {}},        {"", {}},
                   {"-", {}},         {" 7", {}},        {"7 ", {}},         {"7\n", {}},
                   {"1e3", {}},       {"0x1", {}},       {"\xd9\xa3", {}}};
    for (const auto& n : numbers) EXPECT_EQ(parseDecimal(QString::fromUtf8(n.word)), n.value) << n.word;

    const struct {
        const char* name;
        bool plain;
    } names[] = {{"room.dzt", true},   {"sub/room.dzt", true},  {"..room.dzt", true},  {"a..b.dzt", true},
                 {"...", true},        {"", true},              {"../room.dzt", false}, {"a/../../x", false},
                 {"..\\x.dzt", false}, {"a\\..\\x", false},     {"..", false},         {"/etc/x.dzt", false},
                 {"\\\\host\\x", false}, {"C:\\x.dzt", false},  {"c:x.dzt", false}};
    for (const auto& n : names) EXPECT_EQ(isPlainName(n.name), n.plain) << n.name;
}

}  // namespace
}  // namespace loom
