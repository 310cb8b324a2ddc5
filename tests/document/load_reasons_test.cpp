// Why a template load failed, for damaged and oversized templates: every
// case names the part of the file, the offset or the limit, in the exact
// words a status line shows after "template load failed: ". The templates
// are made by the template tool's writer and then cut or patched.
#include "core/read_report.h"
#include "core/result_codes.h"
#include "document/template_reader.h"
#include "document/template_report.h"
#include "document/tn3d.h"
#include "tools/dzt/scene.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace loom {
namespace {

constexpr int kWidth = 40, kHeight = 30;

// A picture that does not compress to nothing, so that cuts can fall inside
// its block.
QImage noise(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgba((x * 37 + y * 11 + seed) & 255, (x * y + seed * 3) & 255, (x ^ y) * 5 & 255, 255));
    return image;
}

// Every byte set, padding included, so that the same mask always writes the
// same bytes and a record can be found in the file by its own bytes.
QImage allSetMask() {
    QImage mask(kWidth, kHeight, QImage::Format_Mono);
    mask.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    std::memset(mask.bits(), 0xFF, std::size_t(mask.sizeInBytes()));
    return mask;
}

dzt::MappingSpec mapping(double shift) {
    dzt::MappingSpec m;
    m.xUnitCount = 3;
    m.yUnitCount = 3;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) m.nodes.push_back({x * 15.0 + shift, y * 12.0 + shift, 0, 0, false});
    m.regionMask = allSetMask();
    return m;
}

// One layer with its own picture and two mapping regions, a grid record
// whose first point is easy to find, a document mask and a vector section.
dzt::Scene scene() {
    dzt::Scene s;
    s.width = kWidth;
    s.height = kHeight;
    s.baseImage = noise(kWidth, kHeight, 1);
    dzt::LayerSpec layer;
    layer.name = QStringLiteral("front");
    layer.layerImage = noise(kWidth, kHeight, 2);
    layer.mappings = {mapping(0), mapping(1)};
    s.layers = {layer};
    dzt::GridSpec grid;
    grid.columns = 2;
    grid.rows = 1;
    grid.points = {{0x5A5A5A5A, 1, 0.5, 1}, {2, 3, 0.25, 0}};
    s.grids = {grid};
    s.layerMask = allSetMask();
    s.vector = dzt::VectorSectionSpec{};
    return s;
}

// Where the parts of the written scene lie.
struct Layout {
    int pictures = 0, section = 0, skipped = 0;
    int layer = 0, mapping0 = 0, mapping1 = 0, layerPicture = 0, grid = 0, mask = 0, vector = 0;
};

Layout layoutOf(const dzt::Scene& s, const QByteArray& bytes) {
    Layout l;
    const QJsonObject offsets = inspectTemplate(bytes, Limits{}).value("offsets").toObject();
    l.pictures = offsets.value("pictures").toInt();
    l.section = offsets.value("documentSection").toInt();
    l.skipped = offsets.value("skippedBlock").toInt();
    l.layer = bytes.indexOf(dzt::writeLayerRecord(s.layers[0], s.width, s.height), l.section);
    l.mapping0 = bytes.indexOf(dzt::writeMappingRecord(s.layers[0].mappings[0], s.width, s.height), l.layer);
    l.mapping1 = bytes.indexOf(dzt::writeMappingRecord(s.layers[0].mappings[1], s.width, s.height), l.mapping0 + 1);
    l.layerPicture = bytes.indexOf(dzt::writeImageBlockBytes(s.layers[0].layerImage), l.mapping1);
    const char marker[] = {0x5A, 0x5A, 0x5A, 0x5A};
    l.grid = bytes.indexOf(QByteArray(marker, 4), l.layerPicture);
    l.mask = bytes.indexOf(dzt::writeImageBlockBytes(s.layerMask), l.grid);
    l.vector = s.vector ? bytes.size() - dzt::writeVectorSection(*s.vector).size() : bytes.size();
    return l;
}

struct Outcome {
    ResultCode code = kOk;
    std::string reason;
};

Outcome load(const QByteArray& bytes, const Limits& limits = Limits{}, std::uint64_t budget = 0, TN3D* into = nullptr) {
    ReadReport report;
    TemplateLoadOptions options;
    options.limits = limits;
    options.memoryBudget = budget;
    options.report = &report;
    VectorObjectSet set;
    options.objectSet = &set;
    TN3D doc;
    TN3D& target = into ? *into : doc;
    const ResultCode code = loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              std::size_t(bytes.size()), target, options);
    return {code, report.failed() ? report.message() : std::string()};
}

