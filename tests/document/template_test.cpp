// Whole template files: result codes, both picture generations, sections,
// grid records, the document mask, the vector section, damaged files.
#include "core/parallel.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "memory_peak.h"
#include "support/raw_bytes.h"
#include "tools/dzt/writer.h"

#include "palette/palette.h"
#include "vector/vector_object_set.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace loom {
namespace {

using test::putWord;
using test::RawBytes;
using test::toBytes;
using test::wordAt;

// A small document with every kind of content a template carries.
dzt::Scene sourceDocument(int w = 12, int h = 9) {
    dzt::Scene doc;
    doc.width = w;
    doc.height = h;
    doc.packing = 0;  // older 24-bit pictures stored raw
    doc.baseImage = QImage(w, h, QImage::Format_ARGB32);
    doc.outputImage = QImage(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            doc.baseImage.setPixel(x, y, qRgb(x * 20, y * 25, 7));
            doc.outputImage.setPixel(x, y, qRgb(255 - x, 3, y));
        }
    doc.layerMask = test::monoPicture(w, h, true);
    doc.layerMask.scanLine(2)[0] = 0x0F;
    doc.documentFlag = 5;
    doc.colours = {QColor(10, 20, 30), QColor(40, 50, 60), QColor(70, 80, 90)};
    for (int i = 0; i < 2; ++i) {
        dzt::LayerSpec layer;
        layer.name = QStringLiteral("layer %1").arg(i);
        dzt::MappingSpec region;  // region mask: all free at the document size
        region.xUnitCount = 2;
        region.yUnitCount = 2;
        region.nodes.resize(4);
        region.patternTarget = i + 1;
        layer.mappings.push_back(region);
        doc.layers.push_back(layer);
    }
    doc.selectedLayer = 1;
    doc.rulerLength = 50;
    doc.rulerStart = QPoint(1, 2);
    doc.rulerEnd = QPoint(31, 42);
    return doc;
}

// Every layer and region record at the given versions.
dzt::Scene withRecordVersions(dzt::Scene doc, int layerVersion, int regionVersion) {
    for (dzt::LayerSpec& l : doc.layers) {
        l.version = layerVersion;
        for (dzt::MappingSpec& m : l.mappings) m.version = regionVersion;
    }
    return doc;
}

std::vector<std::uint8_t> templateBytes(const dzt::Scene& doc) { return toBytes(dzt::writeTemplate(doc)); }

// Bytes before the document version: header, palette section, skipped block.
// The writer ends a file of a document version no reader takes right after
// that version.
std::size_t bodyStart(dzt::Scene doc) {
    doc.documentVersion = 99;
    const std::vector<std::uint8_t> bytes = templateBytes(doc);
    EXPECT_EQ(wordAt(bytes, bytes.size() - 4), 99u);
    return bytes.size() - 4;
}

ResultCode load(const std::vector<std::uint8_t>& bytes, TN3D& doc, const TemplateLoadOptions& options = {}) {
    return loadTemplateBytes(bytes.data(), bytes.size(), doc, options);
}

TEST(TemplateFile, Version300RoundTrip) {
    const dzt::Scene src = sourceDocument();
    TN3D doc;
    ASSERT_EQ(load(templateBytes(src), doc), kOk);
    EXPECT_EQ(doc.width, 12);
    EXPECT_EQ(doc.baseImage, src.baseImage);
    EXPECT_EQ(doc.outputImage, src.outputImage);
    EXPECT_EQ(doc.layerMask.constScanLine(2)[0], 0x0F);
    EXPECT_EQ(doc.documentFlag, 5);
    EXPECT_EQ(doc.colour2, QColor(40, 50, 60));
    ASSERT_EQ(doc.layers.size(), 2u);
    EXPECT_EQ(doc.layers[1]->name, QStringLiteral("layer 1"));
    EXPECT_EQ(doc.layers[1]->mappings[0]->patternTarget, 2);
    EXPECT_EQ(doc.selectedLayerIndex, 1);
    EXPECT_EQ(doc.rulerLength, 50);
    EXPECT_EQ(doc.rulerEnd, QPoint(31, 42));
    EXPECT_DOUBLE_EQ(doc.rulerScale(), 1.0);
    EXPECT_EQ(doc.layerComposite, nullptr);  // built by the job after loading
    EXPECT_EQ(doc.workImage.size(), QSize(12, 9));
}

TEST(TemplateFile, OlderDocumentVersionsUseToolkitPictures) {
    const dzt::Scene src = sourceDocument();
    for (int version : {105, 110, 120, 299}) {
        SCOPED_TRACE(version);
        dzt::Scene older = withRecordVersions(src, 9, 9);
        older.documentVersion = version;
        TN3D doc;
        ASSERT_EQ(load(templateBytes(older), doc), kOk);
        EXPECT_EQ(doc.baseImage.format(), QImage::Format_ARGB32);
        EXPECT_EQ(doc.baseImage.pixel(11, 8), src.baseImage.pixel(11, 8));
        EXPECT_EQ(doc.outputImage.pixel(3, 1), src.outputImage.pixel(3, 1));
        // Below 120 the mask stays as sizing left it: all bits 1.
        EXPECT_EQ(doc.layerMask.constScanLine(2)[0], version >= 120 ? 0x0F : 0xFF);
        EXPECT_EQ(doc.layers.size(), 2u);
    }
}

TEST(TemplateFile, CompressedOlderPicturesWithHeaderPacking) {
    // Packing 2 in the header: the 24-bit pictures' blocks are zlib, or raw
    // under a length where compression does not pay; the reader takes both.
    dzt::Scene smooth = sourceDocument();
    smooth.documentVersion = 200;
    smooth.packing = 2;
    dzt::Scene noisy = smooth;
    std::uint32_t seed = 12345;
    for (QImage* picture : {&noisy.baseImage, &noisy.outputImage})
        for (int y = 0; y < picture->height(); ++y)
            for (int x = 0; x < picture->width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                picture->setPixel(x, y, 0xFF000000u | (seed >> 8));
            }
    const std::uint32_t rawSize = std::uint32_t((smooth.width * 24 + 31) / 32 * 4 * smooth.height);
    for (const dzt::Scene* src : {&smooth, &noisy}) {
        const std::vector<std::uint8_t> block = toBytes(dzt::writePixelBlockBytes(src->baseImage, 24, 2));
        const bool raw = src == &noisy;
        if (raw)
            ASSERT_EQ(wordAt(block, 0), rawSize) << "stored raw under its length";
        else
            ASSERT_LT(wordAt(block, 0), rawSize) << "stored compressed";
        TN3D doc;
        ASSERT_EQ(load(templateBytes(*src), doc), kOk) << raw;
        EXPECT_EQ(doc.baseImage.pixel(5, 5), src->baseImage.pixel(5, 5)) << raw;
        EXPECT_EQ(doc.outputImage.pixel(11, 8), src->outputImage.pixel(11, 8)) << raw;
    }
}

TEST(TemplateFile, ResultCodes) {
    struct Case {
        const char* name;
        dzt::Scene doc;
        ResultCode expected;
    };
    auto with = [](auto change) {
        dzt::Scene d = sourceDocument();
        change(d);
        return d;
    };
    const std::vector<Case> cases = {
        {"format 251", with([](dzt::Scene& d) { d.formatVersion = 251; }), kVersionTooNew},
        {"format 250", with([](dzt::Scene&) {}), kOk},
        {"document 99", with([](dzt::Scene& d) { d.documentVersion = 99; }), kVersionTooOld},
        {"document 100", with([](dzt::Scene& d) { d.documentVersion = 100; }), kOk},
        {"document 301", with([](dzt::Scene& d) { d.documentVersion = 301; }), kVersionTooNew},
        {"format 242 palette mode 1", with([](dzt::Scene& d) { d.formatVersion = 242; }), kOk},
        {"format 243 palette mode 2", with([](dzt::Scene& d) { d.formatVersion = 243; }), kOk},
        {"skip selector 0", with([](dzt::Scene& d) { d.skipSelector = 0; }), kOk},
        {"skip selector 24", with([](dzt::Scene& d) { d.skipSelector = 24; }), kOk},
        {"section version 1", with([](dzt::Scene& d) { d.sectionVersion = 1; }), kOk},
        {"section version 3", with([](dzt::Scene& d) { d.sectionVersion = 3; }), kOk},
    };
    for (const Case& c : cases) {
        TN3D doc;
        EXPECT_EQ(load(templateBytes(c.doc), doc), c.expected) << c.name;
    }
    TN3D doc;
    EXPECT_EQ(load(std::vector<std::uint8_t>(10, 0), doc), kReadError) << "10 bytes";
    EXPECT_STREQ(resultCodeText(kVersionTooOld), "version too old");
}

TEST(TemplateFile, PaletteModeFollowsTheFormatVersion) {
    // The writer stores each generation's own layout; reading it in the
    // other one would misplace every later field.
    for (int format : {242, 243}) {
        dzt::Scene src = sourceDocument();
        src.formatVersion = std::uint16_t(format);
        std::vector<std::uint8_t> bytes = templateBytes(src);
        ASSERT_EQ(bytes[2] | bytes[3] << 8, format) << "the header's format version";
        bytes[2] = std::uint8_t(format == 242 ? 243 : 242);
        TN3D doc;
        EXPECT_NE(load(bytes, doc), kOk) << format;
    }
}

TEST(TemplateFile, SectionVersionZeroHasNoLayersAndGridsFollow) {
    dzt::Scene src = sourceDocument();
    src.sectionVersion = 0;
    dzt::GridSpec g;
    g.columns = 2;
    g.rows = 1;
    g.points = {dzt::GridPoint{1, 2, 0.5, 7}, dzt::GridPoint{3, 4, 1.5, 8}};
    src.grids = {g, dzt::GridSpec{}};
    TN3D doc;
    ASSERT_EQ(load(templateBytes(src), doc), kOk);
    EXPECT_TRUE(doc.layers.empty());
    EXPECT_EQ(doc.rulerLength, 0);
    ASSERT_EQ(doc.gridRecordCount, 2);
    EXPECT_EQ(doc.gridRecords[0]->points[1], QPoint(3, 4));
    EXPECT_EQ(doc.gridRecords[0]->values[1], 1.5);
    EXPECT_EQ(doc.gridRecords[0]->flags[0], 7);
    EXPECT_TRUE(doc.gridRecords[1]->points.empty());
    EXPECT_EQ(doc.layerMask.constScanLine(2)[0], 0x0F);
}

TEST(TemplateFile, OlderSectionsUseWindowsColoursAndFewerFields) {
    dzt::Scene src = sourceDocument();
    src.colours[0] = QColor(1, 2, 3, 4);
    for (int sv : {1, 2, 3, 4}) {
        src.sectionVersion = sv;
        TN3D doc;
        ASSERT_EQ(load(templateBytes(src), doc), kOk) << sv;
        EXPECT_EQ(doc.colour1, sv >= 4 ? QColor(1, 2, 3, 4) : QColor(1, 2, 3)) << sv;
        EXPECT_EQ(doc.selectedLayerIndex, sv >= 2 ? 1 : 0) << sv;
        EXPECT_EQ(doc.rulerStart, sv >= 3 ? QPoint(1, 2) : QPoint(0, 0)) << sv;
    }
}

TEST(TemplateFile, EmptyStoredMaskLoadsAsNullPicture) {
    dzt::Scene src = sourceDocument();
    src.emptyLayerMask = true;
    TN3D doc;
    ASSERT_EQ(load(templateBytes(src), doc), kOk);
    EXPECT_TRUE(doc.layerMask.isNull());
}

TEST(TemplateFile, LeastSignificantBitFirstMaskIsReorderedOnLoad) {
    // Pixel 0..3 excluded (bits 0), pixel 4..7 free: as a most-significant-bit
    // first byte this is 0x0F whichever bit order the file used. The template
    // writer stores masks most significant bit first, so the file's last
    // block, the mask, is replaced by the block of the other order.
    const dzt::Scene src = sourceDocument();
    std::vector<std::uint8_t> bytes = templateBytes(src);
    const std::vector<std::uint8_t> stored = toBytes(dzt::writeImageBlockBytes(src.layerMask));
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), bytes.end() - std::ptrdiff_t(stored.size())));
    bytes.resize(bytes.size() - stored.size());
    const QImage lsb = src.layerMask.convertToFormat(QImage::Format_MonoLSB);
    ASSERT_EQ(lsb.constScanLine(2)[0], 0xF0);
    RawBytes mask;
    writeImageBlock(mask, lsb);
    test::append(bytes, mask.bytes());
    TN3D doc;
    ASSERT_EQ(load(bytes, doc), kOk);
    EXPECT_EQ(doc.layerMask.format(), QImage::Format_Mono);
    EXPECT_EQ(doc.layerMask.constScanLine(2)[0], 0x0F);
}

