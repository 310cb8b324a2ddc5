#include "core/parallel_inflate.h"
#include "core/result_codes.h"
#include "core/zbuffer.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace loom {

const char* resultCodeText(ResultCode code) {
    switch (code) {
    case kOk: return "success";
    case kReadError: return "read error";
    case kVersionTooOld: return "version too old";
    case kVersionTooNew: return "version too new";
    case kDesignPixelError: return "pixel data could not be read";
    default: return "unknown error";
    }
}

namespace {
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Succeeds only if the stream ends after exactly dstLen bytes. On an error dst may already hold
// part of the output.
InflateError inflateRaw(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst, std::size_t dstLen) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return InflateError::NoMemory;
    std::size_t produced = 0;
    InflateError err = InflateError::None;
    std::uint8_t spill[64];
    // Set once: zlib advances next_in itself, so the loop refills only avail_in.
    zs.next_in = const_cast<Bytef*>(src);
    for (;;) {
        // zlib counts in uInt; feed very large buffers in pieces.
        if (zs.avail_in == 0 && srcLen > 0) {
            uInt chunk = srcLen > (1u << 30) ? (1u << 30) : uInt(srcLen);
            zs.avail_in = chunk;
            srcLen -= chunk;
        }
        // A full dst does not prove the stream has ended, so inflate goes on into spill. With
        // dstLen 10 and a stream of 12 bytes, the first call fills dst and the next puts 2 bytes
        // into spill, which gives SizeMismatch.
        bool intoSpill = produced >= dstLen;
        if (intoSpill) {
            zs.next_out = spill;
            zs.avail_out = sizeof spill;
        } else {
            std::size_t left = dstLen - produced;
            zs.next_out = dst + produced;
            zs.avail_out = left > (1u << 30) ? (1u << 30) : uInt(left);
        }
        uInt before = zs.avail_out;
        int rc = ::inflate(&zs, Z_NO_FLUSH);
        std::size_t got = before - zs.avail_out;
        if (intoSpill && got > 0) {
            err = InflateError::SizeMismatch;
            break;
        }
        produced += got;
        if (rc == Z_STREAM_END) {
            // The loop is left by break, never by return, so that inflateEnd frees zlib's state on
            // each path.
            if (produced != dstLen) err = InflateError::SizeMismatch;
            break;
        }
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
            err = InflateError::BadData;
            break;
        }
        if (rc == Z_MEM_ERROR) {
            err = InflateError::NoMemory;
            break;
        }
        // Z_BUF_ERROR only means that no progress was possible. It is final once all input is used
        // up; otherwise the loop supplies more input or output space.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && srcLen == 0) {
            err = InflateError::Truncated;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            err = InflateError::BadData;
            break;
        }
    }
    inflateEnd(&zs);
    return err;
}

}  // namespace

bool inflateExactFast(const std::uint8_t* stream, std::size_t size, std::uint8_t* dst, std::size_t expected) {
    // A big stream on a free thread is spread over the pool; what the
    // threads cannot prove whole and exact is decided below, one thread.
    if (parallelInflatePays(size, expected) && inflateParallel(stream, size, dst, expected)) return true;
    // Our decoder, not libdeflate, although libdeflate is a quarter faster:
    // libdeflate takes streams zlib refuses (code counts past the format's,
    // the reserved symbols of fixed blocks, the unused codeword of a
    // one-code tree read as its symbol), and a damaged picture must be
    // refused as zlib refuses it. Ours keeps zlib's rules.
    return inflateSerial(stream, size, dst, expected);
}

InflateError inflateQtInto(const std::uint8_t* data, std::size_t size, std::uint8_t* dst, std::size_t expected) {
    if (size < 4) return InflateError::Truncated;
    std::uint32_t claimed = bigEndian32(data);
    // Checked before anything is written, so a wrong size leaves dst untouched.
    if (claimed != expected) return InflateError::SizeMismatch;
    if (expected == 0) return InflateError::None;
    if (inflateExactFast(data + 4, size - 4, dst, expected)) return InflateError::None;
    // zlib names what is wrong with the stream.
    return inflateRaw(data + 4, size - 4, dst, expected);
}

InflateError inflateQt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, std::size_t maxOut) {
    if (size < 4) return InflateError::Truncated;
    std::uint32_t claimed = bigEndian32(data);
    // The claimed size comes from the data, so it is held against the cap before any memory is
    // allocated for it.
    if (claimed > maxOut) return InflateError::TooLarge;
    try {
        out.assign(claimed, 0);
    } catch (const std::bad_alloc&) {
        return InflateError::NoMemory;
    }
    if (claimed == 0) return InflateError::None;
    InflateError e = inflateRaw(data + 4, size - 4, out.data(), claimed);
    if (e != InflateError::None) out.clear();
    return e;
}

std::vector<std::uint8_t> deflateQt(const std::uint8_t* data, std::size_t size, int level) {
    // compress2 takes the room available in bound and leaves the real stream length there, which
    // the final resize uses.
    uLongf bound = compressBound(uLong(size));
    std::vector<std::uint8_t> out(4 + bound);
    // Big-endian, as bigEndian32 reads it: 1000 bytes give 00 00 03 E8.
    out[0] = std::uint8_t(size >> 24);
    out[1] = std::uint8_t(size >> 16);
    out[2] = std::uint8_t(size >> 8);
    out[3] = std::uint8_t(size);
    // A successful result has at least the four size bytes, even for empty input, so an empty
    // vector can only mean failure.
    if (compress2(out.data() + 4, &bound, data, uLong(size), level) != Z_OK) return {};
    out.resize(4 + bound);
    return out;
}

}  // namespace loom
