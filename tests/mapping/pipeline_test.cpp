// The warp inside the whole render, on a template written by our writer: the
// output must not depend on the thread count.
#include "core/parallel.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "render/render.h"
#include "tools/dzt/bench_scenes.h"
#include "tools/dzt/writer.h"

#include <gtest/gtest.h>

namespace loom {
namespace {

// Every call builds, loads and renders the scene afresh, so compared pictures share no document
// state. The checks are EXPECT because ASSERT needs a void function; after a failed load the run
// goes on.
QImage renderReference(int threads, RenderQuality quality = RenderQuality::Exact) {
    setThreadCount(threads);
    const QByteArray bytes = dzt::buildReferenceScene(0.1);
    TN3D doc;
    const ResultCode rc =
        loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), doc);
    EXPECT_EQ(rc, kOk);
    composeLayerImages(doc);
    render(doc, RenderOptions{quality});
    // The count set above outlives this call, so it is put back to 0 before returning.
    setThreadCount(0);
    int regions = 0, drawn = 0;
    // A region counts as drawn once its dirty flag is clear and its box has a positive width;
    // without this, equal pictures could come from skipped regions.
    for (auto& l : doc.layers)
        for (auto& r : l->mappings) regions++, drawn += !r->dirty && r->boxWidth > 0;
    EXPECT_EQ(regions, 8);
    EXPECT_EQ(drawn, 8);
    return doc.outputImage;
}

TEST(MappingInRender, OneThreadAndAllThreadsGiveTheSameBytes) {
    for (RenderQuality quality : {RenderQuality::Exact, RenderQuality::Fine}) {
        SCOPED_TRACE(quality == RenderQuality::Fine ? "fine" : "exact");
        const QImage one = renderReference(1, quality);
        // Two null images compare equal, so a null result would pass the comparisons below.
        ASSERT_FALSE(one.isNull());
        EXPECT_TRUE(renderReference(0, quality) == one);
        EXPECT_TRUE(renderReference(2, quality) == one);
        EXPECT_TRUE(renderReference(5, quality) == one);
    }
    // If the quality setting had no effect, both passes of the loop would test the same mode.
    EXPECT_FALSE(renderReference(1, RenderQuality::Fine) == renderReference(1, RenderQuality::Exact));
}

}  // namespace
}  // namespace loom