TEST(TemplateFile, NoLayersKeepTheCompositeNullAndReadTheRuler) {
    dzt::Scene src = sourceDocument();
    src.layers.clear();
    src.sectionVersion = 3;
    TN3D doc;
    ASSERT_EQ(load(templateBytes(src), doc), kOk);
    EXPECT_EQ(doc.layerComposite, nullptr);
    EXPECT_EQ(doc.rulerEnd, QPoint(31, 42));
}

TEST(TemplateFile, VersionZeroLayersStayUnsized) {
    const dzt::Scene src = withRecordVersions(sourceDocument(), 0, 10);
    TN3D doc;
    ASSERT_EQ(load(templateBytes(src), doc), kOk);
    ASSERT_EQ(doc.layers.size(), 2u);
    EXPECT_TRUE(doc.layers[0]->shadowCasterMask.isNull());
    EXPECT_EQ(doc.layers[0]->width, 0);
    EXPECT_TRUE(doc.layers[0]->mappings.empty());
    EXPECT_EQ(doc.selectedLayerIndex, 1);
}

// Replaces the grid records of a version-300 file written without any.
TEST(TemplateFile, GridCountsAndSizesAreChecked) {
    dzt::Scene src = sourceDocument();
    src.layers.clear();
    src.sectionVersion = 0;
    const std::vector<std::uint8_t> base = templateBytes(src);
    // The file ends with the grid count and the document mask's block.
    const std::vector<std::uint8_t> mask = toBytes(dzt::writeImageBlockBytes(src.layerMask));
    ASSERT_GT(base.size(), mask.size() + 4);
    const std::size_t gridAt = base.size() - mask.size() - 4;
    ASSERT_TRUE(std::equal(mask.begin(), mask.end(), base.begin() + std::ptrdiff_t(gridAt + 4)));
    ASSERT_EQ(wordAt(base, gridAt), 0u) << "no grid records";
    ASSERT_EQ(wordAt(base, gridAt - 4), 0u) << "section version 0 before the grids";
    const std::vector<std::uint8_t> head(base.begin(), base.begin() + std::ptrdiff_t(gridAt));
    struct Case {
        const char* name;
        std::vector<std::int32_t> words;
        ResultCode expected;
    };
    for (const Case& c :
         {Case{"count 1001", {1001}, kReadError}, Case{"count 1000 but empty", {1000}, kReadError},
          Case{"negative columns", {1, -1, 2}, kReadError}, Case{"huge grid", {1, 0x7FFFFFFF, 0x7FFFFFFF}, kReadError},
          Case{"zero columns", {1, 0, 7}, kOk}}) {
        std::vector<std::uint8_t> bytes = head;
        RawBytes grids;
        for (std::int32_t v : c.words) grids.i32(v);
        test::append(bytes, grids.bytes());
        test::append(bytes, mask);
        TN3D doc;
        EXPECT_EQ(load(bytes, doc), c.expected) << c.name;
    }
}

