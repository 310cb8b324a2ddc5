// Scene descriptions: what a bad description is told, and the bundled sample
// built and read back through the program.
#include "core/byte_cursor.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tools/dzt/scene_json.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"

#include <gtest/gtest.h>

#include <cmath>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace loom::dzt {
namespace {

// Exercises the scene pipeline in two ways. Some tests work in-process: JSON goes through
// parseScene into a Scene, writeTemplate turns that into bytes, and the template reader loads them
// again for comparison with the description. The DztProgram tests start the command-line program
// as a child process through run() and judge its exit code, its JSON output and its error text. A
// table of faulty descriptions feeds one parameterised test. Tests that write files do so in a
// temporary directory of their own, so they share no state beyond the constant scene texts.
struct BadScene {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but characters that googletest accepts in a name.
    const char* name;
    const char* json;
    const char* message;  // part of the error text
};

// A small valid scene with one layer and one region, into which each case
// puts its fault.
const char* kGood = R"({"width": 40, "height": 30,
  "surfaces": {"c": {"kind": "cushion", "centre": [20, 15], "size": [30, 20], "puff": 4}},
  "baseImage": {"fill": "#808080"},
  "layers": [{"name": "L", "mappings": [{
     "mesh": {"surface": "c", "columns": 5, "rows": 4, "keyStep": 2},
     "regionMask": {"surface": "c"}, "pattern": {"check": {"cell": 2}, "size": [8, 8]}}]}]})";

