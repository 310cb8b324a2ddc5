// The whole request on the reference scene (4000 x 3000, four layers, eight
// mapping regions of 40 x 30 mesh units, a 1000 x 1000 JPEG pattern applied
// to every region with option 1, Sim output 1600 x 1200), stage by stage,
// next to the floor measured in the same run: plain zlib inflation of the
// template's stored pictures, Qt's decode of the pattern for every pattern
// item, and Qt's JPEG encode of the output.
#include "app/sim_job.h"
#include "app/template_cache.h"
#include "core/parallel.h"
#include "document/template_reader.h"
#include "pattern/apply_pattern.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/mapping.h"
#include "render/render.h"
#include "tools/dzt/bench_scenes.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A photograph-like 1000 x 1000 pattern: smooth colour fields with fine
// weave-like detail, so the JPEG costs what a real one costs to decode.
QImage photoPattern() {
    QImage img(1000, 1000, QImage::Format_RGB32);
    for (int y = 0; y < 1000; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < 1000; ++x) {
            const double a = std::sin(x * 0.013) * std::cos(y * 0.009);
            const int weave = ((x / 3 + y / 3) % 2) * 18;
            row[x] = qRgb(int(120 + 80 * a) + weave / 2, int(90 + 60 * std::sin(y * 0.02)) + weave,
                          int(140 - 70 * a) + ((x * 7 + y * 13) % 23));
        }
    }
    return img;
}

// One stored picture as a plain zlib stream and its inflated size.
struct Stream {
    QByteArray zlib;
    std::size_t size = 0;
};

struct Files {
    QTemporaryDir dir;
    QString templatePath, patternPath, outputPath;
    std::vector<Stream> storedPictures;
    Files() {
        templatePath = dir.filePath("reference.dzt");
        patternPath = dir.filePath("pattern.jpg");
        outputPath = dir.filePath("out.jpg");
        QFile f(templatePath);
        if (f.open(QIODevice::WriteOnly)) f.write(loom::dzt::buildReferenceScene(1.0));
        f.close();
        photoPattern().save(patternPath, "JPG", 90);
    }
};

Files& files() {
    static Files f;
    return f;
}

// The region lists of the request: every region of every layer that takes
// request patterns.
std::vector<std::pair<int, QString>> patternItems(loom::TN3D& doc) {
    std::vector<std::pair<int, QString>> items;
    for (std::size_t l = 0; l < doc.layers.size(); ++l) {
        QStringList list;
        for (std::size_t k = 0; k < doc.layers[l]->mappings.size(); ++k)
            if (doc.layers[l]->mappings[k]->patternTarget > 0) list << QString::number(k);
        if (!list.isEmpty()) items.emplace_back(int(l), list.join(','));
    }
    return items;
}

// zlib streams of the pictures a template stores, compressed the way the
// writer stores them, so that inflating them is the floor of the load.
std::vector<Stream> storedStreams(loom::TN3D& doc) {
    std::vector<const QImage*> pics = {&doc.baseImage, &doc.outputImage, &doc.layerMask};
    for (auto& l : doc.layers) {
        if (l->layerImage) pics.push_back(l->layerImage.get());
        for (auto& r : l->mappings) {
            pics.push_back(&r->regionMask);
            if (r->pattern) pics.push_back(r->pattern.get());
            if (r->relief) pics.push_back(r->relief.get());
        }
    }
    std::vector<Stream> out;
    for (const QImage* p : pics) {
        if (p->isNull()) continue;
        const QByteArray raw(reinterpret_cast<const char*>(p->constBits()), int(p->sizeInBytes()));
        // qCompress is zlib behind a 4-byte size prefix, as the template stores it.
        out.push_back(Stream{qCompress(raw).mid(4), std::size_t(raw.size())});
    }
    return out;
}

// The floor's streams: the pictures of a plain load (the stored result is
// among them even though a request no longer expands it) with the request's
// patterns applied, as the floor has always been measured.
const std::vector<Stream>& floorStreams(Files& f) {
    if (f.storedPictures.empty()) {
        loom::TN3D plain;
        if (loom::loadTemplateFile(f.templatePath, plain) == loom::kOk) {
            for (const auto& [layer, list] : patternItems(plain))
                loom::applyPattern(plain, layer, list, f.patternPath, 1, loom::Limits{}, nullptr);
            f.storedPictures = storedStreams(plain);
        }
    }
    return f.storedPictures;
}

