// Loading a 4000 x 3000 template against the plain zlib inflation of the
// compressed bytes the file holds: the load should cost little beyond
// inflating its pictures.
#include "core/byte_cursor.h"
#include "document/picture_util.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tools/dzt/writer.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kW = 4000, kH = 3000;

// Smooth shading with a little texture, so the pictures compress like a
// photograph rather than like a flat fill.
QImage photograph(int w, int h, int seed) {
    // Each channel is a slow ramp plus a small noise; seed shifts the blue level, so the pictures
    // differ from each other but are the same in each run.
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // The products wrap as unsigned 32-bit values and the shift keeps the top three bits,
            // so noise runs from 0 to 7. At x = 1, y = 0, seed = 0 it is 4.
            const unsigned noise = (unsigned(x) * 2654435761u ^ unsigned(y + seed) * 40503u) >> 29;
            // The masks let a sum wrap instead of leaving its byte: near the right edge x * 255 /
            // w reaches 254, and with a noise of 3 the red channel becomes 1.
            row[x] = qRgb((x * 255 / w + int(noise)) & 0xFF, (y * 255 / h + int(noise)) & 0xFF,
                          (128 + seed + int(noise)) & 0xFF);
        }
    }
    return image;
}

// Four layers of two regions each (region masks at the document size, 40 x
// 30 meshes, a 256 x 256 stored pattern), a document mask.
std::vector<std::uint8_t> buildTemplate() {
    loom::dzt::Scene doc;
    doc.width = kW;
    doc.height = kH;
    doc.baseImage = photograph(kW, kH, 0);
    doc.outputImage = photograph(kW, kH, 40);
    doc.layerMask = QImage(kW, kH, QImage::Format_Mono);
    doc.layerMask.fill(1);
    const QImage pattern = photograph(256, 256, 90);
    for (int l = 0; l < 4; ++l) {
        loom::dzt::LayerSpec layer;
        for (int r = 0; r < 2; ++r) {
            loom::dzt::MappingSpec region;
            region.xUnitCount = 40;
            region.yUnitCount = 30;
            region.nodes.resize(40 * 30);
            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 40; ++x) {
                    // Nodes lie row by row, 40 to a row. The last node of the last layer's second
                    // region (l = 3, r = 1, x = 39, y = 29) has index 1199 and lands at 3380,
                    // 2125, still inside the picture.
                    loom::dzt::MeshNodeSpec& n = region.nodes[std::size_t(y * 40 + x)];
                    n.x = 500 + x * 20 + l * 700;
                    n.y = 400 + y * 25 + r * 1000;
                }
            region.regionMask = loom::makeMask(kW, kH, true);
            // The cleared rows begin at the mesh's first row: 400 to 1149 for r = 0, 1400 to 2149
            // for r = 1. The offset counts bytes, not pixels; for l = 3 it clears bytes 315 to
            // 414, within the 500 bytes that 4000 pixels take even at one bit each.
            for (int y = 400 + r * 1000; y < 1150 + r * 1000; ++y)
                std::memset(region.regionMask.scanLine(y) + 60 + l * 85, 0, 100);
            region.pattern = pattern;
            region.patternTarget = 1;
            layer.mappings.push_back(std::move(region));
        }
        doc.layers.push_back(std::move(layer));
    }
    const QByteArray bytes = loom::dzt::writeTemplate(doc);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return std::vector<std::uint8_t>(p, p + bytes.size());
}

// offset points at the zlib stream itself, past both four-byte prefixes, and size leaves the
// prefixes out.
struct Span {
    std::size_t offset, size, expanded;
};

// The top byte is widened first because a value of 0x80 or more shifted by 24 does not fit an int;
// the smaller shifts do.
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Every compressed buffer in the file: a little-endian length, the
// big-endian expanded size, a zlib stream that expands to exactly that.
std::vector<Span> findCompressed(const std::vector<std::uint8_t>& file) {
    std::vector<Span> spans;
    std::vector<std::uint8_t> scratch;
    // Eight prefix bytes stand before a stream, so the search starts at 8 and the reads at i - 8
    // and i - 4 stay inside the file.
    for (std::size_t i = 8; i + 2 <= file.size();) {
        // This is the zlib header of default compression. The two bytes can also turn up by
        // chance, so a hit counts only if its length fits in the file and the stream expands to
        // the claimed size.
        if (file[i] == 0x78 && file[i + 1] == 0x9C) {
            // The length covers the four size bytes too, so the stream has n - 4 bytes and ends at
            // i - 4 + n. With i = 108 and n = 1004 it holds 1000 bytes and the search goes on at
            // 1108.
            const std::size_t n = loom::loadLE<std::uint32_t>(&file[i - 8]);
            const std::size_t claimed = be32(&file[i - 4]);
            if (n >= 6 && i - 4 + n <= file.size()) {
                // With one spare byte, a stream one byte too long still returns Z_OK, and the
                // comparison of got with claimed turns it down.
                scratch.resize(claimed + 1);
                uLongf got = uLongf(claimed + 1);
                if (uncompress(scratch.data(), &got, &file[i], uLong(n - 4)) == Z_OK && got == claimed) {
                    spans.push_back({i, n - 4, claimed});
                    i = i - 4 + n;
                    continue;
                }
            }
        }
        ++i;
    }
    return spans;
}

