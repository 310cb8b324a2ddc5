// The document model: initial values, sizing, properties, mesh access.
#include "document/tn3d.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QTemporaryDir>
#include "core/file_io.h"
#include <cmath>
#include <set>
#include <sys/stat.h>
#include <vector>

#include <cmath>

namespace loom {
namespace {

// Compares whole 32-bit values, alpha included. Each scan line is read as QRgb, so the image must
// have a 32-bit format. An image without rows returns true, which is why the size needs its own
// check.
bool allPixels(const QImage& image, QRgb value) {
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (row[x] != value) return false;
    }
    return true;
}

// Expects one bit per pixel with the leftmost pixel in the highest bit, as in Format_Mono. Padding
// bits after the last pixel are ignored, and a null mask returns true.
bool allBitsSet(const QImage& mask) {
    const int full = mask.width() / 8, rest = mask.width() % 8;
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* row = mask.constScanLine(y);
        for (int x = 0; x < full; ++x)
            if (row[x] != 0xFF) return false;
        // The leftover pixels sit in the top bits of the next byte. A width of 13 gives full 1 and
        // rest 5: the byte is shifted right by 3 and must equal 31. With rest 0 the byte at
        // row[full] is not read, since it would lie past the pixels.
        if (rest && (row[full] >> (8 - rest)) != (1 << rest) - 1) return false;
    }
    return true;
}

TEST(Document, NewDocumentIsEmpty) {
    TN3D doc;
    EXPECT_EQ(doc.width, 0);
    EXPECT_EQ(doc.height, 0);
    EXPECT_TRUE(doc.layers.empty());
    EXPECT_EQ(doc.selected(), nullptr);
    EXPECT_EQ(doc.selectedLayer(), nullptr);
    EXPECT_TRUE(doc.baseImage.isNull());
    EXPECT_EQ(doc.layerComposite, nullptr);
    EXPECT_EQ(doc.rulerEnd, QPoint(100, 0));
    EXPECT_EQ(doc.colour3, QColor(Qt::darkGreen));
    EXPECT_TRUE(doc.showBaseImage);
    EXPECT_TRUE(doc.layerMaskLimitsCover);
    EXPECT_TRUE(doc.scratchFileName.startsWith(QFile::decodeName(privateRuntimeFolder().c_str()) + "/dzt"));
    EXPECT_TRUE(doc.scratchFileName.endsWith(".TMP"));
    EXPECT_EQ(QFileInfo(doc.scratchFileName).fileName().size(), 12);  // dzt + 5 hex digits + .TMP
    // Qt reports the name with its namespace, and a class lacking its own Q_OBJECT would report
    // its base class here.
    EXPECT_STREQ(doc.metaObject()->className(), "loom::TN3D");
}

