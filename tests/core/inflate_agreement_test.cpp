// Our inflation against zlib's, which is the reference: the fast serial path
// and the threaded one must take exactly the streams zlib takes, with
// zlib's bytes, and refuse the others, so that a damaged picture is refused
// as zlib refuses it. Crafted streams hold the header fields, codes and
// symbols encoders never write but lenient decoders take; bit flips of
// encoders' streams find what nobody thought of.
#include "core/parallel.h"
#include "core/parallel_inflate.h"
#include "core/zbuffer.h"
#include "tests/core/deflate_writer.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

using namespace loom;
using namespace loom::test;

namespace {

Bytes pseudoRandom(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

Bytes withSizeWord(const Bytes& stream, std::size_t expected) {
    Bytes out = {std::uint8_t(expected >> 24), std::uint8_t(expected >> 16), std::uint8_t(expected >> 8),
                 std::uint8_t(expected)};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Every way in: the fast path alone (serially and with threads; only big
// streams use the threads), the buffer layout with its size word, which
// falls back to zlib, and the threaded decoder cut into parts. None may
// take a stream zlib refuses; the fast path and the layout must also take
// every stream zlib takes, with zlib's bytes.
void expectZlibVerdict(const Bytes& stream, std::size_t expected, const std::string& what) {
    Bytes reference(expected);
    const bool zlibOk = zlibInflates(stream, reference);
    for (int threads : {1, 15}) {
        ScopedThreadCount scope(threads);
        Bytes fast(expected, 0xAA);
        EXPECT_EQ(inflateExactFast(stream.data(), stream.size(), fast.data(), expected), zlibOk)
            << what << ", " << threads << " threads; zlib " << (zlibOk ? "takes" : "refuses") << " it";
        if (zlibOk) {
            EXPECT_TRUE(fast == reference) << what << ", " << threads << " threads";
        }
    }
    const Bytes packed = withSizeWord(stream, expected);
    Bytes into(expected, 0xAA);
    const InflateError e = inflateQtInto(packed.data(), packed.size(), into.data(), expected);
    EXPECT_EQ(e == InflateError::None, zlibOk) << what << ": buffer with size word";
    if (zlibOk) {
        EXPECT_TRUE(into == reference) << what << ": buffer with size word";
    }
    for (int parts : {1, 3}) {
        Bytes threaded(expected, 0xAA);
        if (inflateParallel(stream.data(), stream.size(), threaded.data(), expected, parts)) {
            EXPECT_TRUE(zlibOk) << what << ": threaded decoder, " << parts << " parts, takes what zlib refuses";
            EXPECT_TRUE(threaded == reference) << what << ": threaded decoder, " << parts << " parts";
        }
    }
}

// ---- crafted streams --------------------------------------------------------------

// A case writes its blocks behind `content`, the bytes stored before it,
// and appends what it means them to expand to.
using Blocks = std::function<void(BitWriter&, Bytes& content)>;

struct Crafted {
    const char* name;
    bool zlibTakes;      // what zlib says; the case is made to show this
    std::size_t before;  // bytes of stored blocks in front
    Blocks blocks;
    bool alsoBehind4MB = true;  // means the same behind more stored bytes
};

const Bytes kAbc = {'a', 'b', 'c'};

void literals(BitWriter& w, const PrefixCode& lit, const Bytes& text, Bytes& content) {
    for (std::uint8_t c : text) lit.put(w, c);
    content.insert(content.end(), text.begin(), text.end());
}

// A dynamic block of "abc" and a 3-byte match 3 back, with complete codes
// over `hlit` literal/length and `hdist` distance symbols.
Blocks abcMatch(unsigned hlit, unsigned hdist) {
    return [=](BitWriter& w, Bytes& content) {
        const PrefixCode lit(completeLengths(hlit)), dist(completeLengths(hdist));
        dynamicHeader(w, true, lit.lengths, dist.lengths);
        literals(w, lit, kAbc, content);
        match(w, lit, dist, 3, 3);
        content.insert(content.end(), kAbc.begin(), kAbc.end());
        lit.put(w, 256);
    };
}

// A block of "abc" and a length symbol the format reserves, with the
// distance 3.
Blocks reservedLength(bool fixed, unsigned symbol) {
    return [=](BitWriter& w, Bytes& content) {
        const PrefixCode lit = fixed ? fixedLiteralCode() : PrefixCode(completeLengths(288));
        const PrefixCode dist = fixed ? fixedDistanceCode() : PrefixCode(completeLengths(30));
        if (fixed) {
            fixedHeader(w, true);
        } else {
            dynamicHeader(w, true, lit.lengths, dist.lengths);
        }
        literals(w, lit, kAbc, content);
        lit.put(w, symbol);
        dist.put(w, 2);
        lit.put(w, 256);
    };
}

// A 3-byte match through a distance code the format reserves, far enough
// back for the stored bytes in front.
Blocks reservedDistance(bool fixed, unsigned symbol) {
    return [=](BitWriter& w, Bytes&) {
        const PrefixCode lit = fixed ? fixedLiteralCode() : PrefixCode(completeLengths(286));
        const PrefixCode dist = fixed ? fixedDistanceCode() : PrefixCode(completeLengths(32));
        if (fixed) {
            fixedHeader(w, true);
        } else {
            dynamicHeader(w, true, lit.lengths, dist.lengths);
        }
        lit.put(w, 257);
        dist.put(w, symbol);
        w.bits(0, 14);
        lit.put(w, 256);
    };
}

std::vector<unsigned> only(unsigned n, unsigned symbol, unsigned length) {
    std::vector<unsigned> lens(n, 0);
    lens[symbol] = length;
    return lens;
}

// A block whose literal/length code is 256 alone, one bit: `bit` is its
// codeword 0, or the codeword 1 the code leaves unused.
Blocks endOnly(unsigned bit, unsigned length = 1) {
    return [=](BitWriter& w, Bytes&) {
        dynamicHeader(w, true, only(257, 256, length), {0});
        w.bits(bit, 1);
    };
}

// "ab" and a 3-byte match 2 back, through a distance code of the one
// symbol for 2, one bit long: `bit` as above.
Blocks oneDistance(unsigned bit) {
    return [=](BitWriter& w, Bytes& content) {
        const PrefixCode lit(completeLengths(286));
        dynamicHeader(w, true, lit.lengths, only(2, 1, 1));
        literals(w, lit, {'a', 'b'}, content);
        lit.put(w, 257);
        w.bits(bit, 1);
        const Bytes aba = {'a', 'b', 'a'};
        content.insert(content.end(), aba.begin(), aba.end());
        lit.put(w, 256);
    };
}

// No distance codes at all: literals only, or a length whose distance
// cannot be coded.
Blocks noDistances(bool withMatch) {
    return [=](BitWriter& w, Bytes& content) {
        const PrefixCode lit(completeLengths(286));
        dynamicHeader(w, true, lit.lengths, {0});
        literals(w, lit, kAbc, content);
        if (withMatch) {
            lit.put(w, 257);
            w.bits(0, 1);
        }
        lit.put(w, 256);
    };
}

Blocks literalsWithCodes(std::vector<unsigned> litLens, std::vector<unsigned> distLens) {
    return [=](BitWriter& w, Bytes& content) {
        const PrefixCode lit(litLens);
        dynamicHeader(w, true, litLens, distLens);
        literals(w, lit, kAbc, content);
        lit.put(w, 256);
    };
}

// A code-length code of symbol 18 alone (runs of zero lengths), one bit:
// incomplete, which zlib allows for no code-length code.
void oneCodeLengthCode(BitWriter& w, Bytes&) {
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);  // four code-length code lengths: 16, 17, 18, 0
    for (unsigned l : {0u, 0u, 1u, 0u}) w.bits(l, 3);
    w.bits(0, 1);
    w.bits(138 - 11, 7);
    w.bits(0, 1);
    w.bits(258 - 138 - 11, 7);
}

const Crafted kCrafted[] = {
    {"HLIT 287, symbol 286 unused", false, 0, abcMatch(287, 30)},
    {"HLIT 288, symbols 286 and 287 unused", false, 0, abcMatch(288, 30)},
    {"HDIST 31, distance code 30 unused", false, 0, abcMatch(286, 31)},
    {"HDIST 32, distance codes 30 and 31 unused", false, 0, abcMatch(286, 32)},
    {"HLIT 286, HDIST 30: the most the format has", true, 0, abcMatch(286, 30)},
    {"dynamic block using symbol 286 (HLIT 288)", false, 0, reservedLength(false, 286)},
    {"dynamic block using symbol 287 (HLIT 288)", false, 0, reservedLength(false, 287)},
    {"dynamic block using distance code 30 (HDIST 32)", false, 40000, reservedDistance(false, 30)},
    {"dynamic block using distance code 31 (HDIST 32)", false, 40000, reservedDistance(false, 31)},
    {"fixed block using symbol 286", false, 0, reservedLength(true, 286)},
    {"fixed block using symbol 287", false, 0, reservedLength(true, 287)},
    {"fixed block using distance code 30", false, 40000, reservedDistance(true, 30)},
    {"fixed block using distance code 31", false, 40000, reservedDistance(true, 31)},
    {"fixed block, a 258-byte match (symbol 285)", true, 0,
     [](BitWriter& w, Bytes& content) {
         const PrefixCode lit = fixedLiteralCode(), dist = fixedDistanceCode();
         fixedHeader(w, true);
         literals(w, lit, {'a'}, content);
         match(w, lit, dist, 258, 1);
         content.insert(content.end(), 258, 'a');
         lit.put(w, 256);
     }},
    {"one-code literal/length tree, its codeword 0", true, 5, endOnly(0)},
    {"one-code literal/length tree, the unused codeword 1", false, 5, endOnly(1)},
    {"one-code literal/length tree of a 2-bit code", false, 5, endOnly(0, 2)},
    {"one-code distance tree, its codeword 0", true, 0, oneDistance(0)},
    {"one-code distance tree, the unused codeword 1", false, 0, oneDistance(1)},
    {"no distance codes, literals only", true, 0, noDistances(false)},
    {"no distance codes, a match", false, 0, noDistances(true)},
    {"incomplete distance tree of two codes", false, 0, literalsWithCodes(completeLengths(286), {1, 2})},
    {"oversubscribed literal/length code", false, 0, literalsWithCodes(std::vector<unsigned>(286, 8), {1, 1})},
    {"no end-of-block code", false, 0,
     literalsWithCodes(
         [] {
             std::vector<unsigned> lens = completeLengths(286);
             lens[256] = 0;
             return lens;
         }(),
         {1, 1})},
    {"code-length code of one code", false, 5, oneCodeLengthCode},
    {"a match before the start", false, 0,
     [](BitWriter& w, Bytes& content) {
         const PrefixCode lit = fixedLiteralCode(), dist = fixedDistanceCode();
         fixedHeader(w, true);
         literals(w, lit, kAbc, content);
         match(w, lit, dist, 3, 4);
         lit.put(w, 256);
     },
     false},
    {"stored length not matching its complement", false, 0,
     [](BitWriter& w, Bytes& content) {
         w.bits(1, 1);
         w.bits(0, 2);
         w.align();
         w.bits(3, 16);
         w.bits(0xfffd, 16);
         w.bytes(kAbc);
         content.insert(content.end(), kAbc.begin(), kAbc.end());
     }},
    {"block type 3", false, 5, [](BitWriter& w, Bytes&) { w.bits(7, 3); }},
    {"no final block", false, 5, [](BitWriter&, Bytes&) {}},
};

// The stream of a case with `before` stored bytes in front. Its checksum is
// that of what libdeflate makes of it when libdeflate takes it (so that the
// checksum does not hide what it takes), else of what the case means.
Bytes craft(const Crafted& c, std::size_t before, std::size_t& expected) {
    BitWriter w;
    Bytes content = pseudoRandom(before, 5);
    for (std::size_t at = 0; at < before; at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, before - at);
        storedBlock(w, false, Bytes(content.begin() + std::ptrdiff_t(at), content.begin() + std::ptrdiff_t(at + n)));
    }
    c.blocks(w, content);
    const Bytes deflate = w.finish();
    Bytes lenient(content.size() + 1024);
    std::size_t got = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const bool taken = libdeflate_deflate_decompress(d, deflate.data(), deflate.size(), lenient.data(), lenient.size(),
                                                     &got) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    if (taken) lenient.resize(got);
    const Bytes& meant = taken ? lenient : content;
    expected = meant.size();
    return zlibWrap(deflate, meant);
}

TEST(InflateAgreement, CraftedStreamsGetZlibsVerdict) {
    for (const Crafted& c : kCrafted) {
        // Alone, and behind enough stored bytes for the threads to take the
        // stream.
        for (std::size_t more : {std::size_t(0), kParallelInflateMinBytes + 65536}) {
            if (more && !c.alsoBehind4MB) continue;
            std::size_t expected = 0;
            const Bytes stream = craft(c, c.before + more, expected);
            const std::string what = std::string(c.name) + (more ? ", behind 4 MB" : "");
            Bytes reference(expected);
            ASSERT_GT(expected, 0u) << what;  // nothing to expand is no stream to judge
            ASSERT_EQ(zlibInflates(stream, reference), c.zlibTakes) << what << ": the case is not what it says";
            expectZlibVerdict(stream, expected, what);
        }
    }
}

// ---- mutated streams --------------------------------------------------------------

Bytes deflateWith(const Bytes& raw, int level, int strategy) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&zs, uLong(raw.size())));
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = uInt(raw.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Text with 258-byte runs and repeats far back (distance codes 28 and 29),
// which fixed blocks code next to the reserved symbols a flip reaches.
Bytes farRepeats() {
    const Bytes p = pseudoRandom(60, 1), q = pseudoRandom(60, 2);
    Bytes b = p;
    b.insert(b.end(), 25000, 'x');
    b.insert(b.end(), p.begin(), p.end());
    b.insert(b.end(), q.begin(), q.end());
    b.insert(b.end(), 17000, 'y');
    b.insert(b.end(), q.begin(), q.end());
    return b;
}

// Rows of a picture with noise: literals and short matches.
Bytes noisyRows(std::size_t n) {
    Bytes b(n);
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i % 4 == 3) ? 0xff : (i / 64) % 200 + rng() % 5);
    return b;
}