void putI32(QByteArray& bytes, int at, std::int32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(std::uint32_t(value) >> (8 * i));
}

std::string at(int offset) { return std::to_string(offset); }

TEST(LoadReasons, CutTemplatesNameWhereTheDataRanOut) {
    const dzt::Scene s = scene();
    const QByteArray whole = dzt::writeTemplate(s);
    const Layout l = layoutOf(s, whole);
    ASSERT_EQ(load(whole).code, kOk);
    ASSERT_GT(l.layer, l.section);
    ASSERT_GT(l.mapping1, l.mapping0);
    ASSERT_GT(l.layerPicture, l.mapping1);
    ASSERT_GT(l.grid, l.layerPicture);
    ASSERT_GT(l.mask, l.grid);

    // Mapping records: version, mesh version, flag, two counts, then nodes.
    const int meshNodes = 4 + 4 + 1 + 4 + 4;
    const int regionMask = meshNodes + 9 * 40 + 1;
    const int mapping1End = l.mapping1 + dzt::writeMappingRecord(s.layers[0].mappings[1], s.width, s.height).size();
    const struct {
        const char* name;
        int cut;
        const char* where;
    } cases[] = {
        {"header", 20, "header"},
        {"palette count", 33, "palette section"},
        {"palette entries", 200, "palette section"},
        {"skipped block", l.skipped + 500, "skipped block"},
        {"document version", l.pictures - 2, "document version"},
        {"stored result", l.pictures + 30, "stored pictures"},
        {"document section colours", l.section + 10, "document section"},
        {"layer record", l.layer + 30, "layer 0"},
        {"first mapping's mesh", l.mapping0 + meshNodes + 100, "layer 0 mapping 0 mesh"},
        {"first mapping's region mask", l.mapping0 + regionMask + 14, "layer 0 mapping 0 region mask"},
        {"second mapping's mesh", l.mapping1 + meshNodes + 120, "layer 0 mapping 1 mesh"},
        {"second mapping's settings", mapping1End - 10, "layer 0 mapping 1"},
        {"layer picture", l.layerPicture + 20, "layer 0 picture"},
        {"grid points", l.grid + 10, "grid records"},
    };
    for (const auto& c : cases) {
        const Outcome out = load(whole.left(c.cut));
        EXPECT_EQ(out.code, kReadError) << c.name;
        EXPECT_EQ(out.reason, "truncated at byte " + at(c.cut) + " while reading " + c.where) << c.name;
    }
    // A short last picture is a null picture, and the vector section's
    // outcome never fails the load: neither leaves a reason.
    for (const int cut : {l.mask + 20, l.vector + 3}) {
        const Outcome out = load(whole.left(cut));
        EXPECT_EQ(out.code, kOk) << cut;
        EXPECT_EQ(out.reason, "") << cut;
    }
}