// Messages that begin with a path, such as layers[0].mappings[0].mesh, also pin down that the
// parser tells where the fault sits. The huge sizes matter for their products: 200000 x 200000
// pixels and 100000 x 100000 nodes both overflow a 32-bit int, so a limit checked after a plain
// int multiplication could miss them.
const BadScene kBadScenes[] = {
    {"NotJson", R"({"width": 40,)", "not valid JSON"},
    {"NotAnObject", R"([1, 2])", "must be a JSON object"},
    {"NoSize", R"({"height": 30})", "width and height are required"},
    {"UnknownTopKey", R"({"width": 4, "height": 3, "colour": "#fff"})", "unknown key 'colour'"},
    {"WidthNotInteger", R"({"width": "big", "height": 3})", "width: must be an integer"},
    {"WidthFraction", R"({"width": 4.5, "height": 3})", "width: must be an integer"},
    {"HugePicture", R"({"width": 200000, "height": 200000})", "outside the allowed range"},
    {"NegativeHeight", R"({"width": 4, "height": -3})", "out of range"},
    {"MisspeltMeshKey",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"mesh": {"colums": 3, "columns": 3, "rows": 2}}]}]})",
     "layers[0].mappings[0].mesh: unknown key 'colums'"},
    {"NodeCountWrong",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"mesh": {"columns": 2, "rows": 2, "nodes": [[0, 0]]}}]}]})",
     "must hold columns x rows nodes"},
    {"KeyColumnsNotFromZero",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"mesh": {"columns": 4, "rows": 2, "keyColumns": [1, 3], "quad": [[0,0],[3,0],[3,2],[0,2]]}}]}]})",
     "must start at 0"},
    {"KeyPointsCountWrong",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"mesh": {"columns": 3, "rows": 2, "keyPoints": [[0, 0]]}}]}]})",
     "one point per key column and key row"},
    {"TooManyNodes",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"mesh": {"columns": 100000, "rows": 100000}}]}]})",
     "too many mesh nodes"},
    {"TwoPictureKinds", R"({"width": 4, "height": 3, "baseImage": {"fill": "#fff", "check": {}}})",
     "exactly one of file, fill"},
    {"MissingPictureFile", R"({"width": 4, "height": 3, "baseImage": "no-such-picture.png"})", "cannot read picture"},
    {"UnknownSurface", R"({"width": 4, "height": 3, "layers": [{"mappings": [{"regionMask": {"surface": "sofa"}}]}]})",
     "no surface named 'sofa'"},
    {"BadColour", R"({"width": 4, "height": 3, "baseImage": {"fill": "#ggg"}})", "is not a colour"},
    {"ColourChannelRange", R"({"width": 4, "height": 3, "colours": [[0, 0, 300], "#000", "#000"]})", "out of range"},
    {"PathPointsNot3nPlus1",
     R"({"width": 4, "height": 3, "vector": {"objects": [{"type": "path", "points": [[0, 0], [1, 1]]}]}})",
     "3n + 1 points"},
    {"UnknownObjectType", R"({"width": 4, "height": 3, "vector": {"objects": [{"type": "blob"}]}})",
     "not an object type"},
    {"TextWithoutText", R"({"width": 4, "height": 3, "vector": {"objects": [{"type": "text"}]}})",
     "needs text or runs"},
    {"BoolExpected", R"({"width": 4, "height": 3, "layers": [{"visible": 1}]})",
     "layers[0].visible: must be true or false"},
    {"PatternBitsInvalid", R"({"width": 4, "height": 3, "layers": [{"mappings": [{"patternBits": 16}]}]})",
     "must be 8 or 24"},
    {"TooManyKeyColours",
     R"({"width": 4, "height": 3, "layers": [{"mappings": [{"keyColours": [{},{},{},{},{},{}]}]}]})",
     "at most five key colours"},
    {"ShadowVectorAndAngle", R"({"width": 4, "height": 3, "layers": [{"shadow": {"vector": [1, 1], "angle": 3}}]})",
     "either vector or angle"},
};

// Holds no state of its own; it exists to hand one table row at a time to the test body through
// GetParam().
class SceneErrors : public ::testing::TestWithParam<BadScene> {};

TEST_P(SceneErrors, RejectedWithAMessage) {
    Scene s;
    // A marker value that no row of the table uses as its width, so a parser that wrote into the
    // output before finding the fault would be caught below.
    s.width = 77;
    QString error;
    EXPECT_FALSE(parseScene(QByteArray(GetParam().json), QDir::tempPath(), s, &error));
    // Matches a part of the text, so the wording around the key phrase may change without touching
    // the table.
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
    EXPECT_EQ(s.width, 77) << "a rejected scene leaves the output alone";
}

// Without the naming function the cases would be numbered, and a failure would show an index
// instead of, say, NodeCountWrong.
INSTANTIATE_TEST_SUITE_P(Cases, SceneErrors, ::testing::ValuesIn(kBadScenes),
                         [](const ::testing::TestParamInfo<BadScene>& i) { return std::string(i.param.name); });

TEST(SceneDescription, GroupsNestOnlySoDeep) {
    // Builds the description from the inside out: it starts with the innermost motive and wraps it
    // once per step. The path around the result has a group too, so nested(14) holds 15 groups
    // inside one another and nested(40) holds 41. The parser's limit must lie between the two.
    auto nested = [](int depth) {
        QByteArray motive = R"({"type": "motive", "points": [[0, 0], [1, 0], [2, 0], [3, 0]]})";
        for (int i = 0; i < depth; ++i)
            motive = R"({"type": "motive", "points": [[0, 0], [1, 0], [2, 0], [3, 0]], "group": {"children": [)" +
                     motive + "]}}";
        // The closing brackets end, in order, the children, the group, the path, the object list,
        // the vector section and the scene.
        return R"({"width": 4, "height": 3, "vector": {"objects": [{"type": "path", "points": [[0, 0], [1, 0], [2, 0], [3, 0]], "group": {"children": [)" +
               motive + "]}}]}}";
    };
    Scene s;
    QString error;
    EXPECT_TRUE(parseScene(nested(14), QDir::tempPath(), s, &error)) << error.toStdString();
    // Reuses the scene filled by the accepted case; here the refusal and its message are what
    // counts.
    EXPECT_FALSE(parseScene(nested(40), QDir::tempPath(), s, &error));
    EXPECT_TRUE(error.contains(QLatin1String("groups nest too deeply"))) << error.toStdString();
}

// Parses twice rather than writing one scene twice, so a difference that arises in the parser,
// such as a field left unset, shows up as well as one from the writer.
TEST(SceneDescription, SameDescriptionGivesTheSameBytes) {
    Scene a, b;
    QString error;
    ASSERT_TRUE(parseScene(QByteArray(kGood), QDir::tempPath(), a, &error)) << error.toStdString();
    ASSERT_TRUE(parseScene(QByteArray(kGood), QDir::tempPath(), b, &error));
    EXPECT_EQ(writeTemplate(a), writeTemplate(b));
}

TEST(SceneDescription, PicturesAreChargedAgainstOneBudget) {
    // Each mask alone is within the limits; ten of them exceed a 1 MB budget.
    QByteArray json = R"({"width": 1000, "height": 1000, "layers": [{"mappings": [)";
    // The first mapping goes in without a leading comma; the others bring their own, which keeps
    // the list valid JSON.
    for (int i = 0; i < 10; ++i) json += i ? R"(, {"regionMask": "free"})" : R"({"regionMask": "free"})";
    json += "]}]}";
    Scene s;
    QString error;
    EXPECT_FALSE(parseScene(json, QDir::tempPath(), s, &error, 1 << 20));
    // The index follows from the mask size. A row of 1000 one-bit pixels takes 125 bytes, padded
    // to 128, so a mask needs 128,000 bytes. Eight masks make 1,024,000 and fit in 1,048,576; the
    // ninth, at index 8, brings the sum to 1,152,000 and is the one named.
    EXPECT_TRUE(error.contains(QLatin1String("layers[0].mappings[8].regionMask: the scene needs more than 1 MB")))
        << error.toStdString();
    // All ten masks need 1,280,000 bytes, which fits in 2 MB. This shows that the sum was refused
    // above, not the description itself.
    EXPECT_TRUE(parseScene(json, QDir::tempPath(), s, &error, 2 << 20)) << error.toStdString();
}

TEST(SceneDescription, GoodSceneBuildsAMeshThatFollowsItsRegion) {
    Scene s;
    QString error;
    ASSERT_TRUE(parseScene(QByteArray(kGood), QDir::tempPath(), s, &error)) << error.toStdString();
    ASSERT_EQ(s.layers.size(), 1u);
    const MappingSpec& m = s.layers[0].mappings[0];
    EXPECT_EQ(m.xUnitCount, 5);
    EXPECT_EQ(m.yUnitCount, 4);
    EXPECT_FALSE(m.ignoreRegion);
    // Key lattice: columns 0, 2, 4 and rows 0, 2, 3; only lattice nodes carry
    // the flag, so (0, y) and (x, 0) name exactly the key rows and columns.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            // A step of 2 over four rows gives 0 and 2, and the last row, 3, is a key row as well
            // although the step misses it. That leaves row 1 as the one without key nodes.
            const bool key = (x % 2 == 0) && (y != 1);
            // Nodes are stored row by row, so with five columns node (x, y) has index y * 5 + x.
            EXPECT_EQ(m.nodes[std::size_t(y * 5 + x)].key, key) << x << "," << y;
        }
    // The mesh's centre node lies inside the region mask drawn from the
    // same surface.
    const MeshNodeSpec& c = m.nodes[std::size_t(2 * 5 + 2)];
    // Cutting off the fraction gives the pixel that contains the node.
    const int px = int(c.x), py = int(c.y);
    // The mask packs eight pixels to a byte with the leftmost in the highest bit, and a clear bit
    // means inside the region. For px = 20 the byte is 20 >> 3 = 2 and the bit is 0x80 >> 4 =
    // 0x08.
    EXPECT_FALSE(m.regionMask.constScanLine(py)[px >> 3] & (0x80 >> (px & 7)));
    EXPECT_EQ(m.pattern.size(), QSize(8, 8));
}