const std::vector<std::uint8_t>& templateBytes() {
    // Built on the first call and kept, because the benchmark library may run a benchmark function
    // several times while it settles the iteration count.
    static const std::vector<std::uint8_t> bytes = buildTemplate();
    return bytes;
}

double inflateSeconds(const std::vector<std::uint8_t>& file, const std::vector<Span>& spans,
                      std::vector<std::vector<std::uint8_t>>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t s = 0; s < spans.size(); ++s) {
        uLongf got = uLongf(spans[s].expanded);
        uncompress(out[s].data(), &got, &file[spans[s].offset], uLong(spans[s].size));
        benchmark::DoNotOptimize(out[s].data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same into freshly allocated (untouched) buffers, as a load must do:
// page faults of new memory are part of any reader's cost.
double inflateFreshSeconds(const std::vector<std::uint8_t>& file, const std::vector<Span>& spans) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<std::uint8_t[]>> out;
    out.reserve(spans.size());
    for (const Span& s : spans) {
        // The array is left uninitialised, so its pages are first written inside uncompress; a
        // vector would zero them beforehand.
        out.emplace_back(new std::uint8_t[s.expanded]);
        uLongf got = uLongf(s.expanded);
        uncompress(out.back().get(), &got, &file[s.offset], uLong(s.size));
        benchmark::DoNotOptimize(out.back().get());
    }
    // The clock is read before out is destroyed, so freeing the buffers is not counted.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return seconds;
}

// The pictures the document model makes at its size whatever the file holds
// (the work picture, each layer's shadow picture and caster mask).
double sizingSeconds(int layers) {
    const auto t0 = std::chrono::steady_clock::now();
    loom::TN3D doc;
    doc.workImage = QImage(kW, kH, QImage::Format_ARGB32);
    doc.workImage.fill(0xFFFFFFFFu);
    std::vector<std::unique_ptr<loom::TLayer>> all;
    for (int i = 0; i < layers; ++i) {
        all.push_back(std::make_unique<loom::TLayer>());
        all.back()->setSize(kW, kH);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return seconds;
}

void BM_LoadTemplate4000x3000(benchmark::State& state) {
    const auto& bytes = templateBytes();
    const std::vector<Span> spans = findCompressed(bytes);
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t expanded = 0;
    for (const Span& s : spans) {
        // The vector zeroes its bytes here, outside the loop, so inflateSeconds writes to memory
        // that has already been touched.
        out.emplace_back(s.expanded);
        expanded += s.expanded;
    }
    double loadSeconds = 0, plainSeconds = 0, freshSeconds = 0, sizeSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto doc = std::make_unique<loom::TN3D>();
        const loom::ResultCode rc = loom::loadTemplateBytes(bytes.data(), bytes.size(), *doc);
        benchmark::DoNotOptimize(doc->baseImage.constBits());
        loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The comparison passes run in the same iteration as the load but outside the reported
        // time; their cost is kept in the separate sums.
        state.PauseTiming();
        if (rc != loom::kOk) state.SkipWithError("template did not load");
        doc.reset();
        plainSeconds += inflateSeconds(bytes, spans, out);
        freshSeconds += inflateFreshSeconds(bytes, spans);
        sizeSeconds += sizingSeconds(4);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
    state.counters["inflated_MB"] = double(expanded) / 1e6;
    state.counters["buffers"] = double(spans.size());
    state.counters["inflate_ms"] = plainSeconds * 1000 / double(state.iterations());
    // Both sums cover the same iterations, so their quotient needs no division by the count. Ten
    // iterations with 6 s of loading and 5 s of inflating give inflate_ms 500 and a ratio of 1.2.
    state.counters["ratio_to_inflate"] = loadSeconds / plainSeconds;
    state.counters["inflate_fresh_ms"] = freshSeconds * 1000 / double(state.iterations());
    state.counters["ratio_to_fresh_inflate"] = loadSeconds / freshSeconds;
    state.counters["model_sizing_ms"] = sizeSeconds * 1000 / double(state.iterations());
}
BENCHMARK(BM_LoadTemplate4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
