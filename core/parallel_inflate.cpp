#include "core/parallel_inflate.h"

#include "core/parallel.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace loom {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr std::size_t kWindow = 32768;
constexpr std::size_t kNone = ~std::size_t(0);

// ---- decode tables --------------------------------------------------------------
//
// One 32-bit entry per table slot: bits 0-7 the bits to consume, the code
// and its extra bits together (for a subtable link, the main table's bits),
// 8-11 the code's own length (for a link, the subtable's index bits), 12-15
// what the entry is, 16-31 its value (a literal, a length or distance base,
// a subtable's first slot). An entry with no kind is a code the format does
// not allow.
constexpr u32 kLit = 1u << 12;  // a literal byte (or a code-length symbol)
constexpr u32 kLen = 1u << 13;  // a length or a distance, with extra bits
constexpr u32 kSub = 1u << 14;  // look the rest up in a subtable
constexpr u32 kEnd = 1u << 15;  // end of block

constexpr int kLitBits = 11;
constexpr int kDistBits = 8;
constexpr int kMaxCodeLen = 15;
// The main table and the most subtables a complete code can need: every
// main slot pointing at a subtable of the longest codes.
constexpr std::size_t kLitTableSize = (std::size_t(1) << kLitBits) * (1 + (1 << (kMaxCodeLen - kLitBits)));
constexpr std::size_t kDistTableSize = (std::size_t(1) << kDistBits) * (1 + (1 << (kMaxCodeLen - kDistBits)));

constexpr u16 kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr u8 kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u8 kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr u8 kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Code { LitLen, Dist, CodeLen };

struct Symbol {
    u32 entry;  // kind and value
    unsigned extra;
};

Symbol entryFor(Code code, unsigned sym) {
    switch (code) {
    case Code::LitLen:
        if (sym < 256) return {(u32(sym) << 16) | kLit, 0};
        if (sym == 256) return {kEnd, 0};
        if (sym < 286) return {(u32(kLengthBase[sym - 257]) << 16) | kLen, kLengthExtra[sym - 257]};
        return {0, 0};
    case Code::Dist:
        if (sym < 30) return {(u32(kDistBase[sym]) << 16) | kLen, kDistExtra[sym]};
        return {0, 0};
    case Code::CodeLen: return {(u32(sym) << 16) | kLit, 0};
    }
    return {0, 0};
}

u32 slot(Symbol s, unsigned len) { return s.entry | (len << 8) | (len + s.extra); }

unsigned reverseBits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

// Fills `table` for the canonical code of `lens`, by zlib's rules: a
// complete code, or for literal/lengths and distances one whose longest code
// is one bit long (a single code, which is then 0) or that has no codes at
// all (only distances can: literal/lengths need an end of block). The slots
// such a code leaves unused stay empty and decode as errors, as in zlib.
// Oversubscribed codes are refused.
bool buildTable(const u8* lens, unsigned n, Code code, int tableBits, u32* table, std::size_t capacity) {
    unsigned count[kMaxCodeLen + 1] = {};
    for (unsigned i = 0; i < n; ++i) {
        if (lens[i] > kMaxCodeLen) return false;
        ++count[lens[i]];
    }
    count[0] = 0;
    int left = 1;
    unsigned maxLen = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        left = (left << 1) - int(count[len]);
        if (left < 0) return false;
        if (count[len]) maxLen = len;
    }
    if (left != 0 && (code == Code::CodeLen || maxLen > 1)) return false;
    unsigned next[kMaxCodeLen + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    const std::size_t mainSize = std::size_t(1) << tableBits;
    const unsigned subBits = maxLen > unsigned(tableBits) ? maxLen - unsigned(tableBits) : 0;
    const std::size_t subSize = std::size_t(1) << subBits;
    std::fill(table, table + mainSize, 0u);
    std::size_t nextSub = mainSize;
    // Symbols in order of their codes: by length, then by value.
    for (unsigned len = 1; len <= maxLen; ++len) {
        for (unsigned sym = 0; sym < n; ++sym) {
            if (lens[sym] != len) continue;
            const unsigned rev = reverseBits(next[len]++, len);
            const Symbol e = entryFor(code, sym);
            if (int(len) <= tableBits) {
                for (std::size_t j = rev; j < mainSize; j += std::size_t(1) << len) table[j] = slot(e, len);
                continue;
            }
            const std::size_t prefix = rev & (mainSize - 1);
            if (!(table[prefix] & kSub)) {
                if (nextSub + subSize > capacity) return false;
                table[prefix] = (u32(nextSub) << 16) | kSub | (subBits << 8) | u32(tableBits);
                std::fill(table + nextSub, table + nextSub + subSize, 0u);
                nextSub += subSize;
            }
            const std::size_t base = table[prefix] >> 16;
            const unsigned restLen = len - unsigned(tableBits);
            for (std::size_t j = rev >> tableBits; j < subSize; j += std::size_t(1) << restLen)
                table[base + j] = slot(e, restLen);
        }
    }
    return true;
}