TEST(TemplateFile, DocumentBeyondThePixelLimitIsAReadError) {
    dzt::Scene src = sourceDocument();
    src.layers.clear();
    std::vector<std::uint8_t> bytes = templateBytes(src);
    TemplateLoadOptions options;
    options.limits.maxPixels = 100;  // 12 x 9 = 108
    TN3D doc;
    EXPECT_EQ(load(bytes, doc, options), kReadError);
    EXPECT_TRUE(doc.baseImage.isNull()) << "nothing was allocated for it";
    // A header claiming a vast size in a small file fails the same way.
    ASSERT_EQ(wordAt(bytes, 8), 12u) << "the header's width";
    ASSERT_EQ(wordAt(bytes, 12), 9u) << "the header's height";
    putWord(bytes, 8, 0xFFFF);
    putWord(bytes, 12, 0xFFFF);
    TN3D other;
    EXPECT_EQ(load(bytes, other), kReadError);
    // The document version is judged before the size: a vast template of a
    // version we do not read reports its version.
    const std::size_t at = bodyStart(src);
    ASSERT_EQ(wordAt(bytes, at), 300u) << "the document version";
    for (auto [version, expected] : {std::pair{99, kVersionTooOld}, std::pair{301, kVersionTooNew}}) {
        putWord(bytes, at, std::uint32_t(version));
        TN3D doc2;
        EXPECT_EQ(load(bytes, doc2), expected) << version;
    }
}