TEST(LoadReasons, SizesNameTheLimitTheyExceed) {
    dzt::Scene oldLayer = scene();
    oldLayer.layers[0].version = 9;  // pictures as toolkit bitmaps of their stored size
    oldLayer.layers[0].layerImage = noise(100, 100, 3);
    dzt::Scene narrow = oldLayer;
    narrow.layers[0].layerImage = noise(100, 10, 4);
    dzt::Scene wideLayer = scene();
    wideLayer.layers[0].width = 200;
    wideLayer.layers[0].height = 100;
    Limits few;
    few.maxPixels = 5000;
    Limits tiny;
    tiny.maxPixels = 1000;
    Limits thin;
    thin.maxDimension = 64;

    const struct {
        const char* name;
        dzt::Scene scene;
        Limits limits;
        const char* reason;
    } cases[] = {
        {"document", scene(), tiny, "document 40 \u00d7 30 exceeds [Limits] MaxPixels 1000"},
        {"layer", wideLayer, few, "layer 0 200 \u00d7 100 exceeds [Limits] MaxPixels 5000"},
        {"layer picture", oldLayer, few, "layer 0 picture 100 \u00d7 100 exceeds [Limits] MaxPixels 5000"},
        {"layer picture side", narrow, thin, "layer 0 picture 100 \u00d7 10 exceeds the largest side 64"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(load(dzt::writeTemplate(c.scene)).code, kOk) << c.name << ": within the built-in limits";
        const Outcome out = load(dzt::writeTemplate(c.scene), c.limits);
        EXPECT_EQ(out.code, kReadError) << c.name;
        EXPECT_EQ(out.reason, c.reason) << c.name;
    }
}

TEST(LoadReasons, BudgetRefusalSaysWhatWasLeft) {
    const QByteArray bytes = dzt::writeTemplate(scene());
    // The document's work picture and stored result fit, the photograph does not.
    const std::uint64_t picture = std::uint64_t(kWidth) * kHeight * 4;
    const Outcome out = load(bytes, Limits{}, 2 * picture + 100);
    EXPECT_EQ(out.code, kReadError);
    EXPECT_EQ(out.reason,
              "stored pictures needs 4800 bytes, beyond the load's picture budget (100 of 9700 bytes left)");
    // The layer's own pictures come after the document's.
    const Outcome layer = load(bytes, Limits{}, 3 * picture + 2000);
    EXPECT_EQ(layer.code, kReadError);
    EXPECT_EQ(layer.reason.rfind("layer 0 ", 0), 0u) << layer.reason;
}

TEST(LoadReasons, VersionsSayWhatIsReadable) {
    const struct {
        std::uint16_t format;
        std::int32_t document;
        ResultCode code;
        const char* reason;
    } cases[] = {
        {251, 300, kVersionTooNew, "format version 251 is newer than 250, the newest this reader reads"},
        {250, 99, kVersionTooOld, "document version 99 is older than 100, the oldest this reader reads"},
        {250, 301, kVersionTooNew, "document version 301 is newer than 300, the newest this reader reads"},
    };
    for (const auto& c : cases) {
        dzt::Scene s = scene();
        s.formatVersion = c.format;
        s.documentVersion = c.document;
        const Outcome out = load(dzt::writeTemplate(s));
        EXPECT_EQ(out.code, c.code) << c.reason;
        EXPECT_EQ(out.reason, c.reason);
    }
}

TEST(LoadReasons, BadCountsAndDamagedFieldsNameTheirValue) {
    const dzt::Scene base = scene();
    const int maskBytes = dzt::writeImageBlockBytes(base.layerMask).size();
    const int vectorBytes = dzt::writeVectorSection(*base.vector).size();

    dzt::Scene many = base;
    many.grids.assign(1001, dzt::GridSpec{});
    const QByteArray manyBytes = dzt::writeTemplate(many);
    const int manyCount = manyBytes.size() - vectorBytes - maskBytes - 1001 * 8 - 4;
    const Outcome tooMany = load(manyBytes);
    EXPECT_EQ(tooMany.code, kReadError);
    EXPECT_EQ(tooMany.reason,
              "grid record count 1001 exceeds 1000 at byte " + at(manyCount) + " while reading grid records");

    dzt::Scene negative = base;
    negative.grids = {dzt::GridSpec{-1, 2, {}}};
    const QByteArray negativeBytes = dzt::writeTemplate(negative);
    const int negativeSize = negativeBytes.size() - vectorBytes - maskBytes - 8;
    const Outcome negativeGrid = load(negativeBytes);
    EXPECT_EQ(negativeGrid.code, kReadError);
    EXPECT_EQ(negativeGrid.reason,
              "grid record 0 size -1 \u00d7 2 is negative at byte " + at(negativeSize) + " while reading grid records");

    // Grid points the file cannot hold are the short read they would be.
    QByteArray hugeBytes = negativeBytes;
    putI32(hugeBytes, negativeSize, 100000);
    putI32(hugeBytes, negativeSize + 4, 100000);
    const Outcome hugeGrid = load(hugeBytes);
    EXPECT_EQ(hugeGrid.code, kReadError);
    EXPECT_EQ(hugeGrid.reason, "truncated at byte " + at(hugeBytes.size()) + " while reading grid records");

    // A negative name length ends the layer record and the loop reads on
    // where it stopped; when the load then fails, it is named as the cause.
    QByteArray name = dzt::writeTemplate(base);
    const Layout l = layoutOf(base, name);
    const int nameLength = l.layer + 4 + 8 + 24 + 1 + 16 + 4 + 8;
    putI32(name, nameLength, -5);
    EXPECT_EQ(load(name).code, kOk) << "here the stream happens to read on to its end";
    const Outcome badName = load(name.left(nameLength + 10));
    EXPECT_EQ(badName.code, kReadError);
    EXPECT_EQ(badName.reason, "name length -5 is negative at byte " + at(nameLength) + " while reading layer 0");

    // A mesh size that cannot be: the mesh ends there and the record reads
    // on from its nodes.
    QByteArray mesh = dzt::writeTemplate(base);
    putI32(mesh, l.mapping1 + 9, -3);
    const Outcome badMesh = load(mesh);
    EXPECT_EQ(badMesh.code, kReadError);
    EXPECT_EQ(badMesh.reason,
              "size -3 \u00d7 3 is negative at byte " + at(l.mapping1 + 9) + " while reading layer 0 mapping 1 mesh");
}

TEST(LoadReasons, DamagedCompressedPictures) {
    const dzt::Scene s = scene();
    const QByteArray whole = dzt::writeTemplate(s);
    const Layout l = layoutOf(s, whole);

    // Damaged compressed data makes that picture null and nothing else: the
    // load succeeds, and a failure further on is still named for itself.
    QByteArray damaged = whole;
    for (int i = 30; i < 60; ++i) damaged[l.layerPicture + i] = char(0xA5);
    TN3D doc;
    const Outcome out = load(damaged, Limits{}, 0, &doc);
    EXPECT_EQ(out.code, kOk);
    EXPECT_EQ(out.reason, "");
    ASSERT_EQ(doc.layers.size(), 1u);
    ASSERT_TRUE(doc.layers[0]->layerImage);
    EXPECT_TRUE(doc.layers[0]->layerImage->isNull());
    const Outcome cut = load(damaged.left(l.grid + 10));
    EXPECT_EQ(cut.code, kReadError);
    EXPECT_EQ(cut.reason, "truncated at byte " + at(l.grid + 10) + " while reading grid records");

    // A row of a row-wise block that claims more than the file holds.
    QByteArray row = whole;
    const int maskBlock = l.mapping0 + 4 + 4 + 1 + 4 + 4 + 9 * 40 + 1;
    putI32(row, maskBlock + 16, 0x7FFFFFFF);
    const Outcome longRow = load(row);
    EXPECT_EQ(longRow.code, kReadError);
    EXPECT_EQ(longRow.reason, "truncated at byte " + at(row.size()) + " while reading layer 0 mapping 0 region mask");
}

TEST(LoadReasons, AFileThatCannotBeReadSaysSo) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ReadReport report;
    TemplateLoadOptions options;
    options.report = &report;
    TN3D doc;
    EXPECT_EQ(loadTemplateFile(dir.path(), doc, options), kReadError);
    EXPECT_EQ(report.message().rfind("file could not be read", 0), 0u) << report.message();

    // A successful load leaves no reason behind.
    QFile file(dir.filePath("t.dzt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(dzt::writeTemplate(scene()));
    file.close();
    TN3D loaded;
    EXPECT_EQ(loadTemplateFile(file.fileName(), loaded, options), kOk);
    EXPECT_FALSE(report.failed());
}

TEST(LoadReasons, TheTemplateReportShowsTheReason) {
    const dzt::Scene s = scene();
    const QByteArray whole = dzt::writeTemplate(s);
    const Layout l = layoutOf(s, whole);
    const QJsonObject cut = inspectTemplate(whole.left(l.layer + 30), Limits{}).value("result").toObject();
    EXPECT_EQ(cut.value("text").toString(), QStringLiteral("read error"));
    EXPECT_EQ(cut.value("reason").toString(),
              "truncated at byte " + QString::number(l.layer + 30) + " while reading layer 0");
    EXPECT_FALSE(cut.contains("refused"));

    Limits tiny;
    tiny.maxPixels = 1000;
    const QJsonObject refused = inspectTemplate(whole, tiny).value("result").toObject();
    EXPECT_EQ(refused.value("refused").toString(),
              QString::fromUtf8("document 40 \u00d7 30 exceeds [Limits] MaxPixels 1000"));
    EXPECT_EQ(refused.value("reason").toString(), refused.value("refused").toString());

    EXPECT_FALSE(inspectTemplate(whole, Limits{}).value("result").toObject().contains("reason"));
}

}  // namespace
}  // namespace loom
