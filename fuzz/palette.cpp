// Palette sections, single entries, short colour records and compressed data
// blocks from arbitrary bytes. The first byte picks the reader and its mode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "palette/palette.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    loom::ByteCursor in(data + 1, size - 1);
    switch (selector % 4) {
    case 0: {
        loom::Palette palette;
        loom::readPaletteSection(in, palette, (selector >> 2) % 4);
        (void)palette.rgbQuads();
        for (int i = 0; i < 256; ++i) (void)palette.entry(i).clipboardSize();
        break;
    }
    case 1: {
        loom::ColorData entry;
        while (!in.atEnd() && !in.failed()) {
            const std::size_t before = in.offset();
            if (!entry.read(in, (selector >> 2) % 4)) break;
            (void)entry.clipboardSize();
            if (in.offset() == before) break;
        }
        break;
    }
    case 2: {
        loom::Palette palette;
        palette.setFromColorTable(in.current(), in.remaining(), (selector >> 2) * 4);
        break;
    }
    default: {
        std::uint16_t blockSize = 0;
        if (!in.u16(blockSize)) return 0;
        std::vector<std::uint8_t> buffer(blockSize, 0);
        // Blocks of size 0 consume nothing; stop once the stream stops moving.
        std::size_t before;
        do {
            before = in.offset();
        } while (loom::readCompressedBlock(in, buffer.data(), buffer.size(), (selector >> 2) % 4) &&
                 in.offset() != before);
        break;
    }
    }
    return 0;
}