struct FixedTables {
    std::vector<u32> lit = std::vector<u32>(kLitTableSize), dist = std::vector<u32>(kDistTableSize);
    FixedTables() {
        u8 lens[288];
        std::fill(lens, lens + 144, u8(8));
        std::fill(lens + 144, lens + 256, u8(9));
        std::fill(lens + 256, lens + 280, u8(7));
        std::fill(lens + 280, lens + 288, u8(8));
        buildTable(lens, 288, Code::LitLen, kLitBits, lit.data(), lit.size());
        std::fill(lens, lens + 32, u8(5));
        buildTable(lens, 32, Code::Dist, kDistBits, dist.data(), dist.size());
    }
};

const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;  // the machines we build for are little-endian
}
void store64(u8* p, u64 v) { std::memcpy(p, &v, 8); }

// The 64 bits from bit `bit` on, zeros past the end.
u64 peekBits(const u8* data, std::size_t size, std::size_t bit) {
    const std::size_t byte = bit >> 3;
    if (byte + 8 <= size) return load64(data + byte) >> (bit & 7);
    u64 v = 0;
    for (std::size_t i = 0; i < 8 && byte + i < size; ++i) v |= u64(data[byte + i]) << (8 * i);
    return v >> (bit & 7);
}

// ---- bit reader -------------------------------------------------------------------

// Reads LSB first. Past the end it hands out at most 8 zero bytes, so a
// refill never needs a bound check in the decode loops; whoever ends a
// block checks that it did not read into them.
struct Bits {
    const u8* begin = nullptr;
    const u8* end = nullptr;
    const u8* in = nullptr;
    u64 buf = 0;
    unsigned cnt = 0;
    unsigned over = 0;

    void seek(std::size_t bit) {
        in = begin + std::min<std::size_t>(bit >> 3, std::size_t(end - begin));
        over = unsigned(std::min<std::size_t>((bit >> 3) - std::size_t(in - begin), 16));
        buf = 0;
        cnt = 0;
        if (over > 8) return;
        refill();
        drop(unsigned(bit & 7));
    }
    std::size_t pos() const { return (std::size_t(in - begin) + over) * 8 - cnt; }
    bool refill() {
        if (end - in >= 8) {
            buf |= load64(in) << cnt;
            in += (63 - cnt) >> 3;
            cnt |= 56;
            return true;
        }
        while (cnt <= 56) {
            if (in < end) {
                buf |= u64(*in++) << cnt;
            } else if (++over > 8) {
                return false;
            }
            cnt += 8;
        }
        return true;
    }
    unsigned take(unsigned n) {
        const unsigned v = unsigned(buf & ((u64(1) << n) - 1));
        drop(n);
        return v;
    }
    void drop(unsigned n) {
        buf >>= n;
        cnt -= n;
    }
};

// ---- where the bytes go -------------------------------------------------------------
//
// Each sink takes literals, matches and stored runs; false stops the decode
// (an error, or for MarkSink a request to change sinks).

