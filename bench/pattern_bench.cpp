// Loading a 2000 x 2000 pattern on each route of loadPattern, against
// decoding the same file with the decoder alone: Qt for the library route,
// GraphicsMagick for the toolkit route, the design reader (and its LZW
// decoder or zlib) for the design route. The gap is what the route adds:
// dispatch, the bitmap wrapper and the conversion to a QImage.
#include "design/design_writer.h"
#include "design/lzw.h"
#include "design/read_design.h"
#include "imaging/lt_bitmap.h"
#include "palette/palette.h"
#include "pattern/load_pattern.h"

#include <Magick++.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace loom;
namespace dw = loom::designwriter;

// Side of each square test picture. The raw decode buffers below hold one byte per pixel, 2000 *
// 2000 = 4,000,000 bytes.
constexpr int kSide = 2000;

// Test inputs for all the benchmarks, written to a temporary directory that is deleted along with
// this object. The design files are also kept in memory, whole and as their bare compressed data,
// so the decoders can be timed without file access.
struct PatternFiles {
    QTemporaryDir dir;
    QString png, jpg, bmp, tga, tex, lzwTex;
    dw::Bytes texBytes, lzwBytes;
    dw::Bytes texBlock;  // the compressed pixel block inside texBytes
    dw::Bytes lzwData;   // the LZW data inside lzwBytes

    PatternFiles() {
        QImage img(kSide, kSide, QImage::Format_RGB32);
        for (int y = 0; y < kSide; ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            // Red and green climb in steps 16 pixels wide and wrap at 256: at x = 592 red is 37 *
            // 7 = 259, stored as 3. Blue changes from pixel to pixel, so the picture is not just
            // flat areas.
            for (int x = 0; x < kSide; ++x) row[x] = qRgb((x / 16) * 7 & 255, (y / 16) * 5 & 255, (x ^ y) & 255);
        }
        png = dir.filePath("p.png");
        jpg = dir.filePath("p.jpg");
        bmp = dir.filePath("p.scan");  // a name the library route does not claim
        tga = dir.filePath("p.tga");
        img.save(png, "PNG");
        img.save(jpg, "JPEG", 90);
        img.save(bmp, "BMP");
        // Must come before the first use of a Magick image. Since it runs here, a benchmark that
        // has fetched a path from `files()` can use the toolkit.
        Magick::InitializeMagick(nullptr);
        Magick::Image m;
        m.read(bmp.toStdString());
        // Picks the output format explicitly; the image read from the BMP would otherwise carry
        // its own format along.
        m.magick("TGA");
        m.write(tga.toStdString());

        dw::CurrentDesign d;
        d.version = 222;
        d.width = kSide;
        d.height = kSide;
        d.packing = 2;
        d.palette = dw::rampPalette();
        d.pixels = dw::testPixels(kSide, kSide, 1, 5);
        texBytes = dw::writeCurrentDesign(d);
        // Packs the same pixels with the same packing value as the design above, so inflating this
        // block alone matches the work inside `texBytes`.
        texBlock = dw::compressedBlock(d.pixels, 2);
        tex = dir.filePath("p.tex");
        save(tex, texBytes);

        dw::OldDesign o;
        o.kind = 'C';
        o.width = kSide;
        o.height = kSide;
        // Same pixels as the current design, so the block and LZW timings are for one and the same
        // picture.
        o.pixels = d.pixels;
        lzwBytes = dw::writeOldDesign(o);
        lzwData = dw::lzwEncode(o.pixels.data(), o.pixels.size());
        lzwTex = dir.filePath("old.tex");
        save(lzwTex, lzwBytes);
    }
    // The file is flushed and closed when `f` goes out of scope, so its contents are complete
    // before a benchmark opens it.
    static void save(const QString& path, const dw::Bytes& b) {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size()));
    }
};

// Built on the first call rather than at program start, so a run that selects none of these
// benchmarks does not pay for the encoding.
PatternFiles& files() {
    static PatternFiles f;
    return f;
}