TEST(TemplateFile, ManyLargeLayersExhaustTheBudget) {
    dzt::Scene src = sourceDocument(64, 64);
    for (int i = 0; i < 40; ++i) {
        dzt::LayerSpec layer;
        layer.width = 4096;
        layer.height = 4096;
        src.layers.push_back(layer);
    }
    TemplateLoadOptions options;
    options.memoryBudget = 256u << 20;
    TN3D doc;
    EXPECT_EQ(load(templateBytes(src), doc, options), kReadError);
    EXPECT_LT(doc.layers.size(), 40u);
}

TEST(TemplateFile, TruncatedAtAnyOffsetFailsWithReadError) {
    for (int version : {300, 150}) {
        const int recordVersion = version == 300 ? 10 : 9;
        dzt::Scene src = withRecordVersions(sourceDocument(6, 4), recordVersion, recordVersion);
        src.documentVersion = version;
        const std::vector<std::uint8_t> full = templateBytes(src);
        // The document mask is the last thing read; a picture that cannot be
        // read does not fail the load, so only cuts before it must.
        const std::vector<std::uint8_t> mask = toBytes(version == 300 ? dzt::writeImageBlockBytes(src.layerMask)
                                                                      : dzt::writePixelBlockBytes(src.layerMask, 1, 0));
        ASSERT_TRUE(std::equal(mask.begin(), mask.end(), full.end() - std::ptrdiff_t(mask.size()))) << version;
        const std::size_t maskStart = full.size() - mask.size();
        // Every offset of the header and of what follows the skipped block,
        // a sample of the palette and the skipped block between them.
        const std::size_t body = bodyStart(src);
        for (std::size_t cut = 0; cut < full.size(); cut += (cut < 40 || cut + 8 >= body ? 1 : 211)) {
            TN3D doc;
            ResultCode rc = loadTemplateBytes(full.data(), cut, doc, {});
            EXPECT_EQ(rc, cut < maskStart ? kReadError : kOk) << version << " cut at " << cut << " of " << full.size();
        }
    }
}

