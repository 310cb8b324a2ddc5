/*
 * Each writer appends one record to a ByteWriter and calls the writers for the records nested in
 * it, from document through section, layer and region to pixel block. Sections, layers and regions
 * open with their version number, which decides which later fields are written. The order of
 * statements is therefore the order of the file, and moving one shifts everything behind it. The
 * layout structs carry the versions and the few values chosen apart from the source object. These
 * versions are independent: lowering the document's leaves layers and regions at 10 until their
 * own layouts change too.
 */
#pragma once
// Test-side writer of the template layouts, field for field, from the same
// model the readers fill: a source document (or layer, or region) is written
// at a chosen record version and read back. Also used by the load benchmark.
#include "document/data3d3.h"
#include "document/stream.h"
#include "document/tlayer.h"
#include "document/tn3d.h"

#include <QImage>

#include <cstdint>
#include <cstring>
#include <vector>

namespace loom::fixture {

// Rounds the row's bits up to whole 32-bit words and returns bytes. A width of 5 at 24 bits is 120
// bits, (120 + 31) / 32 = 4 words, so 16 bytes of which 15 hold pixels.
inline int toolkitRowSize(int width, int bits) { return (width * bits + 31) / 32 * 4; }

// A toolkit pixel block of `image` at `bits` per pixel (1: Mono bits as they
// stand; 8: the low byte of each pixel's blue as index; 24: blue, green, red),
// stored raw under `packing` 0 or 2.
inline void writePixelBlock(ByteWriter& out, const QImage& image, int bits, int packing) {
    const int w = image.width(), h = image.height();
    const int rowSize = toolkitRowSize(w, bits);
    // Zero-filled so that the padding at the end of each row has a fixed value; the loops below
    // write only the pixel bytes.
    std::vector<std::uint8_t> pixels(std::size_t(rowSize) * std::size_t(h), 0);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = pixels.data() + std::size_t(y) * std::size_t(rowSize);
        if (bits == 1) {
            // Format_Mono puts the leftmost pixel in the highest bit, so a picture in any other
            // format, MonoLSB included, is converted before its bytes are copied.
            QImage mono = image.format() == QImage::Format_Mono ? image : image.convertToFormat(QImage::Format_Mono);
            std::memcpy(row, mono.constScanLine(y), std::size_t((w + 7) / 8));
            continue;
        }
        // At 8 and 24 bits the picture must have 32-bit pixels: the row is read as QRgb and
        // nothing converts it here.
        const QRgb* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            if (bits == 8) {
                row[x] = std::uint8_t(qBlue(src[x]));
            } else {
                row[3 * x] = std::uint8_t(qBlue(src[x]));
                row[3 * x + 1] = std::uint8_t(qGreen(src[x]));
                row[3 * x + 2] = std::uint8_t(qRed(src[x]));
            }
        }
    }
    // The length equals the full block size, which marks the block as uncompressed. Packing 0 has
    // no length, so a reader must work out the size from width, height and depth.
    if (packing == 2) out.u32(std::uint32_t(pixels.size()));  // raw: compression did not pay
    out.append(pixels.data(), pixels.size());
}

inline void writeColour(ByteWriter& out, const QColor& c, bool record) {
    if (record)
        writeColourRecord(out, c);
    else
        writeWinColour(out, c);
}

// Nonnegative counts override the source's, so a mesh header can be written that differs from the
// model. Zero is a real override; only negative values fall back.
struct RegionLayout {
    int version = 10;
    int meshVersion = 1;
    // Written as the mesh counts; the node bytes come from the source's mesh
    // (or zeros when it has none).
    int columns = -1, rows = -1;  // -1: the source's
};

