// Writes the seed corpus of the design fuzz target from the design writer:
//   design_seedgen fuzz/corpus/design
#include "design/design_writer.h"
#include <cstdio>
#include <string>
using namespace loom::designwriter;
// Settings for small designs go through the design writer to bytes, and each result becomes one
// file led by a selector byte that tells the fuzz target how to read the rest. main sets this
// directory before the first save, since save builds its paths from it.
static const char* outDir = ".";
// The selector's low two bits pick the target's file type; bit 2 turns topRowFirst off. A file
// that cannot be opened is skipped silently, so the directory must already exist.
static void save(const std::string& name, unsigned char sel, const Bytes& b) {
    std::string p = std::string(outDir) + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) return;
    fputc(sel, f);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}
// bpp / 8 is 0 below 8 bits, so t1 starts at 8 and then replaces depth and pixels.
static CurrentDesign cur(int v, int w, int h, int bpp, int pack) {
    CurrentDesign d;
    d.version = v;
    d.width = w;
    d.height = h;
    d.bitsPerPixel = bpp;
    d.packing = pack;
    d.palette = rampPalette();
    d.pixels = testPixels(w, h, bpp / 8, v);
    d.colorCount = 20;
    return d;
}
static OldDesign old(char k, int v, unsigned flags, int w, int h) {
    OldDesign d;
    d.kind = k;
    d.version = v;
    d.flags = flags;
    d.width = w;
    d.height = h;
    d.palette = rampPalette();
    d.pixels = testPixels(w, h, 1, v + k);
    return d;
}
int main(int argc, char** argv) {
    if (argc > 1) outDir = argv[1];
    save("pt210_raw8", 0, writeCurrentDesign(cur(210, 5, 3, 8, 0)));
    save("pt219_raw24", 0, writeCurrentDesign(cur(219, 5, 3, 24, 0)));
    save("pt220_block8_zlib", 0, writeCurrentDesign(cur(220, 7, 5, 8, 2)));
    save("pt221_block16", 0, writeCurrentDesign(cur(221, 4, 3, 16, 0)));
    save("pt230_rows8_zlib", 0, writeCurrentDesign(cur(230, 9, 6, 8, 2)));
    CurrentDesign wea = cur(270, 6, 4, 8, 0);
    wea.type = 5;
    // Selector 2 makes the target read with type 5, matching wea.type.
    save("pt270_wea_layout2", 2, writeCurrentDesign(wea));
    CurrentDesign t = cur(303, 20, 14, 8, 2);
    t.tileSize = 8;
    t.levels = 2;
    // 20 x 14 in tiles of 8 needs 3 x 2 tiles, hence six flags.
    t.tileFlags = {0, 1, 0, 0, 0, 1};
    save("pt303_tiled_flags", 0, writeCurrentDesign(t));
    CurrentDesign t24 = cur(300, 10, 9, 24, 0);
    t24.tileSize = 4;
    t24.levels = 1;
    save("pt300_tiled24", 0, writeCurrentDesign(t24));
    CurrentDesign t1 = cur(301, 16, 4, 8, 0);
    t1.bitsPerPixel = 1;
    // 16 one-bit pixels pack into 2 bytes per row, for 4 rows.
    t1.pixels = testPixels(2, 4, 1, 3);
    t1.tileSize = 8;
    save("pt301_tiled1bit", 0, writeCurrentDesign(t1));
    save("t150_raw", 0, writeOldDesign(old('T', 150, 0, 6, 4)));
    save("t150_lzw_len", 0, writeOldDesign(old('T', 150, 1, 12, 8)));
    // Selector 4 keeps type 1 but clears topRowFirst.
    save("t90_lzw", 4, writeOldDesign(old('T', 90, 1, 12, 8)));
    save("t200_mode0", 0, writeOldDesign(old('T', 200, 0, 6, 4)));
    save("t250_lzw", 0, writeOldDesign(old('T', 250, 2, 16, 16)));
    save("t120_padded", 0, writeOldDesign(old('T', 120, 0x11, 5, 3)));
    OldDesign c = old('C', 0, 0, 40, 30);
    c.subBlockSize = 5;
    save("c_lzw", 0, writeOldDesign(c));
    save("x_raw", 0, writeOldDesign(old('X', 0, 0, 4, 2)));
    Bytes pt209 = writeOldDesign(old('T', 209, 1, 8, 8));
    // Only the first byte changes; the rest stays as written for kind T.
    pt209[0] = 'P';
    save("pt209_as_old", 0, pt209);
}