// A description of an older generation reaches the file in that
// generation's layouts (toolkit pixel blocks, Windows colours, LOGFONTW).
TEST(SceneDescription, OlderVersionsReachTheReaders) {
    // The mesh is given by its key points alone: key columns 0 and 3 with key rows 0 and 2 make
    // four points, listed row by row, with the depth as an optional third number.
    const QByteArray json = R"({"width": 30, "height": 20, "documentVersion": 200, "formatVersion": 240,
      "sectionVersion": 3, "packing": 0, "baseImage": {"fill": "#102030"},
      "ruler": {"length": 40, "start": [1, 1], "end": [21, 1]},
      "layers": [{"version": 5, "name": "Old", "image": {"fill": "#405060"},
        "shadow": {"on": true, "vector": [3, 4]},
        "mappings": [{"version": 6, "patternDpi": 250, "fillColour": "#aabbcc",
          "mesh": {"columns": 4, "rows": 3, "keyColumns": [0, 3], "keyRows": [0, 2],
                   "keyPoints": [[1, 1], [20, 1], [1, 15, 2], [20, 15, 3]]},
          "regionMask": {"shapes": [{"rect": [2, 2, 10, 8]}]},
          "pattern": {"check": {"cell": 2}, "size": [6, 6]}, "patternTarget": 3}]}],
      "vector": {"version": 200, "objects": [
        {"type": "path", "points": [[0, 0], [5, 0], [10, 5], [10, 10]], "layer": 0, "lineColour": "#ff0000",
         "gradient": {"colours": ["#00ff00", "#0000ff"]}},
        {"type": "text", "text": "Ok", "origin": [4, 18], "font": {"family": "DejaVu Serif", "size": 10, "italic": true}}]}})";
    Scene s;
    QString error;
    ASSERT_TRUE(parseScene(json, QDir::tempPath(), s, &error)) << error.toStdString();
    const QByteArray bytes = writeTemplate(s);
    TN3D doc;
    VectorObjectSet set;
    TemplateLoadOptions options;
    // The vector objects arrive in this separate set rather than in the document, so it has to
    // outlive the load.
    options.objectSet = &set;
    ASSERT_EQ(loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()),
                                doc, options),
              kOk);
    // The last pixel of the 30 x 20 picture; a wrong row length or row order in the stored pixels
    // would most likely show here.
    EXPECT_EQ(doc.baseImage.pixel(29, 19), qRgb(0x10, 0x20, 0x30));
    EXPECT_EQ(doc.rulerLength, 40);
    ASSERT_EQ(doc.layers.size(), 1u);
    const TLayer& l = *doc.layers[0];
    EXPECT_EQ(l.name, QStringLiteral("Old"));
    // The scale is the length of the shadow vector: (3, 4) gives the square root of 9 + 16, which
    // is 5. The tolerance allows for rounding.
    EXPECT_NEAR(l.shadowScale, 5, 1e-12);
    ASSERT_TRUE(l.layerImage);
    EXPECT_EQ(l.layerImage->pixel(0, 0), qRgb(0x40, 0x50, 0x60));
    ASSERT_EQ(l.mappings.size(), 1u);
    const Data3D3& m = *l.mappings[0];
    EXPECT_EQ(m.patternDpi, 250);
    EXPECT_EQ(m.patternTarget, 0);  // not stored before version 9
    EXPECT_EQ(m.fillColour.rgb(), qRgb(0xaa, 0xbb, 0xcc));
    // Four columns by three rows: the mesh comes back with all its nodes, not just the four key
    // points that were described.
    ASSERT_EQ(m.meshPoints.size(), 12u);
    // Index 11 is row 2, column 3, the far corner, so it must carry the last key point, (20, 15)
    // with depth 3.
    EXPECT_EQ(m.meshPoints[11].x, 20);
    EXPECT_EQ(m.meshPoints[11].depth, 3);
    // Index 8 is row 2, column 0, where a key row and a key column cross. Index 1 below is row 0,
    // column 1, which lies between the key columns and must not be flagged.
    EXPECT_TRUE(m.meshPoints[8].keyFlag);
    EXPECT_FALSE(m.meshPoints[1].keyFlag);
    // Pixel (5, 5) lies in the described rectangle and reads 0; (20, 15) lies outside it and reads
    // 1.
    EXPECT_EQ(m.regionMask.pixelIndex(5, 5), 0);
    EXPECT_EQ(m.regionMask.pixelIndex(20, 15), 1);
    ASSERT_TRUE(m.pattern);
    EXPECT_EQ(m.pattern->size(), QSize(6, 6));
    ASSERT_EQ(set.objects.size(), 2u);
    EXPECT_EQ(set.objects[0]->penColour.rgb(), qRgb(255, 0, 0));
    EXPECT_EQ(set.objects[0]->gradientColours.size(), 2u);
    // Looks at the second character, which shows that the font reaches the text beyond its first
    // letter.
    const TextChar& c = *set.objects[1]->textBody->lines[0]->characters[1];
    EXPECT_EQ(c.code(), u'k');
    EXPECT_EQ(c.font.family(), QStringLiteral("DejaVu Serif"));
    EXPECT_TRUE(c.font.italic());
    EXPECT_EQ(c.font.pointSizeF(), 10);
}

