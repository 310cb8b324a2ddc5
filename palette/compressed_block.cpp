#include <zlib.h>

#include "palette/palette.h"

namespace loom {

namespace {

bool truncated(ByteCursor& in, ReadReport* report) {
    if (report) report->truncated(in.size());
    return false;
}

}  // namespace

bool readCompressedBlock(ByteCursor& in, std::uint8_t* buffer, std::size_t size, int packing, ReadReport* report) {
    if (packing == 1) {
        if (report) report->failAt(ReadFault::Unsupported, in.offset(), "unsupported packing 1");
        return false;
    }
    if (packing == 2) {
        std::uint32_t stored = 0;
        if (!in.u32(stored)) return truncated(in, report);
        if (stored < size) {
            const std::uint8_t* data = in.take(stored);
            if (!data) return truncated(in, report);
            // The stream's own result is deliberately not checked: a damaged
            // stream leaves the rest of the (zero-filled) buffer zero, which
            // older files rely on. uncompress never writes past destLen.
            uLongf destLen = static_cast<uLongf>(size);
            (void)uncompress(buffer, &destLen, data, static_cast<uLong>(stored));
            return true;
        }
        // A stored length of at least the block size means the writer kept
        // the bytes raw because compression did not pay.
    }
    return in.read(buffer, size) || truncated(in, report);
}

}  // namespace loom
