// Manifest expansion, results files, resume decisions, the contact sheet's
// page and collecting Slurm task results.
#include "tools/batch/manifest.h"
#include "tools/batch/results.h"
#include "tools/batch/sheet.h"
#include "tools/batch/slurm.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace loom::batch {
namespace {

// Each line reads as name, kind number, template and then the placements, so comparing these lists
// checks order, naming and content of an expansion at once.
QStringList lines(const QVector<BatchRequest>& requests) {
    QStringList out;
    for (const BatchRequest& r : requests) out << r.line();
    return out;
}

// EXPECT_TRUE is used because gtest's ASSERT macros can't be used in a function that returns a
// value. A parse failure is therefore recorded with its reason, but the calling test runs on with
// whatever the manifest holds by then.
Manifest parsed(const char* json) {
    Manifest m;
    QString why;
    EXPECT_TRUE(parseManifest(json, &m, &why)) << why.toStdString();
    return m;
}

// Templates form the outermost loop, then patterns, their colourways and last the output kinds, so
// sim and zoom of one design are neighbours. Two templates times three designs (one plain, two
// colourways) times two kinds give 12 requests, named 0007 to 0018 from base 7 padded to four
// digits.
TEST(ManifestTest, ExpandsTemplatesPatternsColourwaysThenKinds) {
    const Manifest m = parsed(R"({
        "base": 7, "pad": 4, "outputs": ["sim", "zoom"],
        "placements": [{"layer": 1, "records": "0,2"}],
        "templates": ["a.dzt", {"file": "B.DZT", "placements": [{"layer": 0, "records": [1, 3], "option": 150}, {"layer": 2}]}],
        "patterns": ["plain.png", {"name": "rose", "colourways": ["rose_red.tex", {"name": "blue", "file": "rb.jpg"}]}]
    })");
    const QVector<BatchRequest> r = expandManifest(m);
    // A placement reads file;option;layer;records. The template a.dzt has no placements of its own
    // and takes the manifest's, while the list in B.DZT replaces that one entirely. Its second
    // entry gives just a layer, so option and records both come out as 0.
    const QStringList expected = {
        "0007 0 a.dzt plain.png;0;1;0,2",
        "0008 1 a.dzt plain.png;0;1;0,2",
        "0009 0 a.dzt rose_red.tex;0;1;0,2",
        "0010 1 a.dzt rose_red.tex;0;1;0,2",
        "0011 0 a.dzt rb.jpg;0;1;0,2",
        "0012 1 a.dzt rb.jpg;0;1;0,2",
        "0013 0 B.DZT plain.png;150;0;1,3 plain.png;0;2;0",
        "0014 1 B.DZT plain.png;150;0;1,3 plain.png;0;2;0",
        "0015 0 B.DZT rose_red.tex;150;0;1,3 rose_red.tex;0;2;0",
        "0016 1 B.DZT rose_red.tex;150;0;1,3 rose_red.tex;0;2;0",
        "0017 0 B.DZT rb.jpg;150;0;1,3 rb.jpg;0;2;0",
        "0018 1 B.DZT rb.jpg;150;0;1,3 rb.jpg;0;2;0",
    };
    EXPECT_EQ(lines(r), expected);
    EXPECT_EQ(requestCount(m), 12);
    // A pattern or colourway given as a bare file name is named after the file without its ending;
    // an explicit "name" wins, so rb.jpg is called blue. With two kinds per design, r[2] is the
    // first request for rose_red and r[4] the first for blue.
    EXPECT_EQ(r[0].patternName, "plain");
    EXPECT_EQ(r[2].patternName, "rose");
    EXPECT_EQ(r[2].colourwayName, "rose_red");
    EXPECT_EQ(r[4].colourwayName, "blue");
    EXPECT_EQ(r[5].kindName(), "zoom");
    // A second expansion of the same manifest names every request the same.
    EXPECT_EQ(lines(expandManifest(parsed(R"({
        "base": 7, "pad": 4, "outputs": ["sim", "zoom"],
        "placements": [{"layer": 1, "records": "0,2"}],
        "templates": ["a.dzt", {"file": "B.DZT", "placements": [{"layer": 0, "records": [1, 3], "option": 150}, {"layer": 2}]}],
        "patterns": ["plain.png", {"name": "rose", "colourways": ["rose_red.tex", {"name": "blue", "file": "rb.jpg"}]}]
    })"))),
              expected);
}

// Without patterns a template gives one request with no placement part. The defaults seen here are
// base 1, no padding and the sim output alone.
TEST(ManifestTest, TemplatesAloneAndDefaults) {
    const Manifest m = parsed(R"({"templates": ["a.dzt", "b.dzt"]})");
    EXPECT_EQ(lines(expandManifest(m)), (QStringList{"1 0 a.dzt", "2 0 b.dzt"}));
}

TEST(ManifestTest, NamesAreDistinctUpToTheLastThatFits) {
    // The largest base for two requests still fits 32 bits; one more does not.
    const Manifest m = parsed(R"({"base": 2147483646, "templates": ["a.dzt"], "outputs": ["sim", "zoom"]})");
    // The second name is 2147483646 + 1 = 2147483647, the largest signed 32-bit value.
    const QStringList l = lines(expandManifest(m));
    EXPECT_EQ(l, (QStringList{"2147483646 0 a.dzt", "2147483647 1 a.dzt"}));

    Manifest big;
    QString json = QStringLiteral(R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": [)");
    for (int i = 0; i < 500; ++i) json += QStringLiteral("%1\"p%2.png\"").arg(i ? "," : "").arg(i);
    json += QStringLiteral("]}");
    QString why;
    ASSERT_TRUE(parseManifest(json.toUtf8(), &big, &why)) << why.toStdString();
    // A set drops repeated names, so its size reaches 500 only if no two requests share one. Two
    // requests with the same name would stand for the same output.
    QSet<QString> names;
    for (const BatchRequest& r : expandManifest(big)) names.insert(r.name);
    EXPECT_EQ(names.size(), 500);
}

// An error names the place by its path in the JSON, with list positions counted from 0, as in
// templates[0].placements[0], so that a user can find the faulty entry in a long manifest.
TEST(ManifestTest, RejectsFaultyManifestsNamingThePlace) {
    struct Case {
        const char* json;
        const char* error;
    };
    // The error texts are fragments that must occur in the message, so the wording around them may
    // change freely. Apart from the few that are broken at the top level, each manifest is
    // otherwise complete, which lets the intended fault be the one reported.
    const Case cases[] = {
        {"[", "manifest: not JSON"},
        {"[]", "manifest: not a JSON object"},
        {R"({"templates": []})", "templates: needs a list"},
        {R"({"templates": ["a.dzt"], "template": 1})", "manifest: unknown key \"template\""},
        {R"({"templates": ["a.txt"]})", "templates[0]: template name \"a.txt\" does not end in .dzt"},
        {R"({"templates": ["../a.dzt"]})", "templates[0]: file name \"../a.dzt\" leads out of its folder"},
        {R"({"templates": ["/srv/a.dzt"]})", "leads out of its folder"},
        {R"({"templates": ["a b.dzt"]})", "holds a space or control character"},
        {R"({"templates": ["a\nb.dzt"]})", "holds a space or control character"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": ["x;1;2;3.png"]})",
         "patterns[0]: pattern file name"},
        {R"({"templates": ["a.dzt"], "patterns": ["p.png"]})", "templates[0]: no placements"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 1.5}], "patterns": ["p.png"]})",
         "placements[0].layer: not a whole number"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": -1}], "patterns": ["p.png"]})",
         "placements[0].layer: -1 is outside"},
        {R"({"templates": ["a.dzt"], "placements": [{"records": "0"}], "patterns": ["p.png"]})",
         "placements[0]: no \"layer\""},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0, "records": "0,,1"}], "patterns": ["p.png"]})",
         "placements[0].records: \"0,,1\" is not a list"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0, "records": "0 1"}], "patterns": ["p.png"]})",
         "is not a list"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0, "records": []}], "patterns": ["p.png"]})",
         "needs 1 to 10000"},
        {R"({"templates": [{"file": "a.dzt", "placements": [{"layer": 0, "lyer": 1}]}], "patterns": ["p.png"]})",
         "templates[0].placements[0]: unknown key \"lyer\""},
        {R"({"templates": ["a.dzt"], "outputs": ["big"]})", "outputs[0]: neither \"sim\" nor \"zoom\""},
        {R"({"templates": ["a.dzt"], "outputs": ["sim", "sim"]})", "outputs[1]: \"sim\" twice"},
        {R"({"templates": ["a.dzt"], "outputs": []})", "outputs: empty"},
        {R"({"templates": ["a.dzt", "b.dzt"], "base": 2147483647})",
         "base: the last output name 2147483648 does not fit"},
        {R"({"templates": ["a.dzt"], "base": -1})", "base: -1 is outside"},
        {R"({"templates": ["a.dzt"], "pad": 11})", "pad: 11 is outside"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": [{"name": "x"}]})",
         "patterns[0]: needs either \"file\" or \"colourways\""},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": [{"colourways": []}]})",
         "patterns[0].colourways: needs a list"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": [{"colourways": [{"name": "r"}]}]})",
         "patterns[0].colourways[0].file: not a text"},
        {R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": [7]})",
         "patterns[0]: neither a file name nor an object"},
    };
    // A fresh manifest and message for each case keep one failure's text from satisfying the next
    // case. The JSON is printed with a mismatch because the table rows have no names.
    for (const Case& c : cases) {
        Manifest m;
        QString why;
        EXPECT_FALSE(parseManifest(c.json, &m, &why)) << c.json;
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.error))) << c.json << "\n  gave: " << why.toStdString();
    }
}

