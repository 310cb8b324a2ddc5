// The output step on a 4000 x 3000 render scaled to 1600 x 1200: nearest-
// pixel against area-averaging scaling (1 thread and all), and JPEG encoding
// of the scaled copy and of the full render, 4:2:0 and 4:4:4, by our
// parallel writer at 1, 2 and all threads and by the libraries it stands in
// for, with the written size.
#include "app/output_picture.h"
#include "core/parallel.h"

#include <benchmark/benchmark.h>

#include <QImage>

namespace {

using namespace loom;

const QImage& rendered() {
    static const QImage image = [] {
        QImage img(4000, 3000, QImage::Format_ARGB32);
        for (int y = 0; y < img.height(); ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                row[x] = qRgba((x / 3) % 2 ? 200 : 40, (x * 255) / 4000, (y * 255) / 3000, 255);
        }
        return img;
    }();
    return image;
}

void BM_OutputScale(benchmark::State& state) {
    const bool smooth = state.range(0) != 0;
    ScopedThreadCount threads(int(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(scaledPicture(rendered(), 1600, 1200, smooth));
    state.SetLabel(smooth ? "smooth" : "fast");
}
BENCHMARK(BM_OutputScale)->Args({0, 1})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

// The picture encoded: the 1600 x 1200 scaled copy, or the 4000 x 3000
// render itself.
const QImage& encoded(bool big) {
    static const QImage small = scaledPicture(rendered(), 1600, 1200, true);
    return big ? rendered() : small;
}

// encodePicture (our parallel writer) at a thread count: chroma (0: 4:2:0,
// 1: 4:4:4), picture (0: 1600 x 1200, 1: 4000 x 3000), threads (0: all).
void BM_OutputEncode(benchmark::State& state) {
    const QImage& picture = encoded(state.range(1) != 0);
    ScopedThreadCount threads(int(state.range(2)));
    EncodeSettings settings;
    settings.chroma444 = state.range(0) != 0;
    QByteArray bytes;
    for (auto _ : state) encodePicture(picture, settings, bytes);
    state.counters["bytes"] = double(bytes.size());
    state.SetLabel(settings.chroma444 ? "444 own" : "420 own");
}
BENCHMARK(BM_OutputEncode)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 2, 0}})
    ->ArgNames({"444", "big", "threads"})
    ->Unit(benchmark::kMillisecond);

// The libraries our writer stands in for, on one thread: Qt's 4:2:0 writer
// and libjpeg at 4:4:4.
void BM_OutputEncodeLibraries(benchmark::State& state) {
    const QImage& picture = encoded(state.range(1) != 0);
    EncodeSettings settings;
    settings.chroma444 = state.range(0) != 0;
    QByteArray bytes;
    for (auto _ : state) encodePictureWithLibraries(picture, settings, bytes);
    state.counters["bytes"] = double(bytes.size());
    state.SetLabel(settings.chroma444 ? "444 libjpeg" : "420 Qt");
}
BENCHMARK(BM_OutputEncodeLibraries)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"444", "big"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
