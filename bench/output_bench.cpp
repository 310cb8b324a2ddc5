// The output step on a 4000 x 3000 render scaled to 1600 x 1200: nearest-
// pixel against area-averaging scaling (1 thread and all), and JPEG encoding
// with Qt's 4:2:0 writer against libjpeg at 4:4:4, with the written size.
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

void BM_OutputEncode(benchmark::State& state) {
    const QImage picture = scaledPicture(rendered(), 1600, 1200, true);
    EncodeSettings settings;
    settings.chroma444 = state.range(0) != 0;
    QByteArray bytes;
    for (auto _ : state) encodePicture(picture, settings, bytes);
    state.counters["bytes"] = double(bytes.size());
    state.SetLabel(settings.chroma444 ? "444 libjpeg" : "420 Qt");
}
BENCHMARK(BM_OutputEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