// Each iteration loads from the path again, so opening and reading the file are part of the time.
// An empty result and a null image both count as failure.
void loadRoute(benchmark::State& state, const QString& path) {
    for (auto _ : state) {
        auto img = loadPattern(path, Limits{});
        if (!img || img->isNull()) state.SkipWithError("pattern did not load");
        benchmark::DoNotOptimize(img);
    }
}

void BM_LoadPattern_Png(benchmark::State& s) { loadRoute(s, files().png); }
void BM_QImage_Png(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(QImage(files().png));
}
void BM_LoadPattern_Jpeg(benchmark::State& s) { loadRoute(s, files().jpg); }
void BM_QImage_Jpeg(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(QImage(files().jpg));
}

// Baseline for the toolkit route: reads the file and asks for a view of all its pixels, without
// making a QImage.
void magickOnly(benchmark::State& state, const QString& path) {
    for (auto _ : state) {
        Magick::Image m;
        m.read(path.toStdString());
        benchmark::DoNotOptimize(m.getConstPixels(0, 0, m.columns(), m.rows()));
    }
}
void BM_LoadPattern_ToolkitBmp(benchmark::State& s) { loadRoute(s, files().bmp); }
void BM_Magick_Bmp(benchmark::State& s) { magickOnly(s, files().bmp); }
void BM_LoadPattern_ToolkitTga(benchmark::State& s) { loadRoute(s, files().tga); }
void BM_Magick_Tga(benchmark::State& s) { magickOnly(s, files().tga); }

void BM_LoadPattern_TexBlock(benchmark::State& s) { loadRoute(s, files().tex); }
// The decoder alone: the design reader into a bitmap, from memory.
void BM_ReadDesign_TexBlock(benchmark::State& s) {
    // Palette, header, bitmap and cursor are made anew in each iteration, so every read starts
    // from the first byte with fresh state, and their setup is included in the time.
    for (auto _ : s) {
        Palette palette;
        DesignHeader header;
        const Limits limits;
        LtBitmap bitmap(limits);
        ByteCursor in(files().texBytes.data(), files().texBytes.size());
        ReadReport report;
        if (readDesign(in, palette, header, bitmap, 1, true, limits, report) != kOk) s.SkipWithError("read failed");
        bitmap.release();
    }
}
// zlib alone on the same pixel block.
void BM_Inflate_TexBlock(benchmark::State& s) {
    std::vector<std::uint8_t> out(std::size_t(kSide) * kSide);
    const dw::Bytes& b = files().texBlock;
    for (auto _ : s) {
        // Reset each time, because `uncompress` overwrites it with the number of bytes written.
        uLongf n = uLongf(out.size());
        // The zlib stream starts after the block's first four bytes, so pointer and length both
        // move by 4.
        uncompress(out.data(), &n, b.data() + 4, uLong(b.size() - 4));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_LoadPattern_TexLzw(benchmark::State& s) { loadRoute(s, files().lzwTex); }
void BM_LzwDecode_Tex(benchmark::State& s) {
    std::vector<std::uint8_t> out(std::size_t(kSide) * kSide);
    const dw::Bytes& b = files().lzwData;
    for (auto _ : s) {
        // A new cursor per iteration puts the decoder back at the start of the data; the output
        // buffer is reused.
        ByteCursor in(b.data(), b.size());
        benchmark::DoNotOptimize(lzwDecode(in, out.data(), out.size()));
    }
}

}  // namespace

// Each route is registered next to its decoder-only counterpart, so the two appear together in the
// report. The block design has three steps to compare: the full route, the design reader from
// memory, and zlib alone.
BENCHMARK(BM_LoadPattern_Png)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QImage_Png)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPattern_Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QImage_Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPattern_ToolkitBmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Magick_Bmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPattern_ToolkitTga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Magick_Tga)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPattern_TexBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDesign_TexBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate_TexBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPattern_TexLzw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzwDecode_Tex)->Unit(benchmark::kMillisecond);