TEST(SceneDescription, PictureFilesAreRelativeToTheScene) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage pic(6, 4, QImage::Format_ARGB32);
    pic.fill(qRgb(10, 20, 30));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("pics")));
    ASSERT_TRUE(pic.save(dir.filePath(QStringLiteral("pics/p.png"))));
    const QByteArray json = R"({"width": 6, "height": 4, "baseImage": "pics/p.png",
        "layers": [{"mappings": [{"regionMask": {"file": "pics/p.png"}}]}]})";
    QFile f(dir.filePath(QStringLiteral("scene.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
    // Closing flushes the buffered text to disk; the loader opens the file by name and could
    // otherwise find it empty.
    f.close();
    Scene s;
    QString error;
    // The loader gets no directory besides the scene's own path, so the picture can be found only
    // by resolving pics/p.png against the folder of scene.json.
    ASSERT_TRUE(loadSceneFile(f.fileName(), s, &error)) << error.toStdString();
    EXPECT_EQ(s.baseImage.pixel(5, 3), qRgb(10, 20, 30));
    // Dark picture pixels mark the region (bit 0).
    EXPECT_EQ(s.layers[0].mappings[0].regionMask.pixelIndex(2, 2), 0);
}

// The programs land beside the test binary; the environment may say otherwise.
QString binDir() {
    const QString env = qEnvironmentVariable("LOOMSIM_BIN_DIR");
    return env.isEmpty() ? QCoreApplication::applicationDirPath() : env;
}
// Where the samples are found: the environment variable wins if it is set and not empty, otherwise
// the path fixed at build time is used. The macro must expand to a string literal, since
// QStringLiteral accepts nothing else.
QString sourceDir() {
    const QString env = qEnvironmentVariable("LOOMSIM_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(LOOMSIM_DZT_SOURCE_DIR) : env;
}
QString program() { return QDir(binDir()).filePath(QStringLiteral("loomsim-dzt")); }

// Runs the program to its end and returns its exit code. The result is -1 if it could not be
// started or did not finish within 120,000 ms, and -2 if it crashed, so neither is mistaken for
// the codes 0, 1 and 2 that the tests expect. On -1 the output arrays stay as they were.
int run(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr) {
    QProcess p;
    p.start(program(), args);
    if (!p.waitForFinished(120000)) return -1;
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
}

TEST(DztProgram, BadSceneExitsWithTwoAndNamesTheFault) {
    QTemporaryDir dir;
    const QString scene = dir.filePath(QStringLiteral("bad.json"));
    QFile f(scene);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"width": 4, "height": 3, "layers": [{"nmae": "x"}]})");
    f.close();
    QByteArray err;
    // Exit code 2 stands for a request the program cannot accept: a faulty scene here, an unknown
    // command at the end of this test.
    EXPECT_EQ(run({QStringLiteral("build"), scene, dir.filePath(QStringLiteral("out.dzt"))}, nullptr, &err), 2);
    EXPECT_TRUE(err.contains("layers[0]: unknown key 'nmae'")) << err.toStdString();
    // A refused scene must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.dzt"))));
    EXPECT_EQ(run({QStringLiteral("frobnicate")}), 2);
}

TEST(DztProgram, SampleBuildsAndInspectsAsSceneSays) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("cushion.dzt"));
    const QString sample = QDir(sourceDir()).filePath(QStringLiteral("samples/cushion.json"));
    QByteArray err;
    ASSERT_EQ(run({QStringLiteral("build"), sample, out}, nullptr, &err), 0) << err.toStdString();
    QByteArray json;
    ASSERT_EQ(run({QStringLiteral("inspect"), out}, &json), 0);
    const QJsonObject r = QJsonDocument::fromJson(json).object();
    // The default of -1 matters: a missing code would otherwise read as 0 and pass for success.
    EXPECT_EQ(r["result"].toObject()["code"].toInt(-1), 0);
    EXPECT_EQ(r["documentVersion"].toInt(), 300);
    const QJsonArray layers = r["document"].toObject()["layers"].toArray();
    ASSERT_EQ(layers.size(), 2);
    const QJsonObject cushion = layers[1].toObject()["mappings"].toArray()[0].toObject();
    EXPECT_EQ(cushion["xUnitCount"].toInt(), 40);
    // Every node of the cushion is given, so its light follows the dome and
    // the creases (a coarse key lattice at the edges and the zero crossings
    // of the shape left it flat).
    EXPECT_EQ(cushion["keyColumns"].toArray().size(), 40);
    EXPECT_TRUE(cushion["pattern"].toObject()["present"].toBool());
    EXPECT_EQ(cushion["patternTarget"].toInt(), 1);

    // Every key node of the sample lies on its drawn region.
    TN3D doc;
    // Reads the built file with the library itself, because the check below needs the mesh nodes
    // and the mask pixels one by one.
    ASSERT_EQ(loadTemplateFile(out, doc), kOk);
    for (const auto& l : doc.layers)
        for (const auto& m : l->mappings) {
            int inside = 0, key = 0, deep = 0;
            for (const MeshNode& n : m->meshPoints) {
                if (!n.keyFlag) continue;
                ++key;
                deep += std::fabs(n.depth) > 1;
                // A node may sit on or past the picture's edge, so its pixel is clamped before it
                // is used to address the mask.
                const int x = std::clamp(int(n.x), 0, doc.width - 1), y = std::clamp(int(n.y), 0, doc.height - 1);
                // The outline is drawn through the boundary nodes, so test a
                // pixel nudged towards the inside as well.
                bool in = false;
                // Searches the 5 x 5 pixels around the node and stops at the first one inside the
                // region, so a node up to two pixels outside the drawn outline still counts.
                for (int dy = -2; dy <= 2 && !in; ++dy)
                    for (int dx = -2; dx <= 2 && !in; ++dx) {
                        // Clamped again because the shift can leave the picture: at x = 0 the five
                        // steps look at columns 0, 0, 0, 1 and 2.
                        const int xx = std::clamp(x + dx, 0, doc.width - 1), yy = std::clamp(y + dy, 0, doc.height - 1);
                        in = !(m->regionMask.constScanLine(yy)[xx >> 3] & (0x80 >> (xx & 7)));
                    }
                inside += in;
            }
            // Guards the next check, which a mapping without key nodes would pass as 0 == 0.
            EXPECT_GT(key, 0);
            EXPECT_EQ(inside, key);
            // More than half of the key nodes must have a depth beyond 1 in either direction; a
            // mesh that came out flat would fail here.
            EXPECT_GT(deep, key / 2) << "the key lattice samples the shape's depth";
        }
}