TEST(TemplateFile, HugeCountsFailCleanly) {
    dzt::Scene src = sourceDocument(4, 4);
    src.layers.resize(1);
    src.layers[0].mappings.resize(1);
    const std::vector<std::uint8_t> full = templateBytes(src);
    // Overwrite every 4-byte word from the document version on (and the
    // header's size fields) with hostile values in turn: the load must end,
    // with any code, without fault or runaway allocation.
    std::vector<std::size_t> offsets = {8, 12};
    for (std::size_t at = bodyStart(src); at + 4 <= full.size(); at += 4) offsets.push_back(at);
    TemplateLoadOptions options;
    options.limits.maxPixels = 1 << 22;
    // The file is about 23 kB, and what a load builds from it is in
    // proportion to it (about 1 MB); a count taken at its word (2^31
    // elements, 2^20 records) lands far beyond one picture at the pixel
    // limit, which is the bound. The resident peak gets twice that for the
    // sanitizer's shadow memory and quarantine.
    const std::size_t picture = std::size_t(options.limits.maxPixels) * 4;
    const std::size_t newBound = picture;
    const std::size_t residentBound = 2 * picture;
    test::MemoryPeak worst;
    std::size_t worstNewAt = 0, worstResidentAt = 0;
    for (std::uint32_t value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00100000u}) {
        for (std::size_t at : offsets) {
            std::vector<std::uint8_t> bytes = full;
            for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
            test::MemoryPeakMeter meter;
            {
                TN3D doc;
                load(bytes, doc, options);
            }
            const test::MemoryPeak peak = meter.peak();
            if (peak.newBytes > worst.newBytes) worst.newBytes = peak.newBytes, worstNewAt = at;
            if (peak.residentBytes > worst.residentBytes)
                worst.residentBytes = peak.residentBytes, worstResidentAt = at;
            worst.residentMeasured = peak.residentMeasured;
            EXPECT_LE(peak.newBytes, newBound) << std::hex << value << " at " << std::dec << at;
            if (peak.residentMeasured) {
                EXPECT_LE(peak.residentBytes, residentBound) << std::hex << value << " at " << std::dec << at;
            }
        }
    }
    std::printf("%zu-byte file, peak per load: %zu bytes from operator new (at %zu), %zu bytes resident (at %zu%s)\n",
                full.size(), worst.newBytes, worstNewAt, worst.residentBytes, worstResidentAt,
                worst.residentMeasured ? "" : ", not measured");
}