double inflateSeconds(const std::vector<Stream>& streams) {
    const auto t0 = Clock::now();
    for (const Stream& s : streams) {
        std::vector<unsigned char> out(s.size);
        uLongf len = uLongf(s.size);
        uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(s.zlib.constData()), uLong(s.zlib.size()));
        benchmark::DoNotOptimize(out.data());
    }
    return since(t0);
}

void BM_ReferenceRequest(benchmark::State& state) {
    loom::setThreadCount(int(state.range(0)));
    const loom::RenderQuality quality = state.range(1) ? loom::RenderQuality::Fine : loom::RenderQuality::Exact;
    loom::RenderOptions renderOptions;
    renderOptions.quality = quality;
    Files& f = files();
    double load = 0, pattern = 0, interp = 0, warp = 0, compose = 0, scaleSave = 0, whole = 0;
    double floorInflate = 0, floorDecode = 0, floorEncode = 0;
    for (auto _ : state) {
        // The whole request as the job runs it.
        const auto t0 = Clock::now();
        {
            loom::SimJob job(f.templatePath, f.outputPath, loom::Limits{});
            auto ta = Clock::now();
            if (!job.loadTemplate()) state.SkipWithError("template did not load");
            load += since(ta);
            ta = Clock::now();
            const auto items = patternItems(job.document());
            for (const auto& [layer, list] : items) job.applyPattern(layer, list, f.patternPath, 1);
            pattern += since(ta);
            job.setRenderOptions(renderOptions);
            job.renderAndSave(1600, 1200);
        }
        whole += since(t0);

        state.PauseTiming();
        // The stages inside the render, on a document prepared the same way.
        loom::SimJob job(f.templatePath, f.outputPath, loom::Limits{});
        job.loadTemplate();
        const auto items = patternItems(job.document());
        for (const auto& [layer, list] : items) job.applyPattern(layer, list, f.patternPath, 1);
        loom::TN3D& doc = job.document();
        const int W = doc.width, H = doc.height;
        // A request's document has neither a work picture nor a result until
        // its render makes them; the stages get them as the render would.
        doc.workImage = QImage(W, H, QImage::Format_ARGB32);
        doc.workImage.fill(0xFFFFFFFFu);
        doc.outputImage = doc.baseImage.copy();
        QImage visit = loom::makeMask(W, H, true), cover = loom::makeMask(W, H, true);
        auto ta = Clock::now();
        for (auto& l : doc.layers)
            for (auto& r : l->mappings) loom::interpolateMesh(*r, true);
        interp += since(ta);
        ta = Clock::now();
        for (auto& l : doc.layers)
            for (auto& r : l->mappings) {
                visit.fill(Qt::color1);
                cover.fill(Qt::color1);
                r->visitTarget = &visit;
                r->coverTarget = &cover;
                loom::renderMapping(doc, *r, doc.workImage, W, H, loom::WarpMode::Parallel, quality);
                r->visitTarget = r->coverTarget = nullptr;
            }
        warp += since(ta);
        ta = Clock::now();
        for (auto& l : doc.layers)
            for (auto& r : l->mappings)
                loom::composeBox(doc, *r, doc.outputImage, W, H, r->toneMode, r->toneAmount, l->layerMaskOn);
        compose += since(ta);
        ta = Clock::now();
        {
            const QImage scaled = doc.outputImage.scaled(1600, 1200, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            QBuffer buf;
            buf.open(QIODevice::WriteOnly);
            scaled.save(&buf, "JPG");
        }
        scaleSave += since(ta);

        // The floor.
        floorInflate += inflateSeconds(floorStreams(f));
        ta = Clock::now();
        for (std::size_t k = 0; k < items.size(); ++k) {
            QImage p(f.patternPath);
            benchmark::DoNotOptimize(p.constBits());
        }
        floorDecode += since(ta);
        const QImage out = doc.outputImage.scaled(1600, 1200, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        ta = Clock::now();
        {
            QBuffer buf;
            buf.open(QIODevice::WriteOnly);
            out.save(&buf, "JPG");
        }
        floorEncode += since(ta);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    const double floor = (floorInflate + floorDecode + floorEncode) / n;
    state.counters["load_ms"] = load / n * 1e3;
    state.counters["pattern_ms"] = pattern / n * 1e3;
    state.counters["interp_ms"] = interp / n * 1e3;
    state.counters["warp_ms"] = warp / n * 1e3;
    state.counters["compose_ms"] = compose / n * 1e3;
    state.counters["scale_save_ms"] = scaleSave / n * 1e3;
    state.counters["whole_ms"] = whole / n * 1e3;
    state.counters["floor_inflate_ms"] = floorInflate / n * 1e3;
    state.counters["floor_decode_ms"] = floorDecode / n * 1e3;
    state.counters["floor_encode_ms"] = floorEncode / n * 1e3;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["ratio"] = floor > 0 ? (whole / n) / floor : 0;
    loom::setThreadCount(0);
}
// Arguments: thread count (0 = all hardware threads), render quality (0
// exact, 1 fine).
BENCHMARK(BM_ReferenceRequest)
    ->ArgNames({"threads", "fine"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The warp alone: every region of the reference scene, patterns applied and
// meshes interpolated once beforehand. Arguments as above.
void BM_ReferenceWarp(benchmark::State& state) {
    loom::setThreadCount(int(state.range(0)));
    const loom::RenderQuality quality = state.range(1) ? loom::RenderQuality::Fine : loom::RenderQuality::Exact;
    Files& f = files();
    loom::SimJob job(f.templatePath, f.outputPath, loom::Limits{});
    if (!job.loadTemplate()) state.SkipWithError("template did not load");
    for (const auto& [layer, list] : patternItems(job.document())) job.applyPattern(layer, list, f.patternPath, 1);
    loom::TN3D& doc = job.document();
    const int W = doc.width, H = doc.height;
    for (auto& l : doc.layers)
        for (auto& r : l->mappings) loom::interpolateMesh(*r, true);
    if (doc.workImage.size() != QSize(W, H)) doc.workImage = QImage(W, H, QImage::Format_ARGB32);
    QImage visit = loom::makeMask(W, H, true), cover = loom::makeMask(W, H, true);
    for (auto _ : state) {
        for (auto& l : doc.layers)
            for (auto& r : l->mappings) {
                visit.fill(Qt::color1);
                cover.fill(Qt::color1);
                r->visitTarget = &visit;
                r->coverTarget = &cover;
                r->dirty = true;
                loom::renderMapping(doc, *r, doc.workImage, W, H, loom::WarpMode::Parallel, quality);
                r->visitTarget = r->coverTarget = nullptr;
            }
    }
    loom::setThreadCount(0);
}
BENCHMARK(BM_ReferenceWarp)
    ->ArgNames({"threads", "fine"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// The same request through the template cache: warm (the template was used
// before: a cache hit) or cold (a fresh cache for every request: the first
// request on the template, cache insertion included), with the same floor.
// Arguments: thread count (0 = all), warm (1) or cold (0).
void BM_ReferenceRequestCached(benchmark::State& state) {
    loom::setThreadCount(int(state.range(0)));
    const bool warm = state.range(1) != 0;
    Files& f = files();
    auto cache = std::make_unique<loom::TemplateCache>(std::uint64_t(2) << 30);
    std::vector<std::pair<int, QString>> items;
    {
        loom::SimJob job(f.templatePath, f.outputPath, loom::Limits{});
        if (!job.loadTemplate(nullptr, cache.get())) state.SkipWithError("template did not load");
        items = patternItems(job.document());
    }
    double load = 0, whole = 0, floorSeconds = 0;
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            cache = std::make_unique<loom::TemplateCache>(std::uint64_t(2) << 30);
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        {
            loom::SimJob job(f.templatePath, f.outputPath, loom::Limits{});
            const auto ta = Clock::now();
            if (!job.loadTemplate(nullptr, cache.get())) state.SkipWithError("template did not load");
            load += since(ta);
            for (const auto& [layer, list] : items) job.applyPattern(layer, list, f.patternPath, 1);
            job.renderAndSave(1600, 1200);
        }
        whole += since(t0);

        state.PauseTiming();
        const QImage out(f.outputPath);  // the encode's input: a picture of the output's size
        floorSeconds += inflateSeconds(floorStreams(f));
        auto ta = Clock::now();
        for (std::size_t k = 0; k < items.size(); ++k) {
            QImage p(f.patternPath);
            benchmark::DoNotOptimize(p.constBits());
        }
        floorSeconds += since(ta);
        ta = Clock::now();
        {
            QBuffer buf;
            buf.open(QIODevice::WriteOnly);
            out.save(&buf, "JPG");
        }
        floorSeconds += since(ta);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["load_ms"] = load / n * 1e3;
    state.counters["whole_ms"] = whole / n * 1e3;
    state.counters["floor_ms"] = floorSeconds / n * 1e3;
    state.counters["ratio"] = floorSeconds > 0 ? whole / floorSeconds : 0;
    loom::setThreadCount(0);
}
BENCHMARK(BM_ReferenceRequestCached)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
