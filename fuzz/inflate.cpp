// The threaded inflater on arbitrary bytes: a 3-byte expected size, a byte
// for how many parts to cut the stream into, then the zlib stream. Whenever
// it says the stream is whole, the serial decoder must agree, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libdeflate.h>

#include "core/parallel_inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t expected = (std::size_t(data[0]) << 16) | (std::size_t(data[1]) << 8) | data[2];
    const int parts = 1 + data[3] % 16;
    const std::uint8_t* stream = data + 4;
    const std::size_t streamSize = size - 4;
    std::vector<std::uint8_t> threaded(expected + 1), serial(expected + 1);
    const bool ok = loom::inflateParallel(stream, streamSize, threaded.data(), expected, parts);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const bool serialOk =
        d && libdeflate_zlib_decompress(d, stream, streamSize, serial.data(), expected, nullptr) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    if (ok && (!serialOk || std::memcmp(threaded.data(), serial.data(), expected) != 0)) std::abort();
    return 0;
}