TEST(MemoryPeakMeter, SeesContainersAndPictures) {
    // The meter behind the huge-counts test must see both ways the readers
    // allocate, or that test would pass on a runaway allocation.
    constexpr std::size_t kBytes = 32u << 20;
    {
        test::MemoryPeakMeter meter;
        { std::vector<std::uint8_t> records(kBytes, 1); }
        EXPECT_GE(meter.peak().newBytes, kBytes);
    }
    {
        test::MemoryPeakMeter meter;
        {
            QImage picture(4096, 2048, QImage::Format_ARGB32);
            picture.fill(0xFF102030u);
        }
        const test::MemoryPeak peak = meter.peak();
        if (!peak.residentMeasured) GTEST_SKIP() << "the resident peak cannot be reset here (/proc/self/clear_refs)";
        EXPECT_GE(peak.residentBytes, kBytes * 3 / 4);
    }
}

TEST(DocumentSection, CountsBeyondTheDataCreateOnlyWhatTheDataHolds) {
    // A layer count of 2^31 - 1 followed by three version-0 layers and a
    // layer with a region count of 2^31 - 1 and one version-0 region: the
    // loops stop where the data does instead of creating records by count.
    dzt::Scene section;
    section.width = 2;
    section.height = 2;
    section.colours = {QColor(Qt::black), QColor(Qt::black), QColor(Qt::black)};
    const std::vector<std::uint8_t> empty = toBytes(dzt::writeDocumentSection(section));
    section.layers.resize(4);
    for (int i = 0; i < 3; ++i) section.layers[std::size_t(i)].version = 0;
    section.layers[3].version = 2;
    std::vector<std::uint8_t> bytes = toBytes(dzt::writeDocumentSection(section));
    // The layer count is the first field the two sections differ in; the
    // layer records follow it.
    const std::size_t countAt = test::firstDifference(empty, bytes);
    ASSERT_EQ(wordAt(bytes, countAt), 4u);
    std::vector<std::uint8_t> layers;
    for (const dzt::LayerSpec& l : section.layers) test::append(layers, toBytes(dzt::writeLayerRecord(l, 2, 2)));
    const std::size_t layersEnd = countAt + 4 + layers.size();
    ASSERT_LE(layersEnd, bytes.size());
    ASSERT_TRUE(std::equal(layers.begin(), layers.end(), bytes.begin() + std::ptrdiff_t(countAt + 4)));
    bytes.resize(layersEnd);
    putWord(bytes, countAt, 0x7FFFFFFF);
    ASSERT_EQ(wordAt(bytes, layersEnd - 4), 0u) << "a version-2 layer ends with its region count";
    putWord(bytes, layersEnd - 4, 0x7FFFFFFF);
    RawBytes region;
    region.i32(0);
    test::append(bytes, region.bytes());
    TN3D doc;
    ByteCursor in(bytes.data(), bytes.size());
    ReadContext ctx{Limits{}};
    EXPECT_EQ(readDocumentSection(doc, in, ctx), kReadError);
    ASSERT_EQ(doc.layers.size(), 4u);
    EXPECT_EQ(doc.layers[3]->mappings.size(), 2u);
}

TEST(TemplateFile, VectorSectionIsReadIntoTheObjectSet) {
    std::vector<std::uint8_t> bytes = templateBytes(sourceDocument());
    VectorObjectSet set;
    TemplateLoadOptions options;
    options.objectSet = &set;
    TN3D doc;
    // No vector section at all: its failure does not fail the load.
    ASSERT_EQ(load(bytes, doc, options), kOk);
    EXPECT_EQ(doc.vectorObjects, &set.objects);
    EXPECT_TRUE(set.objects.empty());
}