struct Mutated {
    const char* name;
    Bytes raw;
    Bytes stream;
};

const Crafted& crafted(const std::string& name) {
    for (const Crafted& c : kCrafted)
        if (name == c.name) return c;
    throw std::logic_error("no crafted case " + name);
}

std::vector<Mutated> smallStreams() {
    std::vector<Mutated> v;
    const Bytes far = farRepeats(), rows = noisyRows(1500), random = pseudoRandom(300, 4);
    v.push_back({"small fixed, far repeats", far, deflateWith(far, 6, Z_FIXED)});
    v.push_back({"small dynamic, far repeats", far, deflateWith(far, 6, Z_DEFAULT_STRATEGY)});
    v.push_back({"small dynamic, picture rows", rows, deflateWith(rows, 9, Z_DEFAULT_STRATEGY)});
    v.push_back({"small stored", random, deflateWith(random, 0, Z_DEFAULT_STRATEGY)});
    // Legal streams with a one-code or no-code tree, whose unused codewords
    // a flip reaches.
    for (const char* name : {"one-code literal/length tree, its codeword 0", "one-code distance tree, its codeword 0",
                             "no distance codes, literals only"}) {
        const Crafted& c = crafted(name);
        std::size_t expected = 0;
        Mutated m{c.name, {}, craft(c, c.before, expected)};
        m.raw.resize(expected);
        zlibInflates(m.stream, m.raw);
        v.push_back(std::move(m));
    }
    return v;
}

