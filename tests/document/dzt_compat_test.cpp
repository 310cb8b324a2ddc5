// The template tool's own scenes, the reference scene and every seed
// template, read back as the scenes that made them.
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tools/dzt/bench_scenes.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"

#include <gtest/gtest.h>

namespace loom {
namespace {

// Without a set, options.objectSet stays null. A set passed in must outlive any use of the
// document's vectorObjects, which points into it.
ResultCode loadBytes(const QByteArray& bytes, TN3D& doc, VectorObjectSet* set = nullptr) {
    TemplateLoadOptions options;
    options.objectSet = set;
    return loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), doc,
                             options);
}

// Sends one scene through the writer and the reader and compares the result field by field. The
// size checks are ASSERTs because the loops index the document's vectors with the scene's counts.
TEST(WriterCompat, ReferenceSceneReadsBackAsWritten) {
    const dzt::Scene scene = dzt::referenceScene(0.1);
    TN3D doc;
    ASSERT_EQ(loadBytes(dzt::writeTemplate(scene), doc), kOk);
    EXPECT_EQ(doc.width, scene.width);
    EXPECT_EQ(doc.height, scene.height);
    EXPECT_EQ(doc.rulerLength, scene.rulerLength);
    EXPECT_EQ(doc.rulerEnd, scene.rulerEnd);
    ASSERT_EQ(doc.layers.size(), scene.layers.size());
    for (std::size_t l = 0; l < scene.layers.size(); ++l) {
        const dzt::LayerSpec& ls = scene.layers[l];
        const TLayer& layer = *doc.layers[l];
        EXPECT_EQ(layer.name, ls.name);
        EXPECT_EQ(layer.visible, ls.visible);
        ASSERT_EQ(layer.mappings.size(), ls.mappings.size());
        for (std::size_t m = 0; m < ls.mappings.size(); ++m) {
            const dzt::MappingSpec& ms = ls.mappings[m];
            const Data3D3& region = *layer.mappings[m];
            EXPECT_EQ(region.xUnitCount, ms.xUnitCount);
            EXPECT_EQ(region.yUnitCount, ms.yUnitCount);
            EXPECT_EQ(region.patternTarget, ms.patternTarget);
            EXPECT_EQ(region.patternDpi, ms.patternDpi);
            // The spec marks a missing pattern with a null image, the document with an empty
            // pointer. Stopping on a mismatch keeps the size comparison below to patterns present
            // on both sides.
            ASSERT_EQ(bool(region.pattern), !ms.pattern.isNull());
            if (region.pattern) {
                EXPECT_EQ(region.pattern->size(), ms.pattern.size());
            }
            if (!ms.nodes.empty()) {
                ASSERT_EQ(region.meshPoints.size(), ms.nodes.size());
                // The last node is compared because a wrong node size or count while reading would
                // shift it.
                EXPECT_EQ(region.meshPoints.back().x, ms.nodes.back().x);
                EXPECT_EQ(region.meshPoints.back().depth, ms.nodes.back().depth);
            }
        }
    }
}

TEST(WriterCompat, EverySeedTemplateLoads) {
    for (const auto& [name, bytes] : dzt::seedTemplates()) {
        TN3D doc;
        VectorObjectSet set;
        EXPECT_EQ(loadBytes(bytes, doc, &set), kOk) << name.toStdString();
        // The document must refer to the caller's own object list, not to a copy.
        EXPECT_EQ(doc.vectorObjects, &set.objects);
        // A name containing "novector" also contains "vector", hence the second test. Only the
        // remaining vector templates must yield objects.
        if (name.contains("vector") && !name.contains("novector")) {
            EXPECT_FALSE(set.objects.empty()) << name.toStdString();
        }
    }
}

}  // namespace
}  // namespace loom
