#include "core/parallel.h"
#include "core/parallel_inflate.h"
#include "core/zbuffer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace loom;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A photograph's ARGB rows: smooth shading with sensor noise, opaque alpha.
Bytes photoLike(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    const std::size_t row = 4000 * 4;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t x = (i % row) / 4, y = i / row;
        const int channel = int(i % 4);
        if (channel == 3) {
            b[i] = 0xff;
            continue;
        }
        const int base = int((x * (channel + 1) + y * 3) / 16 + (x / 97 + y / 53) * 7);
        b[i] = std::uint8_t(base + int(rng() % 9));
    }
    return b;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

// Long runs and a phrase repeated for megabytes: matches of 258 bytes that
// cross every part border, reaching into the window a part does not know.
Bytes repetitive(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    const std::string phrase = "warp and weft, weft and warp; ";
    for (std::size_t i = 0; i < n;) {
        const std::size_t run = std::min<std::size_t>(n - i, 1000 + rng() % 300000);
        const unsigned kind = rng() % 3;
        const std::uint8_t fill = std::uint8_t(rng());
        for (std::size_t j = 0; j < run; ++j, ++i)
            b[i] = kind == 0 ? fill : kind == 1 ? std::uint8_t(phrase[j % phrase.size()]) : std::uint8_t((j / 4) % 7);
    }
    return b;
}

// Stored blocks whose bytes are themselves compressed: their payload is full
// of what looks like block headers, so the parts find false starts.
Bytes packedPhoto(std::size_t n) {
    const Bytes photo = photoLike(n * 3, 17);
    uLongf bound = compressBound(uLong(photo.size()));
    Bytes out(bound);
    compress2(out.data(), &bound, photo.data(), uLong(photo.size()), 6);
    out.resize(std::min<std::size_t>(bound, n));
    return out;
}

enum class Kind { Photo, Random, Repetitive, Packed };

Bytes make(Kind kind, std::size_t n) {
    switch (kind) {
    case Kind::Photo: return photoLike(n, 7);
    case Kind::Random: return randomBytes(n, 11);
    case Kind::Repetitive: return repetitive(n, 13);
    case Kind::Packed: return packedPhoto(n);
    }
    return {};
}

Bytes zlibStream(const Bytes& raw, int level) {
    uLongf bound = compressBound(uLong(raw.size()));
    Bytes out(bound);
    EXPECT_EQ(compress2(out.data(), &bound, raw.data(), uLong(raw.size()), level), Z_OK);
    out.resize(bound);
    return out;
}

// The serial decoder's verdict, which every damaged stream must keep.
bool serialInflate(const Bytes& stream, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const bool ok = libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(), out.size(), nullptr) ==
                    LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    return ok;
}

struct RoundTrip {
    const char* name;
    Kind kind;
    std::size_t size;
    int level;
};

const RoundTrip kRoundTrips[] = {
    {"photo level 1", Kind::Photo, 3 << 20, 1},
    {"photo level 6", Kind::Photo, 6 << 20, 6},
    {"photo level 9", Kind::Photo, 5 << 20, 9},
    {"photo stored", Kind::Photo, 3 << 20, 0},
    {"random level 6 (stored blocks)", Kind::Random, 3 << 20, 6},
    {"random level 1", Kind::Random, 2 << 20, 1},
    {"repetitive level 1", Kind::Repetitive, 8 << 20, 1},
    {"repetitive level 6", Kind::Repetitive, 8 << 20, 6},
    {"repetitive level 9", Kind::Repetitive, 4 << 20, 9},
    {"small photo", Kind::Photo, 100000, 6},
    {"compressed bytes, stored", Kind::Packed, 2 << 20, 0},
    {"compressed bytes, level 6", Kind::Packed, 2 << 20, 6},
};

TEST(ParallelInflate, RoundTripsAgainstZlibAtEveryPartCount) {
    for (const RoundTrip& c : kRoundTrips) {
        const Bytes raw = make(c.kind, c.size);
        const Bytes stream = zlibStream(raw, c.level);
        for (int threads : {1, 2, 7, 15}) {
            ScopedThreadCount scope(threads);
            for (int parts : {1, 2, 7, 15, 40}) {
                Bytes out(raw.size(), 0xAA);
                EXPECT_TRUE(inflateParallel(stream.data(), stream.size(), out.data(), out.size(), parts))
                    << c.name << ", " << threads << " threads, " << parts << " parts";
                EXPECT_TRUE(out == raw) << c.name << ", " << threads << " threads, " << parts << " parts";
            }
        }
    }
}

// Around the size where inflateExactFast starts to use the threads.
TEST(ParallelInflate, ExactFastAroundTheThreshold) {
    for (std::size_t size : {kParallelInflateMinBytes - 1, kParallelInflateMinBytes, kParallelInflateMinBytes + 1}) {
        const Bytes raw = photoLike(size, 3);
        const Bytes stream = zlibStream(raw, 6);
        for (int threads : {1, 2, 7, 15}) {
            ScopedThreadCount scope(threads);
            Bytes out(raw.size());
            EXPECT_TRUE(inflateExactFast(stream.data(), stream.size(), out.data(), out.size())) << size;
            EXPECT_TRUE(out == raw) << size << " bytes, " << threads << " threads";
        }
    }
}