// Every single-bit flip of small streams.
TEST(InflateAgreement, EverySingleBitFlipOfSmallStreamsGetsZlibsVerdict) {
    for (const Mutated& m : smallStreams()) {
        ASSERT_TRUE(m.stream.size() < 2000) << m.name;
        for (std::size_t bit = 0; bit < m.stream.size() * 8; ++bit) {
            Bytes bad = m.stream;
            bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            expectZlibVerdict(bad, m.raw.size(), std::string(m.name) + ", bit " + std::to_string(bit) + " flipped");
        }
    }
}

// Random flips of one, two or three bits of larger streams, from fixed
// seeds.
TEST(InflateAgreement, BitFlipsOfLargeStreamsGetZlibsVerdict) {
    const Bytes rows = noisyRows(300000), random = pseudoRandom(200000, 6);
    Bytes far;
    for (int i = 0; i < 6; ++i) {
        const Bytes part = farRepeats();
        far.insert(far.end(), part.begin(), part.end());
    }
    const Mutated streams[] = {
        {"large fixed, far repeats", far, deflateWith(far, 6, Z_FIXED)},
        {"large fixed, picture rows", rows, deflateWith(rows, 6, Z_FIXED)},
        {"large dynamic, picture rows", rows, deflateWith(rows, 6, Z_DEFAULT_STRATEGY)},
        {"large stored", random, deflateWith(random, 0, Z_DEFAULT_STRATEGY)},
    };
    for (const Mutated& m : streams) {
        std::mt19937 rng(41);
        for (int i = 0; i < 100; ++i) {
            Bytes bad = m.stream;
            const int flips = 1 + i % 3;
            std::string what = m.name;
            for (int f = 0; f < flips; ++f) {
                const std::size_t bit = rng() % (bad.size() * 8);
                bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
                what += ", bit " + std::to_string(bit);
            }
            expectZlibVerdict(bad, m.raw.size(), what + " flipped");
        }
    }
}

}  // namespace