TEST(DztProgram, InspectNamesTheRecordVersions) {
    // Filled in directly instead of parsed from JSON, so the test covers the writer and the
    // inspect command without the parser.
    Scene s;
    s.width = 9;
    s.height = 7;
    s.documentVersion = 250;
    LayerSpec a, b;
    a.version = 5;
    a.layerImage = QImage(3, 2, QImage::Format_ARGB32);
    a.layerImage.fill(Qt::red);
    a.mappings.resize(1);
    a.mappings[0].version = 6;
    b.version = 6;
    b.extraCount = 1;
    b.extraBlock = {9, 9};
    b.mappings.resize(2);
    b.mappings[0].version = 7;
    b.mappings[1].version = 3;
    b.mappings[1].pattern = QImage(2, 2, QImage::Format_ARGB32);
    b.mappings[1].pattern.fill(Qt::blue);
    // The layers are copied in here, so later changes to a or b would not reach the scene; the
    // third layer is therefore changed through the list.
    s.layers = {a, b, LayerSpec{}};
    s.layers[2].version = 0;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.dzt"));
    QString error;
    ASSERT_TRUE(writeTemplateFile(s, path, &error)) << error.toStdString();
    QByteArray json;
    ASSERT_EQ(run({QStringLiteral("inspect"), path, QStringLiteral("--compact")}, &json), 0);
    const QJsonObject r = QJsonDocument::fromJson(json).object();
    // Order counts in this comparison: the layers must appear as stored, and the second one's
    // mappings as 7 then 3. A layer without mappings still gets its entry, with an empty list.
    const QJsonArray expected{QJsonObject{{"version", 5}, {"mappingVersions", QJsonArray{6}}},
                              QJsonObject{{"version", 6}, {"mappingVersions", QJsonArray{7, 3}}},
                              QJsonObject{{"version", 0}, {"mappingVersions", QJsonArray{}}}};
    EXPECT_EQ(r["recordVersions"].toArray(), expected);
    EXPECT_EQ(r["documentVersion"].toInt(), 250);
    // The test does not set this one, so 4 is the value a scene gets when none is given.
    EXPECT_EQ(r["sectionVersion"].toInt(), 4);
}

