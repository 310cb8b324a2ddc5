#include "app/jpeg_writer.h"

#include "core/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace loom {

namespace {

// Natural (row-major) index of each coefficient in zigzag order.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example quantisation tables of the JPEG standard, natural order.
constexpr std::uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                           24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                           99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables: code counts per length 1..16, then symbols.
constexpr std::uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// libjpeg refuses larger pictures; the caller's libjpeg path reports it.
constexpr int kMaxDimension = 65500;

struct HuffCode {
    std::uint16_t code[256] = {};
    std::uint8_t size[256] = {};
};

// Canonical codes: within a length in symbol order, each length one bit
// longer than the last code of the length before.
HuffCode huffCode(const std::uint8_t* bits, const std::uint8_t* values) {
    HuffCode h;
    unsigned code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length - 1]; ++i, ++k, ++code) {
            h.code[values[k]] = std::uint16_t(code);
            h.size[values[k]] = std::uint8_t(length);
        }
        code <<= 1;
    }
    return h;
}

// A table scaled as jpeg_set_quality(quality, force_baseline) does.
std::array<std::uint16_t, 64> scaledQuant(const std::uint8_t* base, int quality) {
    quality = std::clamp(quality, 1, 100);
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::array<std::uint16_t, 64> t{};
    for (int i = 0; i < 64; ++i) {
        long v = (long(base[i]) * scale + 50) / 100;
        t[std::size_t(i)] = std::uint16_t(std::clamp(v, 1L, 255L));
    }
    return t;
}

// The vector helpers are inlined into the strip coder; no vector crosses a
// call boundary, so the note about their ABI (given for the whole file, as
// the clones are made at its end) is moot.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Eight 32-bit lanes; the compiler maps them on whatever vector unit the
// clone of the strip coder it builds for has (two halves on plain SSE2).
typedef std::int32_t V8 __attribute__((vector_size(32)));
typedef std::uint32_t U8 __attribute__((vector_size(32)));
typedef std::int16_t Short8 __attribute__((vector_size(16)));

// Lanes of two vectors picked by constant indices (0-7 the first, 8-15 the
// second), in either compiler's spelling.
#if defined(__clang__)
#define LOOM_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define LOOM_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, (V8){__VA_ARGS__})
#endif

// Quantisation of the DCT's output (8 times the true coefficients): the
// nearest multiple of d = 8 * q, halves away from zero, as
// (|x| + d / 2) / d. The division is a multiply by m = 2^s / d + 1 with
// s = 15 + ceil(log2 d), exact for every dividend below 2^15 (the DCT of
// 8-bit samples stays below 2^14) and never beyond 32 bits.
struct Quantizer {
    V8 half[8];
    U8 multiplier[8];
    U8 shift[8];
    explicit Quantizer(const std::array<std::uint16_t, 64>& table) {
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t d = std::uint32_t(table[std::size_t(i)]) * 8;
            int bits = 0;
            while ((std::uint32_t(1) << bits) < d) ++bits;
            half[i / 8][i % 8] = std::int32_t(d / 2);
            shift[i / 8][i % 8] = std::uint32_t(15 + bits);
            multiplier[i / 8][i % 8] = std::uint32_t((std::uint64_t(1) << (15 + bits)) / d + 1);
        }
    }
};

// The integer "slow" DCT: a scaled Loeffler-Ligtenberg-Moschytz butterfly
// with 13-bit constants, rows first (results kept two bits larger), then
// columns; every shift rounds half up. Input: samples minus 128.
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;
constexpr std::int32_t kFix0298631336 = 2446, kFix0390180644 = 3196, kFix0541196100 = 4433, kFix0765366865 = 6270,
                       kFix0899976223 = 7373, kFix1175875602 = 9633, kFix1501321110 = 12299, kFix1847759065 = 15137,
                       kFix1961570560 = 16069, kFix2053119869 = 16819, kFix2562915447 = 20995, kFix3072711026 = 25172;

template <int N>
[[gnu::always_inline]] inline V8 descale(const V8& x) {
    return (x + (std::int32_t(1) << (N - 1))) >> N;
}