TEST(TemplateFile, FileEntryPoint) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TN3D missing;
    EXPECT_EQ(loadTemplateFile(dir.filePath("none.dzt"), missing), kReadError);
    const std::vector<std::uint8_t> bytes = templateBytes(sourceDocument());
    QFile f(dir.filePath("t.dzt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    f.close();
    TN3D doc;
    EXPECT_EQ(loadTemplateFile(f.fileName(), doc), kOk);
    EXPECT_EQ(doc.layers.size(), 2u);
    TN3D folder;
    EXPECT_EQ(loadTemplateFile(dir.path(), folder), kReadError);
}

TEST(DocumentSection, ReleasesPreviousLayersAndReadsOnTheCursor) {
    const std::vector<std::uint8_t> bytes = toBytes(dzt::writeDocumentSection(sourceDocument()));
    TN3D doc;
    doc.setSize(12, 9);
    for (int i = 0; i < 5; ++i) doc.layers.push_back(std::make_unique<TLayer>());
    ByteCursor in(bytes.data(), bytes.size());
    ReadContext ctx{Limits{}};
    EXPECT_EQ(readDocumentSection(doc, in, ctx), kOk);
    EXPECT_EQ(doc.layers.size(), 2u);
    EXPECT_TRUE(in.atEnd());
}

// ---- pictures expanded after the read ----------------------------------------

// The file read the plain way: every picture expanded where it is read, one
// thread. `used` receives what the pictures cost the budget.
ResultCode eagerLoad(const std::vector<std::uint8_t>& bytes, TN3D& doc, std::uint64_t budget, std::uint64_t* used) {
    ByteCursor in(bytes.data(), bytes.size());
    ReadContext ctx(Limits{}, budget);
    const std::uint64_t start = ctx.budgetLeft;
    Palette palette;
    TemplateHeader header;
    doc.clearLayers();
    const ResultCode rc = readDocumentBody(doc, in, palette, header, ctx);
    if (used) *used = start - ctx.budgetLeft;
    return rc;
}

std::vector<QImage> picturesOf(const TN3D& doc) {
    std::vector<QImage> out = {doc.baseImage, doc.outputImage, doc.layerMask};
    for (const auto& l : doc.layers) {
        out.push_back(l->layerImage ? *l->layerImage : QImage());
        out.push_back(l->secondLayerImage ? *l->secondLayerImage : QImage());
        for (const auto& r : l->mappings) {
            out.push_back(r->regionMask);
            out.push_back(r->pattern ? *r->pattern : QImage());
            out.push_back(r->relief ? *r->relief : QImage());
        }
    }
    return out;
}

dzt::Scene pictureRichDocument() {
    dzt::Scene doc = sourceDocument(40, 30);
    for (dzt::LayerSpec& l : doc.layers) {
        l.layerImage = doc.baseImage.copy();
        l.layerImage.fill(qRgba(10, 200, 30, 128));
        l.secondImage = QImage(40, 30, QImage::Format_Indexed8);
        l.secondImage.setColorCount(256);
        l.secondImage.fill(3);
        for (dzt::MappingSpec& r : l.mappings) {
            r.pattern = doc.baseImage.mirrored();
            r.regionMask = test::monoPicture(40, 30, true);
            r.regionMask.scanLine(4)[1] = 0x3C;
        }
    }
    return doc;
}

// Damaged files load as the plain read loads them, at any thread count:
// same result code and the same pictures. This holds also where the budget
// is exactly what the plain read needs, so that a damaged picture (which
// the plain read never charges) decides whether the load fits.
TEST(TemplateFile, PicturesExpandedAfterTheReadAreThePlainReadsPictures) {
    const std::vector<std::uint8_t> good = templateBytes(pictureRichDocument());
    std::vector<std::vector<std::uint8_t>> files = {good};
    for (std::size_t i = bodyStart(pictureRichDocument()) + 4; i < good.size(); i += 97) {
        auto b = good;
        b[i] ^= 0x21;
        files.push_back(b);
    }
    for (std::size_t cut : {good.size() - 1, good.size() / 2, good.size() - 300})
        files.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(cut));
    const QDir corpus(qEnvironmentVariable("LOOMSIM_SOURCE_DIR") + "/fuzz/corpus/template");
    for (const QString& name : corpus.entryList(QDir::Files)) {
        QFile f(corpus.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        files.emplace_back(bytes.begin(), bytes.end());
    }
    int fitted = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        TN3D plain;
        std::uint64_t used = 0;
        const ResultCode expected = eagerLoad(files[k], plain, 1u << 30, &used);
        for (int threads : {1, 2, 7, 0}) {
            ScopedThreadCount count(threads);
            TN3D doc;
            EXPECT_EQ(load(files[k], doc), expected) << k << " threads " << threads;
            if (expected == kOk) {
                EXPECT_EQ(picturesOf(doc), picturesOf(plain)) << k << " threads " << threads;
            }
        }
        if (expected != kOk || used == 0) continue;
        // Exactly the budget of the plain read, and one byte less.
        for (std::uint64_t budget : {used, used - 1}) {
            TemplateLoadOptions options;
            options.memoryBudget = budget;
            TN3D tight, tightPlain;
            const ResultCode rc = eagerLoad(files[k], tightPlain, budget, nullptr);
            EXPECT_EQ(load(files[k], tight, options), rc) << k << " budget " << budget;
            if (rc == kOk) {
                ++fitted;
                EXPECT_EQ(picturesOf(tight), picturesOf(tightPlain)) << k;
            }
        }
    }
    EXPECT_GT(fitted, 3);
}