TEST(DztProgram, InspectReportsDamagedFilesWithoutFailingHard) {
    QTemporaryDir dir;
    Scene s;
    s.width = 8;
    s.height = 6;
    s.layers.resize(1);
    s.layers[0].name = QStringLiteral("abcdefgh");
    const QByteArray whole = writeTemplate(s);
    // The name serves as a marker for finding the layer record in the bytes; four bytes further
    // on, the cut falls in the middle of it.
    const int inLayer = int(whole.indexOf("abcdefgh")) + 4;
    // Also catches a marker that was not found: indexOf would give -1, inLayer would be 3, and the
    // last cut would land in the header instead.
    ASSERT_GT(inLayer, 8200);
    // Cut inside the header, the palette, the skipped block, the pictures and
    // the layer record. (A cut in the document mask is no failure: a stored
    // picture that cannot be read leaves a null picture.)
    for (int cut : {10, 500, 8200, 8400, inLayer}) {
        const QString path = dir.filePath(QStringLiteral("cut%1.dzt").arg(cut));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(whole.left(cut));
        f.close();
        QByteArray json;
        // A damaged file gives exit code 1, apart from the 2 used for a bad request, and the JSON
        // report must still come out complete enough to parse.
        EXPECT_EQ(run({QStringLiteral("inspect"), path, QStringLiteral("--compact")}, &json), 1) << cut;
        const QJsonObject r = QJsonDocument::fromJson(json).object()["result"].toObject();
        EXPECT_EQ(r["hex"].toString(), QStringLiteral("0x10000104")) << cut;
        EXPECT_EQ(r["text"].toString(), QStringLiteral("read error"));
        EXPECT_TRUE(r.contains(QStringLiteral("stoppedAt")));
        // The reason names the end of the data, as a status line would.
        EXPECT_TRUE(r["reason"].toString().startsWith(QStringLiteral("truncated at byte %1 while reading ").arg(cut)))
            << cut << ": " << r["reason"].toString().toStdString();
    }
}

}  // namespace
}  // namespace loom::dzt
