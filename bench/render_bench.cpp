// The document render of a large template against the cheapest thing that
// touches the same number of pixels: one plain copy of the picture.
#include "core/parallel.h"
#include "document/tn3d.h"
#include "render/render.h"

#include <QPainter>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

constexpr int kW = 4000, kH = 3000;

// A photograph-like base (plain background around a darker subject), four
// visible layers with pictures of their own, two of them casting shadows.
std::unique_ptr<loom::TN3D> makeScene() {
    auto doc = std::make_unique<loom::TN3D>();
    doc->setSize(kW, kH);
    {
        QPainter p(&doc->baseImage);
        p.fillRect(0, 0, kW, kH, QColor(235, 235, 230));
        p.fillRect(800, 500, 2400, 2000, QColor(120, 110, 100));
    }
    for (int i = 0; i < 4; ++i) {
        doc->layers.push_back(std::make_unique<loom::TLayer>());
        loom::TLayer& l = *doc->layers.back();
        l.setSize(kW, kH);
        l.shadowOn = i % 2 == 0;
        l.layerImage = std::make_unique<QImage>(kW, kH, QImage::Format_ARGB32);
        l.layerImage->fill(0u);
        QPainter p(l.layerImage.get());
        p.fillRect(600 + i * 500, 400 + i * 300, 900, 900, QColor(40 * i, 200 - 30 * i, 90, 255));
    }
    loom::composeLayerImages(*doc);
    return doc;
}

double plainCopySeconds(const QImage& img) {
    const auto t0 = std::chrono::steady_clock::now();
    QImage c = img.copy();
    benchmark::DoNotOptimize(c.constBits());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Argument: thread count (0 = all hardware threads).
void BM_RenderTemplate4000x3000(benchmark::State& state) {
    loom::setThreadCount(int(state.range(0)));
    auto doc = makeScene();
    double renderSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        loom::render(*doc, true);
        renderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(doc->outputImage.constBits());
        state.PauseTiming();
        copySeconds += plainCopySeconds(doc->baseImage);
        state.ResumeTiming();
    }
    state.counters["copy_ms"] = copySeconds * 1000 / double(state.iterations());
    state.counters["ratio_to_copy"] = renderSeconds / copySeconds;
    loom::setThreadCount(0);
}
BENCHMARK(BM_RenderTemplate4000x3000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PlainCopy4000x3000(benchmark::State& state) {
    QImage img(kW, kH, QImage::Format_ARGB32);
    img.fill(qRgb(10, 20, 30));
    for (auto _ : state) {
        QImage c = img.copy();
        benchmark::DoNotOptimize(c.constBits());
    }
}
BENCHMARK(BM_PlainCopy4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