// One 1-D pass over eight lines at once: p[j] holds sample j of every line.
template <bool First>
[[gnu::always_inline]] inline void dct8(V8* p) {
    constexpr int shift = First ? kConstBits - kPass1Bits : kConstBits + kPass1Bits;
    const V8 tmp0 = p[0] + p[7], tmp7 = p[0] - p[7];
    const V8 tmp1 = p[1] + p[6], tmp6 = p[1] - p[6];
    const V8 tmp2 = p[2] + p[5], tmp5 = p[2] - p[5];
    const V8 tmp3 = p[3] + p[4], tmp4 = p[3] - p[4];
    const V8 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const V8 tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    if constexpr (First) {
        p[0] = (tmp10 + tmp11) * (1 << kPass1Bits);
        p[4] = (tmp10 - tmp11) * (1 << kPass1Bits);
    } else {
        p[0] = descale<kPass1Bits>(tmp10 + tmp11);
        p[4] = descale<kPass1Bits>(tmp10 - tmp11);
    }
    V8 z1 = (tmp12 + tmp13) * kFix0541196100;
    p[2] = descale<shift>(z1 + tmp13 * kFix0765366865);
    p[6] = descale<shift>(z1 - tmp12 * kFix1847759065);

    z1 = tmp4 + tmp7;
    V8 z2 = tmp5 + tmp6, z3 = tmp4 + tmp6, z4 = tmp5 + tmp7;
    const V8 z5 = (z3 + z4) * kFix1175875602;
    const V8 o4 = tmp4 * kFix0298631336, o5 = tmp5 * kFix2053119869;
    const V8 o6 = tmp6 * kFix3072711026, o7 = tmp7 * kFix1501321110;
    z1 *= -kFix0899976223;
    z2 *= -kFix2562915447;
    z3 = z3 * -kFix1961570560 + z5;
    z4 = z4 * -kFix0390180644 + z5;
    p[7] = descale<shift>(o4 + z1 + z3);
    p[5] = descale<shift>(o5 + z2 + z4);
    p[3] = descale<shift>(o6 + z2 + z3);
    p[1] = descale<shift>(o7 + z1 + z4);
}