// Writes bytes into [out, end); matches may reach back to `lowest`, and
// past it into `window` (the `windowValid` bytes before `lowest` that another
// thread is writing, known beforehand). Copies near the end go byte by byte,
// the others 8 bytes at a time, which may scribble up to 8 bytes past the
// match but never past `end`.
struct ByteSink {
    u8* lowest = nullptr;
    u8* out = nullptr;
    u8* end = nullptr;
    const u8* window = nullptr;  // kWindow bytes ending where `lowest` starts
    std::size_t windowValid = 0;
    bool literal(unsigned v) {
        if (out == end) return false;
        *out++ = u8(v);
        return true;
    }
    bool match(unsigned len, unsigned dist) {
        if (len > std::size_t(end - out)) return false;
        if (dist > std::size_t(out - lowest)) return windowMatch(len, dist);
        u8* d = out;
        const u8* s = out - dist;
        u8* const stop = out + len;
        out = stop;
        if (std::size_t(end - stop) < 8) {
            while (d < stop) *d++ = *s++;
        } else if (dist >= 8) {
            do {
                store64(d, load64(s));
                d += 8;
                s += 8;
            } while (d < stop);
        } else if (dist == 1) {
            std::memset(d, *s, len);
        } else {
            // The run repeats every `dist` bytes, so also every multiple of
            // it; once a multiple of at least 8 lies behind, words can be copied.
            const unsigned step = dist * ((8 + dist - 1) / dist);
            u8* bytewise = std::min(stop, d + (step - dist));
            while (d < bytewise) *d++ = *s++;
            s = d - step;
            while (d < stop) {
                store64(d, load64(s));
                d += 8;
                s += 8;
            }
        }
        return true;
    }
    bool windowMatch(unsigned len, unsigned dist) {
        const std::size_t have = std::size_t(out - lowest);
        if (!window || dist - have > windowValid) return false;
        for (unsigned i = 0; i < len; ++i, ++out) {
            const std::ptrdiff_t from = std::ptrdiff_t(out - lowest) - std::ptrdiff_t(dist);
            *out = from < 0 ? window[std::ptrdiff_t(kWindow) + from] : lowest[from];
        }
        return true;
    }
    bool stored(const u8* p, std::size_t len) {
        if (len > std::size_t(end - out)) return false;
        std::memcpy(out, p, len);
        out += len;
        return true;
    }
};

// For a part whose 32 KB before it are not known yet: 16-bit cells, a
// literal byte below 256, else 256 + the position in those 32 KB. Only the
// last 32 KB of cells are kept (all a later part can reach), in a buffer
// that slides back when full. Counts what the part expands to.
constexpr std::size_t kRingSpan = std::size_t(1) << 18;
constexpr std::size_t kRingSlack = 16;  // cells a word copy may write past a match
struct RingSink {
    static constexpr std::size_t kFull = kWindow + kRingSpan;
    static constexpr std::size_t kCells = kFull + kRingSlack;
    u16* cells = nullptr;      // kCells of them, owned by the caller
    std::size_t at = kWindow;  // next cell to write
    std::size_t n = 0, limit = 0;

