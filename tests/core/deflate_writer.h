#pragma once
// Deflate streams written by hand, for tests that must say exactly which
// header fields, codes and symbols a stream holds, including those no
// encoder writes: a bit writer, canonical codes, block writers and zlib's
// wrapping around them.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace loom::test {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
public:
    // `count` bits of `value`, least significant first (header fields,
    // extra bits).
    void bits(unsigned value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) push((value >> i) & 1u);
    }
    // A Huffman codeword, most significant bit first.
    void code(unsigned codeword, unsigned length) {
        for (unsigned i = length; i-- > 0;) push((codeword >> i) & 1u);
    }
    void align() {
        while (count_ % 8) push(0);
    }
    void bytes(const Bytes& b) {
        align();
        out_.insert(out_.end(), b.begin(), b.end());
        count_ += 8 * b.size();
    }
    Bytes finish() {
        align();
        return out_;
    }

private:
    void push(unsigned bit) {
        if (count_ % 8 == 0) out_.push_back(0);
        out_.back() = std::uint8_t(out_.back() | (bit << (count_ % 8)));
        ++count_;
    }
    Bytes out_;
    std::size_t count_ = 0;
};

// A prefix code as deflate assigns it from its lengths (0: no codeword).
struct PrefixCode {
    std::vector<unsigned> lengths, codewords;
    explicit PrefixCode(std::vector<unsigned> lens) : lengths(std::move(lens)), codewords(lengths.size()) {
        unsigned count[16] = {}, next[16] = {};
        for (unsigned l : lengths) ++count[l];
        count[0] = 0;
        for (unsigned l = 1, code = 0; l < 16; ++l) {
            code = (code + count[l - 1]) << 1;
            next[l] = code;
        }
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s]) codewords[s] = next[lengths[s]]++;
    }
    void put(BitWriter& w, unsigned symbol) const { w.code(codewords[symbol], lengths[symbol]); }
};

// Lengths of a complete code over `n` symbols (n >= 2): the first ones a
// bit shorter than the rest.
inline std::vector<unsigned> completeLengths(unsigned n) {
    unsigned k = 0;
    while ((2u << k) <= n) ++k;  // 2^k <= n < 2^(k+1)
    const unsigned shorter = (2u << k) - n;
    std::vector<unsigned> lens(n, k + 1);
    for (unsigned i = 0; i < shorter; ++i) lens[i] = k;
    return lens;
}

inline PrefixCode fixedLiteralCode() {
    std::vector<unsigned> lens(288, 8);
    for (unsigned s = 144; s < 256; ++s) lens[s] = 9;
    for (unsigned s = 256; s < 280; ++s) lens[s] = 7;
    return PrefixCode(lens);
}
inline PrefixCode fixedDistanceCode() { return PrefixCode(std::vector<unsigned>(32, 5)); }

// Block headers. A dynamic header states the lengths one by one through a
// code-length code that gives the lengths 0-15 four bits each.
inline void fixedHeader(BitWriter& w, bool final) {
    w.bits(final, 1);
    w.bits(1, 2);
}
inline void dynamicHeader(BitWriter& w, bool final, const std::vector<unsigned>& lit,
                          const std::vector<unsigned>& dist) {
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final, 1);
    w.bits(2, 2);
    w.bits(unsigned(lit.size()) - 257, 5);
    w.bits(unsigned(dist.size()) - 1, 5);
    w.bits(19 - 4, 4);
    for (unsigned sym : order) w.bits(sym < 16 ? 4 : 0, 3);
    for (unsigned l : lit) w.code(l, 4);
    for (unsigned l : dist) w.code(l, 4);
}
inline void storedBlock(BitWriter& w, bool final, const Bytes& data) {
    w.bits(final, 1);
    w.bits(0, 2);
    w.align();
    const unsigned n = unsigned(data.size());
    w.bits(n, 16);
    w.bits(~n & 0xffffu, 16);
    w.bytes(data);
}

// Symbol and extra bits of a match length (3-258) or distance (1-32768).
struct Coded {
    unsigned symbol, extra, extraBits;
};
inline Coded lengthCode(unsigned len) {
    static const unsigned base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    unsigned i = 28;
    while (base[i] > len) --i;
    return {257 + i, len - base[i], bits[i]};
}
inline Coded distanceCode(unsigned dist) {
    static const unsigned base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned i = 29;
    while (base[i] > dist) --i;
    return {i, dist - base[i], i < 4 ? 0u : i / 2 - 1};
}
inline void match(BitWriter& w, const PrefixCode& lit, const PrefixCode& dist, unsigned len, unsigned distance) {
    const Coded l = lengthCode(len), d = distanceCode(distance);
    lit.put(w, l.symbol);
    w.bits(l.extra, l.extraBits);
    dist.put(w, d.symbol);
    w.bits(d.extra, d.extraBits);
}

// A zlib stream around raw deflate data whose checksum is that of `content`.
inline Bytes zlibWrap(const Bytes& deflate, const Bytes& content) {
    Bytes out;
    out.reserve(deflate.size() + 6);
    out.push_back(0x78);  // deflate, 32 KB window; with the next byte a multiple of 31
    out.push_back(0x01);
    out.insert(out.end(), deflate.begin(), deflate.end());
    const uLong sum = adler32(adler32(0, nullptr, 0), content.data(), uInt(content.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(sum >> shift));
    return out;
}

// What zlib makes of a zlib stream held to exactly `out.size()` bytes: the
// reference verdict.
inline bool zlibInflates(const Bytes& stream, Bytes& out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    Bytes room(out.size() + 1);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = uInt(stream.size());
    zs.next_out = room.data();
    zs.avail_out = uInt(room.size());
    const int rc = inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && zs.total_out == out.size();
    inflateEnd(&zs);
    if (ok) std::copy(room.begin(), room.end() - 1, out.begin());
    return ok;
}

}  // namespace loom::test