// The refusal has to come from parseManifest itself: 1001 templates times 1000 colourways times
// the one default kind is 1001000, a count that can be worked out from the list sizes without
// building any request.
TEST(ManifestTest, RefusesMoreRequestsThanTheLimitBeforeExpanding) {
    // 1001 templates x 1000 colourways: just over the limit, a small file.
    QString json = QStringLiteral(R"({"placements": [{"layer": 0}], "templates": [)");
    for (int i = 0; i < 1001; ++i) json += QStringLiteral("%1\"t%2.dzt\"").arg(i ? "," : "").arg(i);
    // This closes the template list and opens a single pattern that holds all the colourways; the
    // closing text after the loop ends that list, the pattern, the pattern list and the manifest,
    // in that order.
    json += QStringLiteral(R"(], "patterns": [{"colourways": [)");
    for (int i = 0; i < 1000; ++i) json += QStringLiteral("%1\"c%2.png\"").arg(i ? "," : "").arg(i);
    json += QStringLiteral("]}]}");
    Manifest m;
    QString why;
    EXPECT_FALSE(parseManifest(json.toUtf8(), &m, &why));
    EXPECT_TRUE(why.contains("expands to 1001000 requests")) << why.toStdString();
}

// Gives each test its own temporary folder with templates, patterns and output folders, plus a
// settings file that points at them. QTemporaryDir removes the folder with the fixture, so tests
// share no files.
class BatchFilesTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests may rely on the folders and
    // the two input files being there.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char* sub : {"tpl", "pat", "sim", "zoom"}) ASSERT_TRUE(QDir(dir.path()).mkdir(sub));
        write("tpl/a.dzt", "template bytes");
        write("pat/p.png", "pattern bytes");
        writeIni("");
    }
    QString path(const QString& rel) const { return dir.path() + "/" + rel; }
    // Opening with WriteOnly truncates, so writing the same name again replaces the whole content.
    // The assertion leaves only this helper on failure, not the test that called it. The file is
    // flushed and closed when f goes out of scope.
    void write(const QString& rel, const QByteArray& bytes) {
        QFile f(path(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Each version of the settings goes to a new file: Qt's settings reader
    // keeps files it has read and may miss a rewrite within the same moment.
    void writeIni(const QByteArray& extra, const char* simWidth = "400", const char* zoomWidth = "200") {
        // The extra text is placed after the [Size] section, so it must begin with a section
        // header of its own or its keys would count as sizes.
        const QByteArray d = dir.path().toUtf8();
        // The member ini moves on to the new name, so key() reads the latest settings without
        // being told.
        ini = QStringLiteral("sim%1.ini").arg(++iniCount);
        write(ini, "[Directory]\nPattern=" + d + "/pat/\nInPath=" + d + "/tpl/\nOutPathForSim=" + d +
                       "/sim/\nOutPathForZoom=" + d + "/zoom/\n[Size]\nSimWidth=" + simWidth +
                       "\nSimHeight=300\nZoomWidth=" + zoomWidth + "\nZoomHeight=150\n" + extra);
    }
    // Mode 0 gives the sim request and any other mode the zoom one. Each manifest asks for a
    // single kind, so first() is the only request and both are named 1.
    BatchRequest request(int mode = 0) {
        Manifest m = parsed(
            mode == 0
                ? R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": ["p.png"]})"
                : R"({"templates": ["a.dzt"], "placements": [{"layer": 0}], "patterns": ["p.png"], "outputs": ["zoom"]})");
        return expandManifest(m).first();
    }
    // A new hasher for every call, so nothing an earlier one may have kept about a file can hide a
    // change made on disk since.
    QString key(int mode = 0) { return InputHasher(path(ini)).inputsKey(request(mode)); }

    QTemporaryDir dir;
    QString ini;
    int iniCount = 0;
};

TEST_F(BatchFilesTest, InputsKeyFollowsTheBytesThatShapeTheOutput) {
    // These two keys are the baseline for every comparison below. They differ although template,
    // pattern and settings are the same, so the kind of output is part of the key.
    const QString sim = key(0), zoom = key(1);
    ASSERT_FALSE(sim.isEmpty());
    EXPECT_NE(sim, zoom);

    struct Change {
        const char* what;
        std::function<void()> apply;
        bool simChanges;
        bool zoomChanges;
    };
    // The sizes count only for their own kind, whereas the render, output and limit settings
    // change both keys, SimQuality included. Comments, the company name and server keys leave the
    // keys alone, so editing them does not cause finished work to be done again.
    const Change changes[] = {
        {"comment and company name", [&] { writeIni("[Company]\nName=ACME\n; a comment\n"); }, false, false},
        {"server keys", [&] { writeIni("[Server]\nWorkers=3\n"); }, false, false},
        {"zoom size", [&] { writeIni("", "400", "201"); }, false, true},
        {"sim size", [&] { writeIni("", "401", "200"); }, true, false},
        {"render quality", [&] { writeIni("[Render]\nQuality=fine\n"); }, true, true},
        {"output quality", [&] { writeIni("[Output]\nSimQuality=80\n"); }, true, true},
        {"picture limit", [&] { writeIni("[Limits]\nMaxPixels=1000\n"); }, true, true},
        {"template bytes", [&] { write("tpl/a.dzt", "template bytes, changed"); }, true, true},
        {"pattern bytes", [&] { write("pat/p.png", "pattern bytes, changed"); }, true, true},
    };
    for (const Change& c : changes) {
        // Everything is put back first, so that each change is measured alone and not on top of
        // the one before.
        writeIni("");
        write("tpl/a.dzt", "template bytes");
        write("pat/p.png", "pattern bytes");
        // The settings file has a new name each time round, so this also shows that the key
        // depends on what the settings say and not on the file's name.
        ASSERT_EQ(key(0), sim);
        c.apply();
        // The comparison is made against the expected flag in both directions: a key that changes
        // without need fails the test just as one that misses a change.
        EXPECT_EQ(key(0) != sim, c.simChanges) << c.what;
        EXPECT_EQ(key(1) != zoom, c.zoomChanges) << c.what;
    }

    // A missing pattern gives no key: such a request is never skipped.
    QFile::remove(path("pat/p.png"));
    EXPECT_TRUE(key(0).isEmpty());
}

// Starts from a record that passes and then spoils one condition at a time: no record, other
// inputs, no key, a failed run, changed output bytes and a missing output.
TEST_F(BatchFilesTest, AlreadyDoneNeedsSuccessSameInputsAndTheSameOutputBytes) {
    write("sim/1.jpg", "picture");
    ResultRecord done;
    done.ok = true;
    done.status = "OK " + path("sim/1.jpg");
    done.output = path("sim/1.jpg");
    done.sha256 = fileSha256(done.output);
    done.inputs = "k";
    EXPECT_TRUE(alreadyDone(&done, "k"));
    EXPECT_FALSE(alreadyDone(nullptr, "k"));
    EXPECT_FALSE(alreadyDone(&done, "other"));
    // An empty key is what inputsKey returns when an input is missing, so it must not count as a
    // match.
    EXPECT_FALSE(alreadyDone(&done, ""));
    // The failure is set on a copy, so the checks after it still begin with a good record and fail
    // only because of the file on disk.
    ResultRecord failed = done;
    failed.ok = false;
    EXPECT_FALSE(alreadyDone(&failed, "k"));
    write("sim/1.jpg", "picture, touched by someone");
    EXPECT_FALSE(alreadyDone(&done, "k"));
    QFile::remove(path("sim/1.jpg"));
    EXPECT_FALSE(alreadyDone(&done, "k"));
}

TEST_F(BatchFilesTest, ResultsFileKeepsTheLatestRecordPerRequestAndPassesOverJunk) {
    ResultRecord a;
    a.name = "1";
    a.request = "1 0 a.dzt";
    a.status = "REJECTED template not found: x";
    ResultRecord b = a;
    b.name = "2";
    b.request = "2 0 a.dzt";
    b.status = "OK /o/2.jpg";
    b.ok = true;
    ResultRecord a2 = a;
    a2.status = "OK /o/1.jpg";
    a2.ok = true;
    a2.seconds = 1.5;
    // Three good records for two requests, mixed with four bad lines: plain text, a line of 5 MiB,
    // an object without a request, and a last line that breaks off without a newline, as after a
    // killed process.
    QByteArray bytes = recordToJsonLine(a) + "not json\n" + recordToJsonLine(b) + QByteArray(5 * 1024 * 1024, 'x') +
                       "\n" + recordToJsonLine(a2) + "{\"status\": \"OK x\"}\n" +
                       "{\"request\": \"3 0 a.dzt\", \"status\": ";
    write("r.jsonl", bytes);
    const ResultsFile f = readResults(path("r.jsonl"));
    // The later record for request 1 replaces the earlier one, which is why it is now ok with 1.5
    // seconds, and it still stands before request 2.
    ASSERT_EQ(f.records.size(), 2);
    EXPECT_EQ(f.records[0].request, "1 0 a.dzt");
    EXPECT_TRUE(f.records[0].ok);
    EXPECT_DOUBLE_EQ(f.records[0].seconds, 1.5);
    EXPECT_EQ(f.records[1].request, "2 0 a.dzt");
    EXPECT_EQ(f.unreadableLines, 4);  // "not json", the long line, no request, the cut-off last line

    // "ok" alone does not make a success: the status line must say OK.
    ResultRecord lying = a;
    lying.ok = true;
    ResultRecord back;
    ASSERT_TRUE(recordFromJson(recordToJsonLine(lying), &back));
    EXPECT_FALSE(back.ok);
    // The reason is the status without its leading REJECTED.
    EXPECT_EQ(back.reason(), "template not found: x");
}

TEST_F(BatchFilesTest, SheetPageEscapesTextAndLinksRelatively) {
    ResultRecord ok;
    ok.name = "10";
    ok.request = "10 0 a.dzt";
    ok.templateFile = "a<b>.dzt";
    ok.ok = true;
    ok.status = "OK " + path("sim/10 x.jpg");
    ok.output = path("sim/10 x.jpg");
    ResultRecord bad;
    bad.name = "9";
    bad.request = "9 0 a.dzt";
    bad.patternName = "rose\"&'";
    bad.status = "REJECTED pattern item 1: pattern not found: <script>alert(1)</script>";
    const QVector<ResultRecord> records = sheetOrder({ok, bad});
    // Plain text order would put "10" before "9", because it compares the first digit.
    EXPECT_EQ(records[0].name, "9");
    const QString html = contactSheetHtml(records, path("sheet"), "index.png");
    EXPECT_FALSE(html.contains("<script>"));
    EXPECT_TRUE(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(html.contains("rose&quot;&amp;&#39;"));
    EXPECT_TRUE(html.contains("a&lt;b&gt;.dzt"));
    // The page belongs in the folder sheet, a sibling of sim, so the link climbs one level first,
    // and the space in the file name has to be percent-encoded.
    EXPECT_TRUE(html.contains("src=\"../sim/10%20x.jpg\""));
    EXPECT_TRUE(html.contains("FAILED: pattern item 1"));
    EXPECT_FALSE(html.contains("http"));  // nothing fetched from elsewhere

    // The picture has a cell for both, the missing output drawn as a failure.
    const QImage sheet = contactSheetImage(records, SheetOptions{2, 100});
    EXPECT_FALSE(sheet.isNull());
    // Each of the two columns is 112 wide for a size option of 100, so a cell adds 12 to it.
    EXPECT_EQ(sheet.width(), 2 * 112);
}

// At four columns, 5000 records need 1250 rows; at 1024 a row that would be 1280000 pixels high,
// far beyond the limit checked here.
TEST_F(BatchFilesTest, SheetPictureStaysWithinItsHeightLimit) {
    QVector<ResultRecord> many(5000);
    for (int i = 0; i < many.size(); ++i) {
        many[i].name = QString::number(i);
        many[i].status = "REJECTED x";
    }
    const QImage sheet = contactSheetImage(many, SheetOptions{4, 1024});
    ASSERT_FALSE(sheet.isNull());
    EXPECT_LE(sheet.height(), 16384);
}

TEST_F(BatchFilesTest, CollectFindsMissingAndDoubledResults) {
    Manifest m = parsed(R"({"templates": ["a.dzt", "b.dzt", "c.dzt", "d.dzt", "e.dzt"]})");
    const QVector<BatchRequest> all = expandManifest(m);
    SlurmJob job;
    job.dir = path("job");
    job.ini = path(ini);
    job.results = path("r.jsonl");
    job.program = "/opt/loom sim/it's/loomsim-batch";
    job.chunk = 2;
    // Pending holds positions in the full expansion, counted from 0, while names start at 1.
    // Position 2, the request named 3, is left out, so no task owns it.
    job.pending = {0, 1, 3, 4};
    ASSERT_EQ(job.taskCount(), 2);
    QString why;
    ASSERT_TRUE(writeSlurmJob(job, "{}", {"--partition=render"}, &why)) << why.toStdString();
    SlurmJob back;
    ASSERT_TRUE(readSlurmJob(job.dir, &back, &why)) << why.toStdString();
    EXPECT_EQ(back.pending, job.pending);
    // With a chunk of 2, task 1 takes the third and fourth pending entries, positions 3 and 4,
    // which are the requests named 4 and 5. An index past the last task gives an empty list.
    EXPECT_EQ(lines(taskRequests(back, all, 1)), (QStringList{"4 0 d.dzt", "5 0 e.dzt"}));
    EXPECT_TRUE(taskRequests(back, all, 2).isEmpty());

    QFile script(job.dir + "/job.sh");
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(script.readAll());
    EXPECT_TRUE(text.contains("#SBATCH --array=0-1\n"));
    EXPECT_TRUE(text.contains("#SBATCH --partition=render\n"));
    // Inside single quotes a shell cannot escape a quote, so the one in it's is written by closing
    // the quotes, adding an escaped quote and opening them again. The task index stands in double
    // quotes because the shell must still expand it.
    EXPECT_TRUE(text.contains("exec '/opt/loom sim/it'\\''s/loomsim-batch' task '" + job.dir +
                              "' --index \"$SLURM_ARRAY_TASK_ID\"\n"));

    // Builds the result line a task would write for the request at position i of the expansion, so
    // rec(0, true) is a success for the request named 1.
    auto rec = [&](int i, bool ok) {
        ResultRecord r;
        r.name = all[i].name;
        r.request = all[i].line();
        r.ok = ok;
        r.status = ok ? "OK " + path("sim/" + r.name + ".jpg") : QStringLiteral("REJECTED template not found: x");
        r.output = ok ? path("sim/" + r.name + ".jpg") : QString();
        return recordToJsonLine(r);
    };
    // Task 0 finished both; task 1 stopped after one, and also reports the
    // first request of task 0, as a task writing a name it does not own would.
    write("job/results/task-0.jsonl", rec(0, true) + rec(1, false));
    write("job/results/task-1.jsonl.part", rec(3, true) + rec(0, true));
    const CollectReport rep = collectSlurmJob(back, all);
    // The records are those for 1, 2 and 4, with the doubled 1 counted once. Request 5 was pending
    // and has no result, so it is missing; request 3 was not pending and is not reported.
    EXPECT_EQ(rep.records.size(), 3);
    EXPECT_EQ(rep.failed, 1);
    EXPECT_EQ(rep.missing, QStringList{"5"});
    ASSERT_EQ(rep.duplicates.size(), 1);
    EXPECT_TRUE(rep.duplicates[0].contains("output 1 reported by task-0.jsonl and task-1.jsonl.part"));

    EXPECT_FALSE(isSafeJobDir("/srv/jobs/a b", nullptr));
    // Slurm treats a percent sign in its file name patterns as the start of a placeholder.
    EXPECT_FALSE(isSafeJobDir("/srv/jobs/100%", nullptr));
    EXPECT_TRUE(isSafeJobDir("/srv/jobs/spring-2027.slurm", nullptr));
}

}  // namespace
}  // namespace loom::batch