// Damaged streams: the parallel decoder may only say yes where the serial
// one does, with the same bytes, and inflateExactFast keeps the serial
// verdict at every thread count.
void expectSerialVerdict(const Bytes& stream, std::size_t expected, const std::string& what) {
    Bytes serial(expected), parallel(expected), fast(expected);
    const bool serialOk = serialInflate(stream, serial);
    for (int parts : {2, 7, 15}) {
        if (inflateParallel(stream.data(), stream.size(), parallel.data(), expected, parts)) {
            EXPECT_TRUE(serialOk) << what << ", " << parts << " parts";
            EXPECT_TRUE(parallel == serial) << what << ", " << parts << " parts";
        }
    }
    for (int threads : {1, 15}) {
        ScopedThreadCount scope(threads);
        EXPECT_EQ(inflateExactFast(stream.data(), stream.size(), fast.data(), expected), serialOk)
            << what << ", " << threads << " threads";
        if (serialOk) {
            EXPECT_TRUE(fast == serial) << what;
        }
    }
}

TEST(ParallelInflate, DamagedStreamsKeepTheSerialVerdict) {
    const Bytes raw = photoLike(kParallelInflateMinBytes + 12345, 5);
    const Bytes stream = zlibStream(raw, 6);
    ScopedThreadCount scope(7);
    std::mt19937 rng(99);
    for (int i = 0; i < 40; ++i) {
        Bytes bad = stream;
        const std::size_t at = i < 4 ? std::size_t(i) : rng() % bad.size();
        bad[at] ^= std::uint8_t(1u << (rng() % 8));
        expectSerialVerdict(bad, raw.size(), "bit flipped at byte " + std::to_string(at));
    }
    for (std::size_t cut : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(5),
                            std::size_t(100), stream.size() / 2, stream.size() - 5})
        expectSerialVerdict(Bytes(stream.begin(), stream.end() - std::ptrdiff_t(cut)), raw.size(),
                            "truncated by " + std::to_string(cut));
    Bytes wrongSum = stream;
    wrongSum.back() ^= 1;
    expectSerialVerdict(wrongSum, raw.size(), "wrong checksum");
    expectSerialVerdict(stream, raw.size() - 1, "one byte fewer expected");
    expectSerialVerdict(stream, raw.size() + 1, "one byte more expected");
    Bytes extra = stream;
    extra.insert(extra.end(), 1000, 0x5A);
    expectSerialVerdict(extra, raw.size(), "bytes after the end");
    Bytes badHeader = stream;
    badHeader[0] = 0x79;
    expectSerialVerdict(badHeader, raw.size(), "not a deflate stream");
}

// A stream that ends early with a final block and garbage behind it that
// looks like more blocks: the parts past the end must not be taken.
TEST(ParallelInflate, SecondStreamBehindTheFirstIsNotPartOfIt) {
    const Bytes a = photoLike(2 << 20, 1), b = photoLike(2 << 20, 2);
    Bytes joined = zlibStream(a, 6);
    const Bytes second = zlibStream(b, 6);
    joined.insert(joined.end(), second.begin(), second.end());
    ScopedThreadCount scope(7);
    expectSerialVerdict(joined, a.size(), "second stream behind, first's size");
    expectSerialVerdict(joined, a.size() + b.size(), "second stream behind, both sizes");
}

// A loop body that inflates runs on its own thread and still gets it right.
TEST(ParallelInflate, InsideAParallelLoopRunsSerially) {
    const Bytes raw = photoLike(kParallelInflateMinBytes + 1, 4);
    const Bytes stream = zlibStream(raw, 6);
    ScopedThreadCount scope(kParallelInflateMinThreads + 1);
    std::vector<Bytes> outs(3, Bytes(raw.size()));
    std::vector<int> ok(3, 0);
    std::vector<int> pays(3, 1);
    parallelFor(0, 3, [&](std::int64_t i) {
        pays[std::size_t(i)] = parallelInflatePays(stream.size(), raw.size());
        ok[std::size_t(i)] = inflateExactFast(stream.data(), stream.size(), outs[std::size_t(i)].data(), raw.size());
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(pays[std::size_t(i)]);
        EXPECT_TRUE(ok[std::size_t(i)]);
        EXPECT_TRUE(outs[std::size_t(i)] == raw);
    }
    EXPECT_TRUE(parallelInflatePays(stream.size(), raw.size()));
}

TEST(ParallelInflate, CancelledTokenIsNotSwallowed) {
    const Bytes raw = photoLike(kParallelInflateMinBytes, 4);
    const Bytes stream = zlibStream(raw, 6);
    ScopedThreadCount scope(4);
    CancelToken token;
    token.cancel();
    ScopedCancelToken cancel(&token);
    Bytes out(raw.size());
    EXPECT_THROW(inflateParallel(stream.data(), stream.size(), out.data(), out.size(), 4), Cancelled);
}

}  // namespace
