// The inflaters on arbitrary bytes: a 3-byte expected size, a byte for how
// many parts to cut the stream into, then the zlib stream. zlib is the
// reference: whenever the threaded decoder says the stream is whole, zlib
// must agree, byte for byte; the serial fast path must take exactly what
// zlib takes, with zlib's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "core/parallel_inflate.h"
#include "core/zbuffer.h"

namespace {

bool zlibInflates(const std::uint8_t* stream, std::size_t size, std::uint8_t* out, std::size_t expected) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(stream);
    zs.avail_in = uInt(size);
    zs.next_out = out;
    zs.avail_out = uInt(expected + 1);  // room for one byte too many
    const int rc = inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && zs.total_out == expected;
    inflateEnd(&zs);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t expected = (std::size_t(data[0]) << 16) | (std::size_t(data[1]) << 8) | data[2];
    const int parts = 1 + data[3] % 16;
    const std::uint8_t* stream = data + 4;
    const std::size_t streamSize = size - 4;
    std::vector<std::uint8_t> threaded(expected + 1), reference(expected + 1), fast(expected + 1);
    const bool zlibOk = zlibInflates(stream, streamSize, reference.data(), expected);
    const bool ok = loom::inflateParallel(stream, streamSize, threaded.data(), expected, parts);
    if (ok && (!zlibOk || std::memcmp(threaded.data(), reference.data(), expected) != 0)) std::abort();
    if (expected == 0) return 0;
    const bool fastOk = loom::inflateExactFast(stream, streamSize, fast.data(), expected);
    if (fastOk != zlibOk || (fastOk && std::memcmp(fast.data(), reference.data(), expected) != 0)) std::abort();
    return 0;
}