inline void writeRegion(ByteWriter& out, const Data3D3& d, RegionLayout layout = {}) {
    const int r = layout.version;
    const bool rec = r >= 10;
    out.i32(r);
    if (r < 1) return;
    out.i32(layout.meshVersion);
    // Mesh version 0 leaves out the flag, the counts and the nodes altogether.
    if (layout.meshVersion >= 1) {
        const int cols = layout.columns >= 0 ? layout.columns : d.xUnitCount;
        const int rows = layout.rows >= 0 ? layout.rows : d.yUnitCount;
        out.flag(d.hasMesh);
        out.i32(cols);
        out.i32(rows);
        std::size_t nodes = std::size_t(cols) * std::size_t(rows);
        // A mesh with a zero count still occupies one node: 2 columns by 0 rows writes the counts
        // 2 and 0, then one node's bytes.
        if (nodes == 0) nodes = 1;
        // Copying only on an exact match keeps overridden counts from reading past the source's
        // nodes. With 4 source nodes and counts of 3 by 2, six zeroed nodes are written.
        if (d.meshPoints.size() == nodes)
            out.append(d.meshPoints.data(), nodes * sizeof(MeshNode));
        else
            out.zeros(nodes * sizeof(MeshNode));
    }
    out.flag(d.ignoreRegion);
    if (rec) {
        writeImageBlock(out, d.regionMask);
    } else {
        // The pixel block holds no dimensions, so they go in front of it.
        out.i32(d.regionMask.width());
        out.i32(d.regionMask.height());
        writePixelBlock(out, d.regionMask, 1, 2);
    }
    for (const std::unique_ptr<QImage>* p : {&d.pattern, &d.relief}) {
        // An absent picture is just a false flag; no size or block follows.
        out.flag(bool(*p));
        if (!*p) continue;
        if (rec) {
            writeImageBlock(out, **p);
        } else {
            out.i32((*p)->width());
            out.i32((*p)->height());
            // This depth must agree with the one passed to writePixelBlock below, since it
            // describes that block.
            out.i32(24);
            out.zeros(1024);
            writePixelBlock(out, **p, 24, 2);
        }
    }
    for (double v : {d.patternAngle, d.patternCos, d.patternSin, d.reliefAngle, d.reliefCos, d.reliefSin}) out.f64(v);
    out.i32(d.unitWidth);
    out.i32(d.unitHeight);
    for (double v : {d.patternZoomX, d.patternZoomY, d.reliefZoomX, d.reliefZoomY, d.patternOpacity, d.reliefStrength})
        out.f64(v);
    out.i32(d.patternBlur);
    // The clip flags go Y before X, unlike the zooms above. The lists give file order, so they
    // cannot be tidied into a uniform one.
    for (bool v : {d.fillColourMode, d.patternClipY, d.patternClipX, d.reliefClipY, d.reliefClipX,
                   d.shadowFromVisitMask, d.reliefRefOn})
        out.flag(v);
    out.i32(d.reliefRef);
    writeColour(out, d.fillColour, rec);
    out.flag(d.reliefOn);
    for (bool v : d.keyColourOn) out.flag(v);
    for (const QColor& c : d.keyColour) writeColour(out, c, rec);
    for (std::int32_t t : d.keyTolerance) out.i32(t);
    out.i32(d.patternOffsetX);
    out.i32(d.patternOffsetY);
    // Each origin sits directly behind its own offset, which is why version 4 is tested twice.
    // Joining the two tests would move the relief offset.
    if (r >= 4) {
        out.i32(d.patternOriginX);
        out.i32(d.patternOriginY);
    }
    out.i32(d.reliefOffsetX);
    out.i32(d.reliefOffsetY);
    if (r >= 4) {
        out.i32(d.reliefOriginX);
        out.i32(d.reliefOriginY);
    }
    // The tests follow file position, not version order. A version 3 region has the mirror flags
    // and patternOn but neither the origins above nor the option byte below.
    if (r >= 2)
        for (bool v : {d.patternMirrorX, d.patternMirrorY, d.reliefMirrorX, d.reliefMirrorY}) out.flag(v);
    if (r >= 3) out.flag(d.patternOn);
    if (r >= 5) out.u8(d.regionOption);
    if (r >= 6) {
        out.f64(d.depthScale);
        out.u8(std::uint8_t(d.scaleMode));
        out.u8(std::uint8_t(d.reliefScaleMode));
        for (std::int32_t v : {d.patternRepeat, d.reliefRepeat, d.patternDpi, d.reliefDpi}) out.i32(v);
    }
    if (r >= 7) {
        out.i32(d.toneMode);
        out.i32(d.toneAmount);
    }
    if (r >= 8) {
        out.i32(std::int32_t(d.folds.size()));
        for (const Fold& f : d.folds) {
            for (const QPoint& p : f.points) {
                out.i32(p.x());
                out.i32(p.y());
            }
            out.i32(f.kind);
        }
    }
    if (r >= 9) out.i32(d.patternTarget);
}