    RingSink(u16* storage, std::size_t limitBytes) : cells(storage), limit(limitBytes) {
        for (std::size_t i = 0; i < kWindow; ++i) cells[i] = u16(256 + i);
    }
    void slide() {
        std::memmove(cells, cells + at - kWindow, kWindow * sizeof(u16));
        at = kWindow;
    }
    bool literal(unsigned v) {
        if (n >= limit) return false;
        if (at == kFull) slide();
        cells[at++] = u16(v);
        ++n;
        return true;
    }
    bool match(unsigned len, unsigned dist) {
        if (len > limit - n) return false;
        if (at + len > kFull) slide();
        u16* d = cells + at;
        const u16* s = d - dist;
        u16* const stop = d + len;
        at += len;
        n += len;
        // As for bytes: a run of period `dist` is also one of any multiple
        // of it, and words copy once the source lies a word behind.
        if (dist >= 8) {
            do {
                std::memcpy(d, s, 16);
                d += 8;
                s += 8;
            } while (d < stop);
        } else if (dist >= 4) {
            do {
                std::memcpy(d, s, 8);
                d += 4;
                s += 4;
            } while (d < stop);
        } else if (dist == 1) {
            std::fill(d, stop, *s);
        } else {
            const unsigned step = dist * ((4 + dist - 1) / dist);
            u16* cellwise = std::min(stop, d + (step - dist));
            while (d < cellwise) *d++ = *s++;
            s = d - step;
            while (d < stop) {
                std::memcpy(d, s, 8);
                d += 4;
                s += 4;
            }
        }
        return true;
    }
    bool stored(const u8* p, std::size_t len) {
        if (len > limit - n) return false;
        n += len;
        while (len > 0) {
            if (at == kFull) slide();
            const std::size_t step = std::min(len, kFull - at);
            for (std::size_t i = 0; i < step; ++i) cells[at + i] = p[i];
            at += step;
            p += step;
            len -= step;
        }
        return true;
    }
    // The last 32 KB of the part, in terms of the 32 KB before it.
    std::vector<u16> window() const { return std::vector<u16>(cells + at - kWindow, cells + at); }
};

// ---- the decoder ------------------------------------------------------------------

enum class Huff { End, Stopped, Bad };

struct Decoder {
    Bits bits;
    std::size_t size = 0;  // input bytes
    bool final = false;
    const u32* lt = nullptr;
    const u32* dt = nullptr;
    u32 cl[128];
    // Left uninitialised: the builds write the slots they use, and the rest
    // of the room for subtables is never touched, so never resident.
    std::unique_ptr<u32[]> lit{new u32[kLitTableSize]};
    std::unique_ptr<u32[]> dist{new u32[kDistTableSize]};

    void attach(const u8* data, std::size_t n) {
        bits.begin = data;
        bits.end = data + n;
        size = n;
    }

    // After BFINAL and BTYPE of a dynamic block: reads the code lengths and
    // builds both tables.
    bool readDynamic() {
        if (!bits.refill()) return false;
        const unsigned hlit = bits.take(5) + 257, hdist = bits.take(5) + 1, hclen = bits.take(4) + 4;
        if (hlit > 286 || hdist > 30) return false;
        u8 clLens[19] = {};
        for (unsigned i = 0; i < hclen; ++i) {
            if (bits.cnt < 3 && !bits.refill()) return false;
            clLens[kCodeLenOrder[i]] = u8(bits.take(3));
        }
        if (!buildTable(clLens, 19, Code::CodeLen, 7, cl, 128)) return false;
        u8 lens[286 + 30];
        const unsigned total = hlit + hdist;
        for (unsigned i = 0; i < total;) {
            if (bits.cnt < 14 && !bits.refill()) return false;
            const u32 e = cl[bits.buf & 127];
            bits.drop(e & 0xff);
            const unsigned sym = e >> 16;
            if (sym < 16) {
                lens[i++] = u8(sym);
                continue;
            }
            unsigned rep;
            u8 value = 0;
            if (sym == 16) {
                if (i == 0) return false;
                value = lens[i - 1];
                rep = 3 + bits.take(2);
            } else if (sym == 17) {
                rep = 3 + bits.take(3);
            } else {
                rep = 11 + bits.take(7);
            }
            if (rep > total - i) return false;
            std::memset(lens + i, value, rep);
            i += rep;
        }
        if (lens[256] == 0) return false;
        if (!buildTable(lens, hlit, Code::LitLen, kLitBits, lit.get(), kLitTableSize)) return false;
        if (!buildTable(lens + hlit, hdist, Code::Dist, kDistBits, dist.get(), kDistTableSize)) return false;
        lt = lit.get();
        dt = dist.get();
        return true;
    }

