// The document render of a large template against the cheapest thing that
// touches the same number of pixels: one plain copy of the picture, measured
// in the same run.
#include "core/parallel.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "render/render.h"
#include "render/render_internal.h"
#include "tools/dzt/bench_scenes.h"
#include "vector/vector_draw.h"
#include "vector/vector_object_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// A loaded template the way a job holds it: document, vector objects and the
// vector document that points at both.
struct LoadedTemplate {
    std::unique_ptr<loom::TN3D> doc = std::make_unique<loom::TN3D>();
    std::unique_ptr<loom::VectorObjectSet> objects = std::make_unique<loom::VectorObjectSet>();
    std::unique_ptr<loom::VectorDraw> draw = std::make_unique<loom::VectorDraw>();
    bool ok = false;

    explicit LoadedTemplate(const QByteArray& bytes) {
        draw->setDocument(doc.get());
        draw->setObjectSet(objects.get());
        loom::TemplateLoadOptions options;
        options.objectSet = objects.get();
        ok = loom::loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                     std::size_t(bytes.size()), *doc, options) == loom::kOk;
        if (ok) loom::composeLayerImages(*doc);
    }
    ~LoadedTemplate() {
        doc.reset();
        objects.reset();
        draw.reset();
    }
};

double plainCopySeconds(const QImage& img) {
    const auto t0 = std::chrono::steady_clock::now();
    QImage c = img.copy();
    benchmark::DoNotOptimize(c.constBits());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 4000 x 3000, four layers with pictures of their own, two casting drop
// shadows from closed vector shapes, no mapping regions. Argument: thread
// count (0 = all hardware threads).
void BM_RenderShadowTemplate4000x3000(benchmark::State& state) {
    loom::setThreadCount(int(state.range(0)));
    LoadedTemplate t(loom::dzt::buildShadowScene());
    if (!t.ok) {
        state.SkipWithError("shadow scene did not load");
        return;
    }
    double renderSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        loom::render(*t.doc, true);
        renderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(t.doc->outputImage.constBits());
        state.PauseTiming();
        copySeconds += plainCopySeconds(t.doc->baseImage);
        state.ResumeTiming();
    }
    state.counters["copy_ms"] = copySeconds * 1000 / double(state.iterations());
    state.counters["ratio_to_copy"] = renderSeconds / copySeconds;
    loom::setThreadCount(0);
}
BENCHMARK(BM_RenderShadowTemplate4000x3000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainCopy4000x3000(benchmark::State& state) {
    QImage img(4000, 3000, QImage::Format_ARGB32);
    img.fill(qRgb(10, 20, 30));
    for (auto _ : state) {
        QImage c = img.copy();
        benchmark::DoNotOptimize(c.constBits());
    }
}
BENCHMARK(BM_PlainCopy4000x3000)->Unit(benchmark::kMillisecond);

// The exponential blur of one layer's shadow picture at the default blur
// (radius 24): the half-size blur and the painter's scaling back up.
void BM_ShadowBlur4000x3000(benchmark::State& state) {
    QImage shadow(4000, 3000, QImage::Format_ARGB32);
    shadow.fill(0xFF000000u);
    for (int y = 1000; y < 2000; ++y)
        std::fill_n(reinterpret_cast<QRgb*>(shadow.scanLine(y)) + 1000, 2000, 0xFFFFFFFFu);
    for (auto _ : state) {
        QImage b = loom::detail::blurShadow(shadow, 24.0);
        benchmark::DoNotOptimize(b.constBits());
    }
}
BENCHMARK(BM_ShadowBlur4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