struct LayerLayout {
    int version = 10;
    RegionLayout regions;
    std::int32_t extraCount = 0;
    std::vector<std::uint8_t> extraBlock;
};

inline RegionLayout regionLayout(int version) {
    RegionLayout l;
    l.version = version;
    return l;
}

// Sets only the layer's own version; its regions stay at their default of 10 and need
// layout.regions set separately.
inline LayerLayout layerLayout(int version) {
    LayerLayout l;
    l.version = version;
    return l;
}

inline void writeLayer(ByteWriter& out, const TLayer& l, const LayerLayout& layout = {}) {
    const int v = layout.version;
    out.i32(v);
    if (v < 1) return;
    out.i32(l.width);
    out.i32(l.height);
    out.f64(l.shadowAngle);
    out.f64(l.shadowOffsetX);
    out.f64(l.shadowOffsetY);
    out.flag(l.shadowOn);
    out.f64(l.shadowStrength);
    out.f64(l.shadowScale);
    out.i32(l.shadowBlur);
    out.f64(l.shadowZoom);
    QByteArray name = l.name.toLocal8Bit();
    // The length counts encoded bytes, not characters, so it is taken after the conversion to the
    // local 8-bit encoding.
    out.i32(name.size());
    // An empty name still takes one byte after its zero length.
    if (name.isEmpty())
        out.u8(0);
    else
        out.append(name.constData(), std::size_t(name.size()));
    out.flag(l.visible);
    out.i32(std::int32_t(l.mappings.size()));
    for (const auto& region : l.mappings) writeRegion(out, *region, layout.regions);
    // Layers of version 1 and 2 end with their regions; everything from here on was added behind
    // them.
    if (v >= 3) out.flag(l.layerMaskOn);
    if (v >= 4) out.i32(l.layerValue);
    if (v >= 5) {
        const bool has = bool(l.layerImage);
        out.flag(has);
        if (has) {
            out.i32(l.layerImage->width());
            out.i32(l.layerImage->height());
            // Both pictures share one presence flag and one size, so a second block must follow
            // whenever the first does. Without a second picture the first stands in; below version
            // 10 its blue bytes then become the 8-bit block.
            const QImage second = l.secondLayerImage ? *l.secondLayerImage : *l.layerImage;
            if (v >= 10) {
                writeImageBlock(out, *l.layerImage);
                writeImageBlock(out, second);
            } else {
                writePixelBlock(out, *l.layerImage, 24, 2);
                writePixelBlock(out, second, 8, 2);
            }
        }
    }
    if (v >= 6) {
        out.i32(layout.extraCount);
        if (layout.extraCount >= 1) {
            // The block's size is stored as a double, and only when the count is at least 1. The
            // count is not derived from the block, so a caller sets the two to match.
            out.f64(double(layout.extraBlock.size()));
            out.append(layout.extraBlock.data(), layout.extraBlock.size());
        }
    }
}

// Nothing here ties the versions together; a test of an older generation sets each one it needs.
struct DocumentLayout {
    int formatVersion = 250;
    int documentVersion = 300;
    int sectionVersion = 4;
    int skipSelector = 8;
    std::uint8_t packing = 0;  // older 24-bit pictures
    LayerLayout layers;
    std::vector<GridRecord> grids;
};

// Palette section: a colour count and 256 entries in mode 1 (9 bytes each,
// plain colours) or mode 2 (8-byte prefix, 53 bytes each).
inline void writePaletteSection(ByteWriter& out, int formatVersion) {
    out.u16(16);
    // Format 243 is where the layout changes. Up to 242 the section takes 2 + 256 * 9 = 2306
    // bytes, from 243 on 2 + 8 + 256 * 53 = 13578, so a wrong mode misplaces all later fields.
    const bool mode2 = formatVersion >= 243;
    if (mode2) {
        out.u32(0);
        out.u16(16);
        out.u16(256);
    }
    for (int i = 0; i < 256; ++i) {
        if (mode2) {
            out.u32(0);
            out.u8(0);                              // colour mode
            out.u16(0); out.u16(0); out.u8(0); out.u8(0);  // infor, page, number, reserved
            out.u16(0); out.u16(0); out.u16(0);   // code, extend, base
            // Entry i is the grey of level i, which makes each entry distinct.
            out.u8(std::uint8_t(i)); out.u8(std::uint8_t(i)); out.u8(std::uint8_t(i)); out.u8(0);
            for (int k = 0; k < 4; ++k) out.f64(999.0);
            // no extension marker: the next byte is not 50 or 255
        } else {
            out.u16(0); out.u16(0); out.u8(0);
            out.u8(std::uint8_t(i)); out.u8(std::uint8_t(i)); out.u8(std::uint8_t(i)); out.u8(0);
        }
    }
}