    // Decodes symbols of the current block into `sink` until its end of
    // block, an error, or the sink stops.
    template <class Sink>
    Huff huffman(Sink& caller) {
        // A copy the byte stores cannot alias, so its fields stay in registers.
        Sink sink = caller;
        const u8* in = bits.in;
        const u8* const end = bits.end;
        u64 buf = bits.buf;
        unsigned cnt = bits.cnt;
        const u32* const lt_ = lt;
        const u32* const dt_ = dt;
        Huff result;
        for (;;) {
            if (cnt < 48) {
                if (end - in >= 8) {
                    buf |= load64(in) << cnt;
                    in += (63 - cnt) >> 3;
                    cnt |= 56;
                } else {
                    bits.in = in;
                    bits.buf = buf;
                    bits.cnt = cnt;
                    if (!bits.refill()) return Huff::Bad;
                    in = bits.in;
                    buf = bits.buf;
                    cnt = bits.cnt;
                }
            }
            u32 e = lt_[buf & ((1u << kLitBits) - 1)];
            if (e & kSub) {
                buf >>= kLitBits;
                cnt -= kLitBits;
                e = lt_[(e >> 16) + (buf & ((u64(1) << ((e >> 8) & 15)) - 1))];
            }
            const u64 lenBits = buf;
            buf >>= (e & 0xff);
            cnt -= (e & 0xff);
            if (e & kLit) {
                if (!sink.literal(e >> 16)) {
                    result = Huff::Stopped;
                    break;
                }
                continue;
            }
            if (!(e & kLen)) {
                result = (e & kEnd) ? Huff::End : Huff::Bad;
                break;
            }
            // The extra bits sit behind the code in the bits just consumed.
            const unsigned len = (e >> 16) + unsigned((lenBits & ((u64(1) << (e & 0xff)) - 1)) >> ((e >> 8) & 15));
            u32 d = dt_[buf & ((1u << kDistBits) - 1)];
            if (d & kSub) {
                buf >>= kDistBits;
                cnt -= kDistBits;
                d = dt_[(d >> 16) + (buf & ((u64(1) << ((d >> 8) & 15)) - 1))];
            }
            const u64 distBits = buf;
            buf >>= (d & 0xff);
            cnt -= (d & 0xff);
            if (!(d & kLen)) {
                result = Huff::Bad;
                break;
            }
            const unsigned distance =
                (d >> 16) + unsigned((distBits & ((u64(1) << (d & 0xff)) - 1)) >> ((d >> 8) & 15));
            if (!sink.match(len, distance)) {
                result = Huff::Stopped;
                break;
            }
        }
        bits.in = in;
        bits.buf = buf;
        bits.cnt = cnt;
        caller = sink;
        return result;
    }

    // Reads a block header and, for a stored block, its bytes. `huffmanNext`
    // tells the caller to decode the block's symbols.
    enum class Head { Huffman, Done, Bad };
    template <class Sink>
    Head header(Sink& sink) {
        if (!bits.refill()) return Head::Bad;
        final = bits.take(1) != 0;
        const unsigned type = bits.take(2);
        if (type == 1) {
            lt = fixedTables().lit.data();
            dt = fixedTables().dist.data();
            return Head::Huffman;
        }
        if (type == 2) return readDynamic() ? Head::Huffman : Head::Bad;
        if (type != 0) return Head::Bad;
        const std::size_t byte = (bits.pos() + 7) >> 3;
        if (byte + 4 > size) return Head::Bad;
        const u8* p = bits.begin + byte;
        const unsigned len = unsigned(p[0]) | (unsigned(p[1]) << 8);
        const unsigned nlen = unsigned(p[2]) | (unsigned(p[3]) << 8);
        if ((len ^ 0xffffu) != nlen || byte + 4 + len > size) return Head::Bad;
        if (!sink.stored(p + 4, len)) return Head::Bad;
        bits.seek((byte + 4 + len) * 8);
        return Head::Done;
    }

