// Inflation of the reference scene's stored pictures by the three decoders
// Debian offers (zlib, libdeflate, ISA-L), on the same streams, bit-exact
// against each other. This is how the template reader's fast decoder was
// chosen; the floor of BM_ReferenceRequest stays plain zlib. BM_InflateParallel
// is the threaded decoder of core/parallel_inflate.h that big pictures use.
#include "core/parallel.h"
#include "core/parallel_inflate.h"
#include "core/zbuffer.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "tools/dzt/bench_scenes.h"

#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

// The constructor builds the reference scene, loads it back and recompresses two of its pictures,
// so every decoder gets identical input. Entry i of `packed` inflates to exactly `sizes[i]` bytes,
// and `total` is their sum. If the load fails, all three stay empty, which `run` takes as the sign
// to give up.
struct Streams {
    std::vector<std::vector<std::uint8_t>> packed;  // zlib streams, no size word
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    Streams() {
        const QByteArray bytes = loom::dzt::buildReferenceScene(1.0);
        loom::TN3D doc;
        if (loom::loadTemplateBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()),
                                    doc) != loom::kOk)
            return;
        for (const QImage* p : {&doc.outputImage, &doc.baseImage}) {
            std::vector<std::uint8_t> q = loom::deflateQt(p->constBits(), std::size_t(p->sizeInBytes()));
            packed.emplace_back(q.begin() + 4, q.end());
            sizes.push_back(std::size_t(p->sizeInBytes()));
            total += sizes.back();
        }
    }
};

// Built once on the first call and shared by the three benchmarks; `run` calls it before its timed
// loop, so the setup is not measured.
const Streams& streams() {
    static Streams s;
    return s;
}

// `inflate` takes a packed stream and a buffer of its exact inflated size, and returns true only
// if it filled that buffer. The buffers are allocated before the loop and reused, so allocation
// stays out of the timing.
template <typename Inflate>
void run(benchmark::State& state, Inflate inflate) {
    const Streams& s = streams();
    if (s.packed.empty()) {
        state.SkipWithError("reference scene did not load");
        return;
    }
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t n : s.sizes) out.emplace_back(n);
    std::vector<std::uint8_t> expect(s.sizes[0]);
    uLongf len = uLongf(expect.size());
    uncompress(expect.data(), &len, s.packed[0].data(), uLong(s.packed[0].size()));
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.packed.size(); ++i)
            if (!inflate(s.packed[i], out[i])) state.SkipWithError("decoder failed");
        benchmark::DoNotOptimize(out[0].data());
    }
    // Compared after the loop, outside the timing, with zlib's result for the first picture.
    if (out[0] != expect) state.SkipWithError("decoder output differs from zlib's");
    // Counts inflated bytes, not packed ones, so the reported rate is output per second.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.total));
}

void BM_InflateZlib(benchmark::State& state) {
    run(state, [](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        // `len` goes in as the capacity and comes back as the bytes written; a stream that ends
        // early still returns Z_OK, hence the length check.
        uLongf len = uLongf(out.size());
        return uncompress(out.data(), &len, in.data(), uLong(in.size())) == Z_OK && len == out.size();
    });
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

void BM_InflateLibdeflate(benchmark::State& state) {
    // One decompressor serves every iteration, so its allocation is not timed. The lambda holds
    // only the pointer, and it is freed after `run` returns.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    run(state, [d](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        // With a null actual-size argument libdeflate succeeds only if the output is filled
        // exactly, so no separate length check is needed.
        return libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), nullptr) ==
               LIBDEFLATE_SUCCESS;
    });
    libdeflate_free_decompressor(d);
}
BENCHMARK(BM_InflateLibdeflate)->Unit(benchmark::kMillisecond);

void BM_InflateIsal(benchmark::State& state) {
    run(state, [](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        inflate_state st;
        isal_inflate_init(&st);
        st.next_in = const_cast<std::uint8_t*>(in.data());
        st.avail_in = std::uint32_t(in.size());
        st.next_out = out.data();
        st.avail_out = std::uint32_t(out.size());
        // Set after the init call, which resets this field. It makes ISA-L expect the zlib header
        // and checksum instead of a bare deflate stream.
        st.crc_flag = ISAL_ZLIB;
        return isal_inflate_stateless(&st) == ISAL_DECOMP_OK && st.avail_out == 0;
    });
}
BENCHMARK(BM_InflateIsal)->Unit(benchmark::kMillisecond);

// The threads' decoder on the same streams (argument: threads, 0 all).
void BM_InflateParallel(benchmark::State& state) {
    loom::ScopedThreadCount threads(int(state.range(0)));
    run(state, [](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        return loom::inflateParallel(in.data(), in.size(), out.data(), out.size());
    });
}
BENCHMARK(BM_InflateParallel)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// The serial fast path as the reader takes it (one thread, so the threads'
// decoder stays out): our decoder by zlib's rules, to set beside
// BM_InflateLibdeflate, which takes some streams zlib refuses.
void BM_InflateExactFastSerial(benchmark::State& state) {
    loom::ScopedThreadCount threads(1);
    run(state, [](const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        return loom::inflateExactFast(in.data(), in.size(), out.data(), out.size());
    });
}
BENCHMARK(BM_InflateExactFastSerial)->Unit(benchmark::kMillisecond);

}  // namespace