// r[i][j] becomes r[j][i].
[[gnu::always_inline]] inline void transpose(V8* r) {
    V8 e[8], f[8];
#pragma GCC unroll 64
    for (int i = 0; i < 8; i += 2) {
        e[i] = LOOM_SHUFFLE(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        e[i + 1] = LOOM_SHUFFLE(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
#pragma GCC unroll 64
    for (int i = 0; i < 8; i += 4)
        for (int k = 0; k < 2; ++k) {
            f[i + k] = LOOM_SHUFFLE(e[i + k], e[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            f[i + k + 2] = LOOM_SHUFFLE(e[i + k], e[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
// f[0..3] hold columns 0, 1, 2, 3 (low half) and 4, 5, 6, 7 (high half)
// of rows 0-3, f[4..7] the same of rows 4-7.
#pragma GCC unroll 64
    for (int k = 0; k < 4; ++k) {
        r[k] = LOOM_SHUFFLE(f[k], f[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = LOOM_SHUFFLE(f[k], f[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// A block's coefficients in natural (row by row) order.
using Block = std::array<std::int16_t, 64>;

// One 8 x 8 block of a plane of centred samples, transformed and quantised.
[[gnu::always_inline]] inline void transformBlock(const std::int32_t* samples, std::size_t stride, const Quantizer& q,
                                                  Block& out) {
    V8 v[8];
#pragma GCC unroll 64
    for (int r = 0; r < 8; ++r) std::memcpy(&v[r], samples + std::size_t(r) * stride, sizeof(V8));
    transpose(v);  // v[j]: column j, one lane per row
    dct8<true>(v);
    transpose(v);  // v[r]: row r of the row pass, one lane per column
    dct8<false>(v);
#pragma GCC unroll 64
    for (int r = 0; r < 8; ++r) {
        const V8 x = v[r];
        const V8 negative = x < 0;
        const U8 n = U8((x ^ negative) - negative + q.half[r]);
        const V8 m = V8((n * q.multiplier[r]) >> q.shift[r]);
        const Short8 s = __builtin_convertvector((m ^ negative) - negative, Short8);
        std::memcpy(out.data() + r * 8, &s, 16);
    }
}

// Bits, most significant first, packed into bytes without stuffing.
class BitString {
public:
    // Room for at least `bytes` more bytes.
    void reserve(std::size_t bytes) {
        if (bytes_.size() - used_ < bytes + 8) bytes_.resize(std::max(bytes_.size() * 2, used_ + bytes + 8));
    }
    // `value` holds exactly `size` bits, size <= 32; there must be room.
    [[gnu::always_inline]] void put(std::uint32_t value, int size) {
        acc_ = (acc_ << size) | value;
        held_ += size;
        if (held_ >= 32) {
            held_ -= 32;
            const std::uint32_t word = __builtin_bswap32(std::uint32_t(acc_ >> held_));
            std::memcpy(bytes_.data() + used_, &word, 4);
            used_ += 4;
        }
    }
    void append(const BitString& other) {
        reserve(other.used_ + 8);
        const std::uint8_t* b = other.bytes_.data();
        std::size_t i = 0;
        for (; i + 4 <= other.used_; i += 4) {
            std::uint32_t word;
            std::memcpy(&word, b + i, 4);
            put(__builtin_bswap32(word), 32);
        }
        for (; i < other.used_; ++i) put(b[i], 8);
        if (other.held_) put(std::uint32_t(other.acc_) & ((std::uint32_t(1) << other.held_) - 1), other.held_);
    }
    std::uint64_t bits() const { return std::uint64_t(used_) * 8 + std::uint64_t(held_); }
    // ORs `bits` into the last byte of a flushed string.
    void orLast(std::uint8_t bits) { bytes_[used_ - 1] |= bits; }
    // The bytes with the last one filled up with 0-bits; `size` of them.
    const std::uint8_t* flushed(std::size_t& size) {
        reserve(8);
        while (held_ >= 8) {
            held_ -= 8;
            bytes_[used_++] = std::uint8_t(acc_ >> held_);
        }
        if (held_) {
            bytes_[used_++] = std::uint8_t(acc_ << (8 - held_));
            held_ = 0;
        }
        size = used_;
        return bytes_.data();
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
    std::uint64_t acc_ = 0;
    int held_ = 0;  // bits of acc_ not yet in bytes_ (its low bits)
};

inline int bitWidth(std::uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

struct Tables {
    HuffCode dc[2], ac[2];
    Quantizer quant[2];
    std::array<std::uint16_t, 64> quantTable[2];
    Tables(const std::array<std::uint16_t, 64>& luma, const std::array<std::uint16_t, 64>& chroma)
        : dc{huffCode(kDcLumaBits, kDcValues), huffCode(kDcChromaBits, kDcValues)},
          ac{huffCode(kAcLumaBits, kAcLumaValues), huffCode(kAcChromaBits, kAcChromaValues)},
          quant{Quantizer(luma), Quantizer(chroma)},
          quantTable{luma, chroma} {}
};

// For each byte of a mask over the coefficients in natural order, the
// same bits at their zigzag positions.
struct ZigzagBits {
    std::uint64_t bits[8][256] = {};
    constexpr ZigzagBits() {
        int position[64] = {};
        for (int k = 0; k < 64; ++k) position[kZigzag[k]] = k;
        for (int i = 0; i < 8; ++i)
            for (int v = 0; v < 256; ++v)
                for (int n = 0; n < 8; ++n)
                    if (v & (1 << n)) bits[i][v] |= std::uint64_t(1) << position[i * 8 + n];
    }
};
constexpr ZigzagBits kZigzagBits;

// Bit k set when coefficient k in zigzag order is not zero.
[[gnu::always_inline]] inline std::uint64_t nonzeroMask(const Block& b) {
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
#pragma GCC unroll 64
    for (int i = 0; i < 4; ++i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i * 16));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i * 16 + 8));
        const __m128i bytes = _mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero));
        zeros |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(bytes))) << (i * 16);
    }
    natural = ~zeros;
#else
    for (int k = 0; k < 64; ++k) natural |= std::uint64_t(b[std::size_t(k)] != 0) << k;
#endif
    std::uint64_t zigzag = 0;
#pragma GCC unroll 64
    for (int i = 0; i < 8; ++i) zigzag |= kZigzagBits.bits[i][(natural >> (i * 8)) & 0xFF];
    return zigzag;
}

// The most a block's codes take: 64 codes of at most 16 bits, each with at
// most 11 bits of value.
constexpr std::size_t kMaxBlockBytes = 64 * 27 / 8 + 1;

// Huffman codes of one block; false when a value needs more bits than the
// baseline tables have codes for. The AC coefficients are visited by a mask
// of the non-zero ones, the zeros between them counted as runs.
[[gnu::always_inline]] inline bool codeBlock(BitString& s, const Block& b, int& lastDc, const HuffCode& dc,
                                             const HuffCode& ac) {
    s.reserve(kMaxBlockBytes);
    const int diff = b[0] - lastDc;
    lastDc = b[0];
    int nbits = bitWidth(std::uint32_t(diff < 0 ? -diff : diff));
    if (nbits > 11) return false;
    // A code and its value bits go out as one string of at most 27 bits.
    s.put(std::uint32_t(dc.code[nbits]) << nbits | (std::uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << nbits) - 1)),
          dc.size[nbits] + nbits);
    std::uint64_t nonzero = nonzeroMask(b) & ~std::uint64_t(1);
    int last = 0;
    while (nonzero) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int run = k - last - 1;
        last = k;
        for (; run > 15; run -= 16) s.put(ac.code[0xF0], ac.size[0xF0]);
        const int v = b[std::size_t(kZigzag[k])];
        nbits = bitWidth(std::uint32_t(v < 0 ? -v : v));
        if (nbits > 10) return false;
        const int symbol = (run << 4) + nbits;
        s.put(std::uint32_t(ac.code[symbol]) << nbits | (std::uint32_t(v < 0 ? v - 1 : v) & ((1u << nbits) - 1)),
              ac.size[symbol] + nbits);
    }
    if (last != 63) s.put(ac.code[0], ac.size[0]);
    return true;
}

// How the picture falls into MCUs and blocks. The sample planes of an MCU
// row are as wide as the blocks that hold picture data; libjpeg fills them
// right and down by repeating edge samples.
struct Geometry {
    int width = 0, height = 0;
    bool full = false;  // 4:4:4
    int mcuSize = 16;   // pixels per MCU side
    int mcuCols = 0, mcuRows = 0;
    int lumaBlocksX = 0, lumaBlocksY = 0;  // blocks holding picture data
    int lumaStride = 0, chromaStride = 0;  // plane widths in samples
    int chromaRows = 0;                    // chroma rows of the whole picture
};

Geometry geometry(int width, int height, bool full) {
    Geometry g;
    g.width = width;
    g.height = height;
    g.full = full;
    g.mcuSize = full ? 8 : 16;
    g.mcuCols = (width + g.mcuSize - 1) / g.mcuSize;
    g.mcuRows = (height + g.mcuSize - 1) / g.mcuSize;
    g.lumaBlocksX = (width + 7) / 8;
    g.lumaBlocksY = (height + 7) / 8;
    g.lumaStride = g.lumaBlocksX * 8;
    g.chromaStride = full ? g.lumaStride : g.mcuCols * 8;
    g.chromaRows = full ? height : (height + 1) / 2;
    return g;
}

// Fixed-point RGB to YCbCr with 16 fraction bits, as libjpeg converts.
// Samples are kept centred (minus 128), as the DCT takes them.
constexpr std::int32_t kYr = 19595, kYg = 38470, kYb = 7471;
constexpr std::int32_t kCbR = 11059, kCbG = 21709, kCrG = 27439, kCrB = 5329, kHalf = 32768;
constexpr std::int32_t kChromaBias = kHalf - 1;  // the +128 of Cb and Cr cancels the centring
static_assert(kYr + kYg + kYb == 1 << 16 && kCbR + kCbG == 1 << 15 && kCrG + kCrB == 1 << 15);

// Sample planes of one MCU row: Y, Cb and Cr, downsampled where the layout
// asks for it.
struct Planes {
    std::vector<std::int32_t> y, cb, cr;       // one MCU row each
    std::vector<std::int32_t> pairCb, pairCr;  // 4:2:0: two full-resolution chroma rows
};

// Converts picture row `y` into centred Y, Cb and Cr rows, each repeated
// beyond the picture's width up to its own stride.
[[gnu::always_inline]] inline void convertRow(const QImage& image, int y, int width, std::int32_t* yr, std::size_t ys,
                                              std::int32_t* cbr, std::int32_t* crr, std::size_t cs) {
    const QRgb* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // Written out in vectors so that it runs eight pixels at a time at any
    // optimisation level.
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        U8 p;
        std::memcpy(&p, src + x, sizeof p);
        const V8 r = V8((p >> 16) & 0xFF), g = V8((p >> 8) & 0xFF), b = V8(p & 0xFF);
        // The same sums with fewer products: the weights of Y add up to
        // 2^16, those of Cb's and Cr's negative terms to 2^15.
        const V8 rg = r - g, bg = b - g;
        const V8 yv = (g * 65536 + kYr * rg + kYb * bg + kHalf - (128 << 16)) >> 16;
        const V8 cbv = (bg * kHalf - kCbR * rg + kChromaBias) >> 16;
        const V8 crv = (rg * kHalf - kCrB * bg + kChromaBias) >> 16;
        std::memcpy(yr + x, &yv, sizeof yv);
        std::memcpy(cbr + x, &cbv, sizeof cbv);
        std::memcpy(crr + x, &crv, sizeof crv);
    }
    for (; x < width; ++x) {
        const QRgb p = src[x];
        const std::int32_t r = std::int32_t((p >> 16) & 0xFF), g = std::int32_t((p >> 8) & 0xFF),
                           b = std::int32_t(p & 0xFF);
        yr[x] = ((kYr * r + kYg * g + kYb * b + kHalf) >> 16) - 128;
        cbr[x] = (-kCbR * r - kCbG * g + kHalf * b + kChromaBias) >> 16;
        crr[x] = (kHalf * r - kCrG * g - kCrB * b + kChromaBias) >> 16;
    }
    std::fill(yr + width, yr + ys, yr[width - 1]);
    std::fill(cbr + width, cbr + cs, cbr[width - 1]);
    std::fill(crr + width, crr + cs, crr[width - 1]);
}

// One chroma row from two full-resolution rows (`stride` apart), eight
// outputs at a time (`width` is a multiple of eight).
[[gnu::always_inline]] inline void downsampleRow(const std::int32_t* a, std::size_t stride, std::size_t width,
                                                 std::int32_t* out) {
    const std::int32_t* b = a + stride;
    const V8 bias = {1, 2, 1, 2, 1, 2, 1, 2};
    for (std::size_t c = 0; c < width; c += 8) {
        V8 a0, a1, b0, b1;
        std::memcpy(&a0, a + 2 * c, sizeof a0);
        std::memcpy(&a1, a + 2 * c + 8, sizeof a1);
        std::memcpy(&b0, b + 2 * c, sizeof b0);
        std::memcpy(&b1, b + 2 * c + 8, sizeof b1);
        const V8 sum =
            LOOM_SHUFFLE(a0, a1, 0, 2, 4, 6, 8, 10, 12, 14) + LOOM_SHUFFLE(a0, a1, 1, 3, 5, 7, 9, 11, 13, 15) +
            LOOM_SHUFFLE(b0, b1, 0, 2, 4, 6, 8, 10, 12, 14) + LOOM_SHUFFLE(b0, b1, 1, 3, 5, 7, 9, 11, 13, 15);
        const V8 v = (sum + bias) >> 2;
        std::memcpy(out + c, &v, sizeof v);
    }
}

[[gnu::always_inline]] inline void fillPlanes(const QImage& image, const Geometry& g, int mcuRow, Planes& p) {
    const int w = g.width;
    const std::size_t ls = std::size_t(g.lumaStride);
    if (g.full) {
        for (int i = 0; i < 8; ++i) {
            const std::size_t o = std::size_t(i) * ls;
            convertRow(image, std::min(mcuRow * 8 + i, g.height - 1), w, p.y.data() + o, ls, p.cb.data() + o,
                       p.cr.data() + o, ls);
        }
        return;
    }
    // 2 x 2 means with a bias of 1, 2, 1, 2, ... along each row, so that
    // halves round up and down in turn, over rows repeated right up to twice
    // the chroma width and down to an even count; chroma rows past the
    // picture repeat its last one.
    const std::size_t cs = std::size_t(g.chromaStride);
    const std::size_t fs = cs * 2;
    const int lastRow = g.chromaRows - 1 - mcuRow * 8;
    for (int j = 0; j < 8; ++j) {
        std::int32_t* cb = p.cb.data() + std::size_t(j) * cs;
        std::int32_t* cr = p.cr.data() + std::size_t(j) * cs;
        for (int i = 0; i < 2; ++i) {
            const int y = std::min(mcuRow * 16 + j * 2 + i, g.height - 1);
            convertRow(image, y, w, p.y.data() + std::size_t(j * 2 + i) * ls, ls, p.pairCb.data() + std::size_t(i) * fs,
                       p.pairCr.data() + std::size_t(i) * fs, fs);
        }
        if (j > lastRow) {
            std::memcpy(cb, p.cb.data() + std::size_t(lastRow) * cs, cs * sizeof(std::int32_t));
            std::memcpy(cr, p.cr.data() + std::size_t(lastRow) * cs, cs * sizeof(std::int32_t));
            continue;
        }
        downsampleRow(p.pairCb.data(), fs, cs, cb);
        downsampleRow(p.pairCr.data(), fs, cs, cr);
    }
}

// One strip of MCU rows: its first MCU's blocks (coded once the DC values
// before the strip are known), the codes of the rest, and the DC values it
// ends with.
struct Strip {
    std::array<Block, 6> head{};
    BitString body;
    int lastDc[3] = {0, 0, 0};
    bool ok = true;
    bool shortOfMemory = false;
};

// The blocks of MCU (mx, my). Blocks past the picture's blocks (the MCU
// padding of 4:2:0) are flat: to the right they take the DC of the block on
// their left, below the picture the DC of the MCU's block before them, as
// libjpeg fills them.
[[gnu::always_inline]] inline void mcuBlocks(const Planes& p, const Geometry& g, const Tables& t, int mx, int my,
                                             std::array<Block, 6>& blocks) {
    const std::size_t ls = std::size_t(g.lumaStride), cs = std::size_t(g.chromaStride);
    if (g.full) {
        const std::size_t x = std::size_t(mx) * 8;
        transformBlock(p.y.data() + x, ls, t.quant[0], blocks[0]);
        transformBlock(p.cb.data() + x, cs, t.quant[1], blocks[1]);
        transformBlock(p.cr.data() + x, cs, t.quant[1], blocks[2]);
        return;
    }
    for (int j = 0; j < 2; ++j) {
        const bool rowInside = my * 2 + j < g.lumaBlocksY;
        for (int i = 0; i < 2; ++i) {
            Block& b = blocks[std::size_t(j * 2 + i)];
            const int bx = mx * 2 + i;
            if (rowInside && bx < g.lumaBlocksX) {
                transformBlock(p.y.data() + std::size_t(j) * 8 * ls + std::size_t(bx) * 8, ls, t.quant[0], b);
            } else {
                const std::int16_t dc =
                    rowInside ? blocks[std::size_t(j * 2 + i - 1)][0] : blocks[std::size_t(j * 2 - 1)][0];
                b.fill(0);
                b[0] = dc;
            }
        }
    }
    const std::size_t x = std::size_t(mx) * 8;
    transformBlock(p.cb.data() + x, cs, t.quant[1], blocks[4]);
    transformBlock(p.cr.data() + x, cs, t.quant[1], blocks[5]);
}

[[gnu::always_inline]] inline bool codeMcu(BitString& s, const std::array<Block, 6>& blocks, const Geometry& g,
                                           const Tables& t, int* dc) {
    const int luma = g.full ? 1 : 4;
    for (int k = 0; k < luma; ++k)
        if (!codeBlock(s, blocks[std::size_t(k)], dc[0], t.dc[0], t.ac[0])) return false;
    return codeBlock(s, blocks[std::size_t(luma)], dc[1], t.dc[1], t.ac[1]) &&
           codeBlock(s, blocks[std::size_t(luma) + 1], dc[2], t.dc[1], t.ac[1]);
}

void lastDcOf(const std::array<Block, 6>& blocks, const Geometry& g, int* dc) {
    const std::size_t luma = g.full ? 1 : 4;
    dc[0] = blocks[luma - 1][0];
    dc[1] = blocks[luma][0];
    dc[2] = blocks[luma + 1][0];
}

// Built twice where the compiler can: for AVX2 (eight lanes at a time) and
// for the plain instruction set; the loader picks the one the processor
// runs. Integer arithmetic only, so both give the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void codeStrip(const QImage& image, const Geometry& g, const Tables& t, int firstRow, int lastRow, Strip& strip) {
    // A shortage must not unwind out of this function: unwinding from it
    // (target clones, 32-byte vectors in its frame) into its caller ends the
    // process in std::terminate, even where the caller catches, as a failing
    // allocation showed. So it is caught here, in the function's own frame,
    // and the strip reports it; the caller throws it again.
    try {
        Planes p;
        p.y.resize(std::size_t(g.lumaStride) * std::size_t(g.mcuSize));
        p.cb.resize(std::size_t(g.chromaStride) * 8);
        p.cr.resize(p.cb.size());
        if (!g.full) {
            p.pairCb.resize(std::size_t(g.chromaStride) * 2 * 2);
            p.pairCr.resize(p.pairCb.size());
        }
        strip.body.reserve(std::size_t(lastRow - firstRow) * std::size_t(g.mcuCols) * 64);
        std::array<Block, 6> blocks;
        int dc[3] = {0, 0, 0};
        for (int my = firstRow; my < lastRow; ++my) {
            fillPlanes(image, g, my, p);
            for (int mx = 0; mx < g.mcuCols; ++mx) {
                if (my == firstRow && mx == 0) {
                    mcuBlocks(p, g, t, mx, my, strip.head);
                    lastDcOf(strip.head, g, dc);
                    continue;
                }
                mcuBlocks(p, g, t, mx, my, blocks);
                if (!codeMcu(strip.body, blocks, g, t, dc)) {
                    strip.ok = false;
                    return;
                }
            }
        }
        std::copy(dc, dc + 3, strip.lastDc);
    } catch (const std::bad_alloc&) {
        strip.ok = false;
        strip.shortOfMemory = true;
    }
}

void putMarker(QByteArray& out, int marker, int length) {
    out.append(char(0xFF));
    out.append(char(marker));
    out.append(char(length >> 8));
    out.append(char(length & 0xFF));
}

void putHuffTable(QByteArray& out, int classAndId, const std::uint8_t* bits, const std::uint8_t* values) {
    int count = 0;
    for (int i = 0; i < 16; ++i) count += bits[i];
    putMarker(out, 0xC4, 2 + 1 + 16 + count);
    out.append(char(classAndId));
    out.append(reinterpret_cast<const char*>(bits), 16);
    out.append(reinterpret_cast<const char*>(values), count);
}

// SOI, JFIF APP0, the two quantisation tables, SOF0, the four Huffman
// tables and SOS, in the order libjpeg writes them.
QByteArray headers(const JpegLayout& layout, const Tables& t, int width, int height) {
    QByteArray h;
    h.reserve(700);
    h.append(char(0xFF));
    h.append(char(0xD8));
    putMarker(h, 0xE0, 16);
    h.append("JFIF", 5);
    h.append(char(1));
    h.append(char(1));
    h.append(char(layout.densityUnit));
    h.append(char(layout.densityX >> 8));
    h.append(char(layout.densityX & 0xFF));
    h.append(char(layout.densityY >> 8));
    h.append(char(layout.densityY & 0xFF));
    h.append(char(0));
    h.append(char(0));
    for (int n = 0; n < 2; ++n) {
        putMarker(h, 0xDB, 67);
        h.append(char(n));
        for (int k = 0; k < 64; ++k) h.append(char(t.quantTable[n][std::size_t(kZigzag[k])]));
    }
    putMarker(h, 0xC0, 17);
    h.append(char(8));
    h.append(char(height >> 8));
    h.append(char(height & 0xFF));
    h.append(char(width >> 8));
    h.append(char(width & 0xFF));
    h.append(char(3));
    const char lumaSampling = layout.chroma444 ? char(0x11) : char(0x22);
    const char components[9] = {1, lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1};
    h.append(components, 9);
    putHuffTable(h, 0x00, kDcLumaBits, kDcValues);
    putHuffTable(h, 0x10, kAcLumaBits, kAcLumaValues);
    putHuffTable(h, 0x01, kDcChromaBits, kDcValues);
    putHuffTable(h, 0x11, kAcChromaBits, kAcChromaValues);
    putMarker(h, 0xDA, 12);
    const char scan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    h.append(scan, 10);
    return h;
}

}  // namespace

bool jpegWriterTakes(QImage::Format format) {
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied;
}

bool encodeBaselineJpeg(const QImage& image, const JpegLayout& layout, QByteArray& out) {
    out.clear();
    if (image.isNull() || !jpegWriterTakes(image.format())) return false;
    if (image.width() > kMaxDimension || image.height() > kMaxDimension) return false;
    const Geometry g = geometry(image.width(), image.height(), layout.chroma444);
    const Tables t(scaledQuant(kLumaQuant, layout.quality), scaledQuant(kChromaQuant, layout.quality));

    // Strips of whole MCU rows, at least a few hundred MCUs each; the cut
    // follows from the picture's size alone.
    const int rowsPerStrip = std::max(1, (128 + g.mcuCols - 1) / g.mcuCols);
    const int strips = (g.mcuRows + rowsPerStrip - 1) / rowsPerStrip;
    const Grain grain{std::int64_t(g.width) * g.height, kMinParallelPixels};
    std::vector<Strip> parts(static_cast<std::size_t>(strips));
    parallelFor(0, strips, grain, [&](std::int64_t k) {
        const int first = int(k) * rowsPerStrip;
        codeStrip(image, g, t, first, std::min(g.mcuRows, first + rowsPerStrip), parts[std::size_t(k)]);
    });
    for (const Strip& s : parts)
        if (s.shortOfMemory) throw std::bad_alloc();
    for (const Strip& s : parts)
        if (!s.ok) return false;

    // Each strip's first MCU against the DC values the strip before ends
    // with; then every strip's place in the joined bit string.
    std::vector<BitString> heads(static_cast<std::size_t>(strips));
    std::vector<std::uint64_t> start(std::size_t(strips) + 1, 0);
    int dc[3] = {0, 0, 0};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (!codeMcu(heads[k], parts[k].head, g, t, dc)) return false;
        std::copy(parts[k].lastDc, parts[k].lastDc + 3, dc);
        start[k + 1] = start[k] + heads[k].bits() + parts[k].body.bits();
    }
    const std::uint64_t totalBits = start[std::size_t(strips)];

    // Every strip's bits shifted to their place within the byte they start
    // in. A strip holds at least 14 bits (an MCU's shortest codes), so it
    // spans two bytes or more and a byte is shared by at most two
    // neighbouring strips: the earlier one takes it, with the later one's
    // bits merged in.
    std::vector<BitString> shifted(static_cast<std::size_t>(strips));
    std::vector<const std::uint8_t*> bytes(static_cast<std::size_t>(strips), nullptr);
    std::vector<std::size_t> sizes(static_cast<std::size_t>(strips), 0);
    std::vector<std::size_t> inner(static_cast<std::size_t>(strips), 0);
    parallelFor(0, strips, grain, [&](std::int64_t kk) {
        const std::size_t k = std::size_t(kk);
        BitString& s = shifted[k];
        s.reserve(std::size_t((heads[k].bits() + parts[k].body.bits()) / 8 + 16));
        const int offset = int(start[k] % 8);
        if (offset) s.put(0, offset);
        s.append(heads[k]);
        s.append(parts[k].body);
        bytes[k] = s.flushed(sizes[k]);
        parts[k].body = BitString();
        // Its inner bytes are final already: count the 0xFF among them.
        if (sizes[k] > 2) inner[k] = std::size_t(std::count(bytes[k] + 1, bytes[k] + sizes[k] - 1, std::uint8_t(0xFF)));
    });
    const std::size_t last = std::size_t(strips) - 1;
    for (std::size_t k = 1; k < shifted.size(); ++k)
        if (start[k] % 8) shifted[k - 1].orLast(bytes[k][0]);
    // The last byte is filled up with 1-bits.
    if (totalBits % 8) shifted[last].orLast(std::uint8_t(0xFF >> (totalBits % 8)));

    // Byte stuffing: every 0xFF of the coded data is followed by a 0x00.
    // Each strip writes the bytes it owns (all but a first byte merged into
    // the strip before) at its place, which the counts give.
    std::vector<std::size_t> skip(static_cast<std::size_t>(strips), 0), place(std::size_t(strips) + 1, 0);
    for (std::size_t k = 0; k < shifted.size(); ++k) {
        skip[k] = k > 0 && start[k] % 8 ? 1 : 0;
        const std::uint8_t* b = bytes[k];
        const std::size_t ff = inner[k] + (skip[k] == 0 && b[0] == 0xFF) + (b[sizes[k] - 1] == 0xFF);
        place[k + 1] = place[k] + sizes[k] - skip[k] + ff;
    }

    const QByteArray head = headers(layout, t, g.width, g.height);
    const std::size_t total = std::size_t(head.size()) + place[std::size_t(strips)] + 2;
    if (total > std::size_t(std::numeric_limits<int>::max())) return false;
    out.resize(int(total));
    char* dst = out.data();
    std::memcpy(dst, head.constData(), std::size_t(head.size()));
    char* data = dst + head.size();
    parallelFor(0, strips, grain, [&](std::int64_t kk) {
        const std::size_t k = std::size_t(kk);
        char* o = data + place[k];
        for (std::size_t i = skip[k]; i < sizes[k]; ++i) {
            *o++ = char(bytes[k][i]);
            if (bytes[k][i] == 0xFF) *o++ = 0;
        }
        shifted[k] = BitString();
    });
    dst[total - 2] = char(0xFF);
    dst[total - 1] = char(0xD9);
    return true;
}

}  // namespace loom