    // One whole block into `sink`.
    template <class Sink>
    bool block(Sink& sink) {
        const Head h = header(sink);
        if (h == Head::Bad) return false;
        if (h == Head::Huffman && huffman(sink) != Huff::End) return false;
        return bits.over == 0 || bits.pos() <= size * 8;
    }
};

// Pool threads keep theirs: the tables are a quarter megabyte.
thread_local std::unique_ptr<Decoder> t_decoder;

Decoder& decoderFor(const u8* data, std::size_t size) {
    if (!t_decoder) t_decoder = std::make_unique<Decoder>();
    t_decoder->attach(data, size);
    return *t_decoder;
}

// ---- finding block starts -----------------------------------------------------------

struct SearchTables {
    // By the first 13 bits of a candidate: BFINAL 0, BTYPE 2, HLIT and HDIST
    // in range.
    u8 head[1 << 13];
    // By four 3-bit code-length code lengths: their share of the Kraft sum,
    // in 128ths.
    u16 kraft[1 << 12];
    SearchTables() {
        for (unsigned x = 0; x < (1u << 13); ++x)
            head[x] = (x & 7) == 4 && ((x >> 3) & 31) <= 29 && ((x >> 8) & 31) <= 29;
        for (unsigned x = 0; x < (1u << 12); ++x) {
            unsigned sum = 0;
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned len = (x >> (3 * i)) & 7;
                if (len) sum += 128u >> len;
            }
            kraft[x] = u16(sum);
        }
    }
};

const SearchTables& searchTables() {
    static const SearchTables tables;
    return tables;
}

// Headers read in full before a part gives up looking: bytes made to pass
// the quick checks everywhere must not cost a header parse per bit.
constexpr int kMaxCandidates = 1 << 12;

// The first bit in [from, to) where a non-final block begins whose header is
// whole and valid: a dynamic one with complete codes and an end-of-block
// code, or a stored one at a byte start with zero padding and a length that
// matches its complement. kNone if there is none.
std::size_t findBlockStart(Decoder& d, const u8* data, std::size_t size, std::size_t from, std::size_t to) {
    const SearchTables& t = searchTables();
    to = std::min(to, size * 8);
    int candidates = 0;
    for (std::size_t p = from; p < to; ++p) {
        const u64 x = peekBits(data, size, p);
        if (!t.head[x & 0x1fff]) {
            if ((x & 0xff) != 0 || (p & 7) != 0) continue;
            const std::size_t byte = p >> 3;
            if (byte + 5 <= size) {
                const unsigned len = unsigned(data[byte + 1]) | (unsigned(data[byte + 2]) << 8);
                const unsigned nlen = unsigned(data[byte + 3]) | (unsigned(data[byte + 4]) << 8);
                if ((len ^ 0xffffu) == nlen && byte + 5 + len <= size) return p;
            }
            continue;
        }
        const unsigned hclen = unsigned((x >> 13) & 15) + 4;
        const u64 y = peekBits(data, size, p + 17) & ((u64(1) << (3 * hclen)) - 1);
        const unsigned kraft = t.kraft[y & 0xfff] + t.kraft[(y >> 12) & 0xfff] + t.kraft[(y >> 24) & 0xfff] +
                               t.kraft[(y >> 36) & 0xfff] + t.kraft[(y >> 48) & 0xfff];
        if (kraft != 128) continue;
        if (++candidates > kMaxCandidates) return kNone;
        d.bits.seek(p + 3);
        if (d.readDynamic() && d.bits.pos() <= size * 8) return p;
    }
    return kNone;
}

// ---- the parts ----------------------------------------------------------------------

struct Piece {
    bool ok = false;
    bool final = false;
    bool written = false;            // the first part: decoded into place by the first pass
    std::size_t start = 0, end = 0;  // bits: its first block, the boundary after its last
    std::size_t offset = 0, bytes = 0;
    u32 adler = 1;           // of its bytes, once in place
    std::vector<u16> tail;   // its last 32 KB, from the first pass
    std::vector<u8> before;  // the 32 KB before it, once known
};