// Pictures big enough to be inflated on all threads, one after another,
// beside small ones that share the threads: the plain read's pictures at any
// thread count, also when the big ones are damaged.
TEST(TemplateFile, BigPicturesExpandedOnAllThreadsAreThePlainReadsPictures) {
    dzt::Scene src = sourceDocument(1100, 1000);  // 4.4 MB a picture
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 1100; ++x) {
            const int grain = (x * 31 + y * 17 + (x * y) % 11) % 9;
            src.baseImage.setPixel(x, y, qRgb((x / 5 + grain) & 255, (y / 4 + grain) & 255, (x + y) / 9 & 255));
            src.outputImage.setPixel(x, y, qRgb((y / 3 + grain) & 255, 40 + grain, (x / 7) & 255));
        }
    const std::vector<std::uint8_t> good = templateBytes(src);
    std::vector<std::vector<std::uint8_t>> files = {good};
    for (std::size_t k = 1; k < 8; ++k) {
        auto b = good;
        b[good.size() * k / 8] ^= 0x10;
        files.push_back(b);
    }
    files.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(good.size() * 3 / 4));
    for (std::size_t k = 0; k < files.size(); ++k) {
        TN3D plain;
        ResultCode expected;
        {
            ScopedThreadCount serial(1);
            expected = eagerLoad(files[k], plain, 1u << 30, nullptr);
        }
        if (k == 0) {
            ASSERT_EQ(expected, kOk);
        }
        for (int threads : {1, 2, 7, 0}) {
            ScopedThreadCount count(threads);
            TN3D doc;
            EXPECT_EQ(load(files[k], doc), expected) << k << " threads " << threads;
            if (expected == kOk) {
                EXPECT_EQ(picturesOf(doc), picturesOf(plain)) << k << " threads " << threads;
            }
        }
    }
}

// Read for a render, a document skips what the render rebuilds; what the
// render draws from it is the same.
TEST(TemplateFile, ReadForARenderSkipsOnlyWhatTheRenderRebuilds) {
    const std::vector<std::uint8_t> bytes = templateBytes(pictureRichDocument());
    TN3D plain, forRender;
    TemplateLoadOptions options;
    options.forRender = true;
    ASSERT_EQ(load(bytes, plain), kOk);
    ASSERT_EQ(load(bytes, forRender, options), kOk);
    EXPECT_FALSE(plain.outputImage.isNull());
    EXPECT_TRUE(forRender.outputImage.isNull());
    EXPECT_TRUE(forRender.workImage.isNull());
    EXPECT_EQ(forRender.baseImage, plain.baseImage);
    EXPECT_EQ(forRender.layerMask, plain.layerMask);
    ASSERT_EQ(forRender.layers.size(), plain.layers.size());
    for (std::size_t l = 0; l < plain.layers.size(); ++l) {
        EXPECT_EQ(*forRender.layers[l]->layerImage, *plain.layers[l]->layerImage);
        EXPECT_EQ(forRender.layers[l]->shadowCasterMask, plain.layers[l]->shadowCasterMask);
        EXPECT_EQ(*forRender.layers[l]->mappings[0]->pattern, *plain.layers[l]->mappings[0]->pattern);
    }
}

}  // namespace
}  // namespace loom