// The scratch file is made by the document itself, exclusively, in a folder
// only this user can enter, and release deletes exactly that file: a name
// that someone else took is never the one released.
TEST(Document, ScratchFileIsOursAloneAndGoesWithTheDocument) {
    const QString folder = QFile::decodeName(privateRuntimeFolder().c_str());
    ASSERT_FALSE(folder.isEmpty());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory would fail the S_ISDIR check
    // below.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 077 keeps the group and other permission bits: mode 0700 leaves 0, while 0750 would leave
    // 050.
    EXPECT_EQ(st.st_mode & 077, 0u) << "closed to others";

    QString name;
    std::set<QString> names;
    {
        // All fifty documents stay alive together, so a repeated name would mean two owners of one
        // file. The closing brace destroys them before the loop below looks for leftover files.
        std::vector<std::unique_ptr<TN3D>> docs;
        for (int i = 0; i < 50; ++i) {
            docs.push_back(std::make_unique<TN3D>());
            const QString n = docs.back()->scratchFileName;
            ASSERT_TRUE(QFileInfo(n).isFile()) << "created at construction: " << n.toStdString();
            EXPECT_TRUE(names.insert(n).second) << "two documents share " << n.toStdString();
        }
        name = docs.front()->scratchFileName;
    }
    for (const QString& n : names) EXPECT_FALSE(QFileInfo::exists(n)) << n.toStdString();

    // The folder follows the environment; another document's release
    // leaves ours in place.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Qt returns a null array for an unset variable and an empty one for a variable set to
    // nothing; the restore at the end depends on that difference.
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
    // Has to come before the first document is built, because the scratch file is created during
    // construction.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    {
        TN3D first;
        ASSERT_TRUE(first.scratchFileName.startsWith(dir.path() + "/dzt"));
        {
            // Lives only in this inner block, so its release happens while the first document
            // still holds its file.
            TN3D second;
            EXPECT_NE(second.scratchFileName, first.scratchFileName);
        }
        EXPECT_TRUE(QFileInfo(first.scratchFileName).isFile()) << "another document's release left ours alone";
    }
    // isNull rather than isEmpty, so a variable that was set but empty is put back instead of
    // removed.
    if (oldRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

TEST(Document, PropertiesAreReadOnlyAndReadTheModel) {
    TN3D doc;
    doc.layers.push_back(std::make_unique<TLayer>());
    doc.layers[0]->mappings.push_back(std::make_unique<Data3D3>());
    // Called after the layer is added, since sizing reaches the layers already present; the layer
    // height of 2 checked below comes from here.
    doc.setSize(3, 2);
    const QMetaObject* meta = doc.metaObject();
    for (const char* name : {"width", "height", "selected", "selectedLayer"}) {
        const QMetaProperty p = meta->property(meta->indexOfProperty(name));
        // An unknown name gives index -1, for which Qt returns an invalid property, so a renamed
        // property stops the test here.
        ASSERT_TRUE(p.isValid()) << name;
        EXPECT_FALSE(p.isWritable()) << name;
    }
    EXPECT_EQ(doc.property("width").toInt(), 3);
    EXPECT_EQ(doc.property("selected").value<Data3D3*>(), doc.layers[0]->mappings[0].get());
    EXPECT_EQ(doc.property("selectedLayer").value<TLayer*>(), doc.layers[0].get());
    Data3D3& region = *doc.layers[0]->mappings[0];
    region.allocateMesh(4, 3, Limits{});
    EXPECT_EQ(region.property("xUnitCount").toInt(), 4);
    EXPECT_EQ(doc.layers[0]->property("height").toInt(), 2);
}

// The layer and its mapping are added first so that one setSize call must reach all three levels:
// document, layer and mapping.
TEST(Document, SetSizeMakesWhitePicturesAndAFreeMaskAndSizesLayers) {
    TN3D doc;
    doc.layers.push_back(std::make_unique<TLayer>());
    doc.layers[0]->mappings.push_back(std::make_unique<Data3D3>());
    doc.setSize(640, 480);
    for (const QImage* image : {&doc.baseImage, &doc.outputImage, &doc.workImage}) {
        EXPECT_EQ(image->size(), QSize(640, 480));
        // Guards the pixel check below, which reads each row as 32-bit values.
        EXPECT_EQ(image->format(), QImage::Format_ARGB32);
        EXPECT_TRUE(allPixels(*image, 0xFFFFFFFF));
    }
    EXPECT_EQ(doc.layerMask.format(), QImage::Format_Mono);
    EXPECT_EQ(doc.layerMask.size(), QSize(640, 480));
    EXPECT_TRUE(allBitsSet(doc.layerMask));
    const TLayer& layer = *doc.layers[0];
    EXPECT_EQ(layer.width, 640);
    EXPECT_EQ(layer.centreY, 240);
    EXPECT_TRUE(allBitsSet(layer.shadowCasterMask));
    EXPECT_TRUE(allPixels(layer.shadowImage, 0xFF000000));
    EXPECT_EQ(layer.mappings[0]->regionMask.size(), QSize(640, 480));
    EXPECT_TRUE(allBitsSet(layer.mappings[0]->regionMask));
}

// Layer 0 has no mappings and layer 1 has one, so the cases separate a missing layer from a
// missing record. Index 2 for layers and index 1 for records are each one past the end.
TEST(Document, SelectionIsNullOutsideEitherIndex) {
    TN3D doc;
    for (int i = 0; i < 2; ++i) doc.layers.push_back(std::make_unique<TLayer>());
    doc.layers[1]->mappings.push_back(std::make_unique<Data3D3>());
    struct Case {
        int layer, record;
        bool layerFound, recordFound;
    };
    for (Case c : {Case{-1, 0, false, false}, Case{2, 0, false, false}, Case{0, 0, true, false}, Case{1, 0, true, true},
                   Case{1, 1, true, false}, Case{1, -1, true, false}}) {
        doc.selectedLayerIndex = c.layer;
        // The record index belongs to the layer, so it is set only where layer 1 is the one
        // selected.
        if (c.layer == 1) doc.layers[1]->selectedRecordIndex = c.record;
        EXPECT_EQ(doc.selectedLayer() != nullptr, c.layerFound) << c.layer;
        EXPECT_EQ(doc.selected() != nullptr, c.recordFound) << c.layer << "," << c.record;
    }
}

TEST(Document, RulerScaleIsLengthOverPointDistance) {
    TN3D doc;
    doc.rulerLength = 50;
    // The initial ruler spans 100 pixels, so a length of 50 gives 0.5. The next points are 3 and 4
    // apart, a distance of 5, giving 50 / 5 = 10.
    EXPECT_DOUBLE_EQ(doc.rulerScale(), 0.5);
    doc.rulerStart = QPoint(10, 10);
    doc.rulerEnd = QPoint(13, 14);
    EXPECT_DOUBLE_EQ(doc.rulerScale(), 10.0);
    // Coinciding points give no finite scale; far-apart points do not
    // overflow the integer distance.
    EXPECT_FALSE(std::isfinite(rulerScale(30, QPoint(2, 2), QPoint(2, 2))));
    // The points are 4,000,000,000 apart, above the 32-bit signed maximum of 2,147,483,647. The
    // result is 2.5e-10, hence the tiny tolerance.
    EXPECT_NEAR(rulerScale(1, QPoint(-2000000000, 0), QPoint(2000000000, 0)), 1 / 4e9, 1e-20);
}

// The angles fit atan(y/x) with 180 added for negative x, so (-3, -4) gives 233.13 and not the
// -126.87 of atan2. With x at zero, a positive y gives 90; a negative or zero y gives -90.
TEST(Layer, ShadowVectorGivesScaleDirectionAndAngle) {
    struct Case {
        double x, y, scale, angle;
    };
    for (Case c : {Case{3, 4, 5, 53.13010235415598}, Case{-3, 4, 5, 126.86989764584402},
                   Case{-3, -4, 5, 233.13010235415598}, Case{0, 2, 2, 90}, Case{0, -2, 2, -90}, Case{0, 0, 0, -90}}) {
        TLayer layer;
        layer.setShadowVector(c.x, c.y);
        EXPECT_DOUBLE_EQ(layer.shadowScale, c.scale);
        EXPECT_NEAR(layer.shadowAngle, c.angle, 1e-9) << c.x << "," << c.y;
        // The offsets hold a direction of length one, so multiplying by the scale restores the
        // input. A zero vector has no direction to check.
        if (c.scale > 0) {
            EXPECT_DOUBLE_EQ(layer.shadowOffsetX * layer.shadowScale, c.x);
            EXPECT_DOUBLE_EQ(layer.shadowOffsetY * layer.shadowScale, c.y);
        }
    }
}

TEST(Layer, InitialShadowDirectionMatchesItsAngle) {
    TLayer layer;
    // Exactly the cosine and sine, not a nearby rounding of the square root of 1/2.
    EXPECT_EQ(layer.shadowOffsetX, std::cos(315.0 * M_PI / 180.0));
    EXPECT_EQ(layer.shadowOffsetY, std::sin(315.0 * M_PI / 180.0));
    EXPECT_TRUE(layer.shadowCasterMask.isNull());
}

// Both counts must be at least 2. Clearing dirty first shows that a refused allocation sets it as
// well.
TEST(Mesh, AllocatesOnlyFromTwoByTwoAndAlwaysMarksDirty) {
    struct Case {
        int columns, rows;
        bool allocated;
    };
    for (Case c : {Case{3, 2, true}, Case{2, 2, true}, Case{1, 4, false}, Case{0, 5, false}, Case{-2, 3, false}}) {
        Data3D3 region;
        region.dirty = false;
        EXPECT_EQ(region.allocateMesh(c.columns, c.rows, Limits{}), c.allocated);
        EXPECT_TRUE(region.dirty);
        // The product is converted to an unsigned size only for accepted cases; -2 * 3 would
        // otherwise become a huge number.
        EXPECT_EQ(region.meshPoints.size(), c.allocated ? std::size_t(c.columns * c.rows) : 0u);
        if (c.allocated) {
            EXPECT_EQ(region.nodeMarks.size(), region.meshPoints.size());
            EXPECT_EQ(region.node(0, 0)->x, 0.0);
        }
    }
}

TEST(Mesh, NodeAccessIsRowByRowAndBounded) {
    Data3D3 region;
    ASSERT_TRUE(region.allocateMesh(3, 2, Limits{}));
    // Nodes are stored at y * columns + x, so column 2 of row 1 is index 5, the last of six.
    region.meshPoints[1 * 3 + 2].depth = 7;
    EXPECT_EQ(region.node(2, 1)->depth, 7);
    // Each coordinate is bounded by itself: (3, 0) would compute index 3, a real node, but of the
    // next row.
    for (auto [x, y] : {std::pair{3, 0}, {0, 2}, {-1, 0}, {0, -1}}) EXPECT_EQ(region.node(x, y), nullptr);
    // Counts that claim more than the mesh holds, or counts without nodes (a
    // 1 x 4 mesh in a file), never reach past the array.
    region.yUnitCount = 5;
    // Row 4 is inside the claimed five rows, yet its index 4 * 3 = 12 is beyond the six stored
    // nodes, so the count check alone is not enough.
    EXPECT_EQ(region.node(0, 4), nullptr);
    region.meshPoints.clear();
    EXPECT_EQ(region.node(0, 0), nullptr);
}

}  // namespace
}  // namespace loom