// First pass over a part, from the block boundary `from`: whole blocks until
// the first boundary at or past `until`, or through the final block, into a
// RingSink: where it ends, how much it expands to, its last 32 KB.
Piece scanPiece(Decoder& d, std::size_t from, std::size_t until, std::size_t limit) {
    Piece p;
    p.start = from;
    std::vector<u16> storage(RingSink::kCells);
    RingSink sink(storage.data(), limit);
    d.bits.seek(from);
    for (;;) {
        if (!d.block(sink)) return p;
        const std::size_t at = d.bits.pos();
        if (d.final || at >= until) {
            p.ok = true;
            p.final = d.final;
            p.end = at;
            p.bytes = sink.n;
            p.tail = sink.window();
            return p;
        }
    }
}

// The first part knows its window (there is none): its bytes go straight
// into place in the first pass.
Piece scanFirst(Decoder& d, std::size_t until, u8* dst, std::size_t expected) {
    Piece p;
    p.start = 16;
    ByteSink sink;
    sink.lowest = sink.out = dst;
    sink.end = dst + expected;
    d.bits.seek(p.start);
    for (;;) {
        if (!d.block(sink)) return p;
        const std::size_t at = d.bits.pos();
        if (d.final || at >= until) {
            p.ok = p.written = true;
            p.final = d.final;
            p.end = at;
            p.bytes = std::size_t(sink.out - dst);
            p.adler = u32(libdeflate_adler32(1, dst, p.bytes));
            return p;
        }
    }
}

// Second pass: the part's bytes straight into their place, with the 32 KB
// before it known. Ends exactly where the first pass ended, or fails.
bool decodePiece(Decoder& d, const Piece& piece, u8* dst) {
    ByteSink sink;
    sink.lowest = dst + piece.offset;
    sink.out = sink.lowest;
    sink.end = sink.lowest + piece.bytes;
    if (piece.offset > 0) {
        sink.window = piece.before.data();
        sink.windowValid = std::min(piece.offset, kWindow);
    }
    d.bits.seek(piece.start);
    for (;;) {
        if (!d.block(sink)) return false;
        const std::size_t at = d.bits.pos();
        if (d.final || at >= piece.end) return at == piece.end && d.final == piece.final && sink.out == sink.end;
    }
}

bool decodePieceAndSum(Decoder& d, Piece& piece, u8* dst) {
    if (piece.written) return true;
    if (!decodePiece(d, piece, dst)) return false;
    piece.adler = u32(libdeflate_adler32(1, dst + piece.offset, piece.bytes));
    return true;
}