inline void writeHeader(ByteWriter& out, int formatVersion, int width, int height, std::uint8_t packing) {
    std::uint8_t raw[32] = {};
    raw[0] = 'D';
    raw[1] = 'Z';
    raw[2] = std::uint8_t(formatVersion);
    raw[3] = std::uint8_t(formatVersion >> 8);
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a width of 4000 (0x0FA0) becomes A0 0F 00 00. The cast to unsigned keeps
        // the bit pattern of a negative value.
        raw[8 + i] = std::uint8_t(std::uint32_t(width) >> (8 * i));
        raw[12 + i] = std::uint8_t(std::uint32_t(height) >> (8 * i));
    }
    raw[18] = packing;
    out.append(raw, sizeof raw);
}

inline void writeSection(ByteWriter& out, const TN3D& doc, const DocumentLayout& layout) {
    const int sv = layout.sectionVersion;
    out.i32(sv);
    if (sv < 1) return;
    out.u8(doc.documentFlag);
    // The colour format changes at section version 4, independently of the change at region
    // version 10.
    for (const QColor* c : {&doc.colour1, &doc.colour2, &doc.colour3}) writeColour(out, *c, sv >= 4);
    out.i32(std::int32_t(doc.layers.size()));
    for (const auto& layer : doc.layers) writeLayer(out, *layer, layout.layers);
    if (sv >= 2) out.i32(doc.selectedLayerIndex);
    if (sv >= 3) {
        out.i32(doc.rulerLength);
        for (const QPoint& p : {doc.rulerStart, doc.rulerEnd}) {
            out.i32(p.x());
            out.i32(p.y());
        }
    }
}

// The whole file up to the vector section.
inline void writeDocument(ByteWriter& out, const TN3D& doc, const DocumentLayout& layout = {}) {
    writeHeader(out, layout.formatVersion, doc.width, doc.height, layout.packing);
    writePaletteSection(out, layout.formatVersion);
    out.u16(std::uint16_t(layout.skipSelector));
    // The block's size depends on the selector just written: 8 gives 8000 bytes, any other value
    // 24000.
    out.zeros(layout.skipSelector == 8 ? 8000 : 24000);
    const int dv = layout.documentVersion;
    out.i32(dv);
    if (dv >= 300) {
        writeImageBlock(out, doc.outputImage);
        writeImageBlock(out, doc.baseImage);
    } else {
        // No size is stored with these blocks, so both pictures must measure what the header's
        // width and height say. They follow the header's packing, whereas older pictures inside
        // layers and regions are written with packing 2.
        writePixelBlock(out, doc.outputImage, 24, layout.packing);
        writePixelBlock(out, doc.baseImage, 24, layout.packing);
    }
    writeSection(out, doc, layout);
    if (dv >= 110) {
        out.i32(std::int32_t(layout.grids.size()));
        for (const GridRecord& g : layout.grids) {
            out.i32(g.columns);
            out.i32(g.rows);
            // The loop runs over the points, not columns times rows, so the caller keeps the two
            // equal. Values and flags need at least as many entries as there are points.
            for (std::size_t i = 0; i < g.points.size(); ++i) {
                out.i32(g.points[i].x());
                out.i32(g.points[i].y());
                out.f64(g.values[i]);
                out.u8(g.flags[i]);
            }
        }
    }
    // The mask closes the output. Versions 120 to 299 store it raw at 1 bit whatever the header's
    // packing; below 120 there is none.
    if (dv >= 300)
        writeImageBlock(out, doc.layerMask);
    else if (dv >= 120)
        writePixelBlock(out, doc.layerMask, 1, 0);
}

}  // namespace loom::fixture