// CM 8, a window of at most 32 KB, the check bits, no preset dictionary.
bool zlibHeaderOk(const u8* stream) {
    const unsigned cmf = stream[0], flg = stream[1];
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

bool inflateParts(const u8* stream, std::size_t size, u8* dst, std::size_t expected, int parts) {
    if (size < 2 + 4 || expected == 0 || !zlibHeaderOk(stream)) return false;
    const std::size_t bytes = size - 2;
    const std::size_t n =
        std::size_t(std::max(1, std::min<int>(parts, int(std::min<std::size_t>(bytes / 4096 + 1, 4096)))));

    // Each part finds the first block start in its share of bytes and
    // counts from there to the first block boundary in the next share.
    auto shareStart = [&](std::size_t k) { return k < n ? (2 + bytes * k / n) * 8 : kNone; };
    std::vector<Piece> scans(n);
    parallelFor(0, std::int64_t(n), [&](std::int64_t i) {
        const std::size_t k = std::size_t(i);
        Decoder& d = decoderFor(stream, size);
        if (k == 0) {
            scans[k] = scanFirst(d, shareStart(1), dst, expected);
            return;
        }
        const std::size_t start = findBlockStart(d, stream, size, shareStart(k), shareStart(k + 1));
        if (start != kNone) scans[k] = scanPiece(d, start, shareStart(k + 1), expected);
        scans[k].start = start;
    });
    std::vector<std::size_t> starts;
    {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (scans[k].start == kNone) continue;
            starts.push_back(scans[k].start);
            if (kept != k) scans[kept] = std::move(scans[k]);
            ++kept;
        }
        scans.resize(kept);
    }

    // A part counts only when the one before ends exactly where it starts.
    // Past a false start the decode goes on, in order, from where the part
    // before truly ended, up to the next start found.
    std::vector<Piece> pieces;
    std::size_t total = 0;
    std::size_t k = 0;
    Piece cur = std::move(scans[0]);
    for (;;) {
        if (!cur.ok || cur.bytes > expected - total) return false;
        cur.offset = total;
        total += cur.bytes;
        const bool final = cur.final;
        const std::size_t end = cur.end;
        pieces.push_back(std::move(cur));
        if (final) break;
        while (k + 1 < starts.size() && starts[k + 1] < end) ++k;
        if (k + 1 < starts.size() && starts[k + 1] == end) {
            cur = std::move(scans[++k]);
            continue;
        }
        const std::size_t next = k + 1 < starts.size() ? starts[k + 1] : kNone;
        cur = scanPiece(decoderFor(stream, size), end, next, expected - total);
    }
    if (total != expected) return false;
    const std::size_t trailer = (pieces.back().end + 7) >> 3;
    if (trailer + 4 > size) return false;

    // The 32 KB before each part, in order: the part before's last cells,
    // its markers read from the 32 KB before that one.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const Piece& last = pieces[i - 1];
        std::vector<u8>& before = pieces[i].before;
        before.assign(kWindow, 0);
        if (last.written) {
            const std::size_t have = std::min(pieces[i].offset, kWindow);
            std::memcpy(before.data() + kWindow - have, dst + pieces[i].offset - have, have);
            continue;
        }
        u8 cell[256 + kWindow];
        for (unsigned j = 0; j < 256; ++j) cell[j] = u8(j);
        std::memcpy(cell + 256, last.before.data(), kWindow);
        const u16* tail = last.tail.data();
        for (std::size_t j = 0; j < kWindow; ++j) before[j] = cell[tail[j]];
    }

    // Every part into its place, side by side, each summing its own bytes
    // while they are still in cache.
    std::vector<char> ok(pieces.size(), 0);
    parallelFor(0, std::int64_t(pieces.size()), [&](std::int64_t i) {
        ok[std::size_t(i)] = decodePieceAndSum(decoderFor(stream, size), pieces[std::size_t(i)], dst);
    });
    for (char good : ok)
        if (!good) return false;
    uLong adler = pieces[0].adler;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        adler = adler32_combine(adler, pieces[i].adler, z_off_t(pieces[i].bytes));
    const u8* t = stream + trailer;
    const u32 want = (u32(t[0]) << 24) | (u32(t[1]) << 16) | (u32(t[2]) << 8) | u32(t[3]);
    return u32(adler) == want;
}

}  // namespace

bool inflateSerial(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected) {
    if (size < 2 + 4 || expected == 0 || !zlibHeaderOk(stream)) return false;
    try {
        const Piece p = scanFirst(decoderFor(stream, size), kNone, dst, expected);
        if (!p.ok || !p.final || p.bytes != expected) return false;
        const std::size_t trailer = (p.end + 7) >> 3;
        if (trailer + 4 > size) return false;
        const u8* t = stream + trailer;
        return p.adler == ((u32(t[0]) << 24) | (u32(t[1]) << 16) | (u32(t[2]) << 8) | u32(t[3]));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool parallelInflatePays(std::size_t streamBytes, std::size_t expected) {
    return expected >= kParallelInflateMinBytes && expected / kParallelInflateMaxRatio <= streamBytes &&
           threadCount() >= kParallelInflateMinThreads && !detail::insideParallelLoop();
}

bool inflateParallel(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected, int parts) {
    try {
        return inflateParts(stream, size, dst, expected, parts > 0 ? parts : threadCount());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace loom
