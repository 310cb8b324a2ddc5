/*
 * Serialises a Scene into the bytes of a template file, and single records or pixel blocks into
 * bytes of their own. Every section appends to an Out sink in stream order; there is no table of
 * offsets, so the order of the calls is the file layout. Version numbers written at the head of
 * the sections and records decide which later fields follow and how colours and pictures are
 * encoded. Pictures go out either through imageBlock, which stores size and format with the
 * pixels, or through pixelBlock, which relies on a size written elsewhere. measureText fills in
 * text sizes left unset before the vector section writes them.
 */
#include "tools/dzt/writer.h"

#include "core/byte_writer.h"
#include "core/zbuffer.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace loom::dzt {

namespace {

// The template's byte sink: raw little-endian fields without padding, one
// append per field, plus the few compound fields every record uses.
class Out : public ByteWriter {
public:
    using ByteWriter::append;
    void append(const QByteArray& b) { ByteWriter::append(b.constData(), std::size_t(b.size())); }
    QByteArray toByteArray() const {
        return QByteArray(reinterpret_cast<const char*>(bytes().data()), qsizetype(size()));
    }

    void point(const QPoint& p) {
        i32(p.x());
        i32(p.y());
    }
    // The 16-byte memory image of a colour value: its kind (1 = RGB), then alpha, red,
    // green, blue and a pad word at 16 bits per channel, and the two bytes
    // that round the record up to its 4-byte alignment.
    void colourRecord(const QColor& c) {
        // An invalid colour still fills 16 bytes: kind 0 (4), an opaque alpha word (2) and 10 zero
        // bytes, so the fields after it keep their place.
        if (!c.isValid()) {
            i32(0);
            u16(0xffff);
            zeros(10);
            return;
        }
        // Channels are widened to 16 bits, so an 8-bit value of 0x80 is stored as 0x8080.
        QRgba64 v = c.rgba64();
        i32(1);
        u16(v.alpha());
        u16(v.red());
        u16(v.green());
        u16(v.blue());
        u16(0);
        u16(0);
    }
    // Windows colour value: red in the lowest byte.
    void winColour(const QColor& c) {
        u8(std::uint8_t(c.red()));
        u8(std::uint8_t(c.green()));
        u8(std::uint8_t(c.blue()));
        u8(0);
    }
    // Callers pass their version test as `record`: true gives the 16-byte record, false the 4-byte
    // Windows value, which drops alpha.
    void colour(const QColor& c, bool record) {
        if (record)
            colourRecord(c);
        else
            winColour(c);
    }
};

// The result keeps Qt's 4-byte size prefix in front of the zlib stream; dataBlock strips that
// prefix for its own layout.
QByteArray compressQt(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> z = deflateQt(data, n);
    return QByteArray(reinterpret_cast<const char*>(z.data()), qsizetype(z.size()));
}

// Bytes per row, rounded up to a multiple of 4. A 24-bit row of 5 pixels has 120 bits: (120 + 31)
// / 32 = 4 words, so 16 bytes, the last of them padding.
int toolkitRowSize(int width, int bits) { return ((width * bits + 31) / 32) * 4; }

// The image formats a compressed block may carry without losing anything
// we rely on; everything else is stored as 32-bit ARGB.
QImage blockImage(const QImage& in) {
    switch (in.format()) {
    case QImage::Format_Mono:
    case QImage::Format_Indexed8:
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: return in;
    case QImage::Format_MonoLSB: return in.convertToFormat(QImage::Format_Mono);
    default: return in.convertToFormat(QImage::Format_ARGB32);
    }
}

// The format field decides what follows it: ARGB32 has one length and one compressed buffer, the
// other formats have the row size and then a length and a compressed block per row.
void imageBlock(Out& o, const QImage& input) {
    if (input.isNull() || input.width() <= 0 || input.height() <= 0) {
        // Reads back as a null picture: ARGB with no pixels.
        o.i32(0);
        o.i32(0);
        o.i32(QImage::Format_ARGB32);
        // Even with no pixels the length and the compressed empty buffer are written, because the
        // ARGB layout has a block after the format.
        QByteArray z = compressQt(nullptr, 0);
        o.u32(std::uint32_t(z.size()));
        o.append(z);
        return;
    }
    // Width, height and format must come from the converted picture, since the format written has
    // to match the pixel bytes that follow.
    QImage img = blockImage(input);
    o.i32(img.width());
    o.i32(img.height());
    o.i32(int(img.format()));
    if (img.format() == QImage::Format_ARGB32) {
        // One buffer for the whole picture, rows without padding.
        const std::size_t row = std::size_t(img.width()) * 4;
        std::vector<std::uint8_t> all(row * std::size_t(img.height()));
        for (int y = 0; y < img.height(); ++y) std::memcpy(all.data() + row * y, img.constScanLine(y), row);
        QByteArray z = compressQt(all.data(), all.size());
        o.u32(std::uint32_t(z.size()));
        o.append(z);
        return;
    }
    // Rows are compressed at their full stride, so the padding bytes of the QImage become part of
    // the output.
    const int bpl = int(img.bytesPerLine());
    o.i32(bpl);
    for (int y = 0; y < img.height(); ++y) {
        QByteArray z = compressQt(img.constScanLine(y), std::size_t(bpl));
        o.u32(std::uint32_t(z.size()));
        o.append(z);
    }
}

// A toolkit bitmap's pixels: rows of the padded toolkit row size, top row
// first; 24 bits as blue, green, red; 8 bits as palette indices; 1 bit as
// the Mono picture's bytes (most significant bit first, 1 = free).
std::vector<std::uint8_t> toolkitPixels(const QImage& input, int width, int height, int bits) {
    // The buffer always has the size that width, height and bits ask for, whatever the picture's
    // own size. A smaller picture leaves zeros to the right and below, a larger one is cropped.
    const int rowSize = toolkitRowSize(width, bits);
    std::vector<std::uint8_t> buf(std::size_t(rowSize) * std::size_t(std::max(height, 0)), 0);
    // A null picture still gives the full zeroed buffer, so a reader that works out the size from
    // width and height stays in step.
    if (input.isNull() || width <= 0 || height <= 0) return buf;
    if (bits == 24) {
        QImage img = input.convertToFormat(QImage::Format_ARGB32);
        const int w = std::min(width, img.width());
        for (int y = 0; y < std::min(height, img.height()); ++y) {
            const auto* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            std::uint8_t* dst = buf.data() + std::size_t(rowSize) * y;
            for (int x = 0; x < w; ++x) {
                dst[3 * x] = std::uint8_t(qBlue(src[x]));
                dst[3 * x + 1] = std::uint8_t(qGreen(src[x]));
                dst[3 * x + 2] = std::uint8_t(qRed(src[x]));
            }
        }
    } else if (bits == 8) {
        // Only the indices are stored here. An Indexed8 picture keeps its own, so a caller that
        // writes a colour table must take it from the same picture.
        QImage img = input.format() == QImage::Format_Indexed8 ? input : input.convertToFormat(QImage::Format_Indexed8);
        const int w = std::min(width, img.width());
        for (int y = 0; y < std::min(height, img.height()); ++y)
            std::memcpy(buf.data() + std::size_t(rowSize) * y, img.constScanLine(y), std::size_t(w));
    } else if (bits == 1) {
        QImage img = input.format() == QImage::Format_Mono ? input : input.convertToFormat(QImage::Format_Mono);
        // Whole bytes are copied, so bits beyond the width come along with the last byte of the
        // row.
        const std::size_t n = std::min<std::size_t>(std::size_t(rowSize), std::size_t(img.bytesPerLine()));
        for (int y = 0; y < std::min(height, img.height()); ++y)
            std::memcpy(buf.data() + std::size_t(rowSize) * y, img.constScanLine(y), n);
    }
    return buf;
}

// The compressed data block around a toolkit pixel buffer. Packing 1 is not
// readable at all: the reader fails without consuming anything, so nothing
// is written and the stream stays in step.
void dataBlock(Out& o, const std::vector<std::uint8_t>& buf, int packing) {
    if (packing == 1) return;
    // Packing values other than 1 and 2 store the raw buffer with no length in front; its size has
    // to follow from the picture's dimensions.
    if (packing != 2) {
        o.append(buf.data(), buf.size());
        return;
    }
    // Plain zlib (what zlib's one-shot compress writes): Qt's layout minus
    // its 4-byte size prefix.
    std::vector<std::uint8_t> z = deflateQt(buf.data(), buf.size());
    const std::size_t c = z.size() >= 4 ? z.size() - 4 : 0;
    // Compressed bytes are used only if they are shorter than the raw ones, so a stored length
    // equal to the full size means raw pixels. A 1200-byte buffer that deflates to 304 bytes with
    // prefix is written as length 300 and 300 bytes; an empty buffer gives just length 0.
    if (c < buf.size()) {
        o.u32(std::uint32_t(c));
        o.append(z.data() + 4, c);
    } else {
        o.u32(std::uint32_t(buf.size()));
        o.append(buf.data(), buf.size());
    }
}

// Writes neither width, height nor depth. The caller must have stored them, or the reader must
// know them from the header.
void pixelBlock(Out& o, const QImage& image, int width, int height, int bits, int packing) {
    dataBlock(o, toolkitPixels(image, width, height, bits), packing);
}

void meshSection(Out& o, const MappingSpec& m) {
    o.i32(m.meshVersion);
    if (m.meshVersion < 1) return;
    o.flag(m.hasMesh);
    o.i32(m.xUnitCount);
    o.i32(m.yUnitCount);
    if (m.xUnitCount < 0 || m.yUnitCount < 0) return;  // the reader ends the section here
    const std::size_t product = std::size_t(m.xUnitCount) * std::size_t(m.yUnitCount);
    // A grid with a zero count still has one node on disk: 0 by 5 units writes one default node, 3
    // by 4 writes twelve.
    const std::size_t count = product == 0 ? 1 : product;
    for (std::size_t i = 0; i < count; ++i) {
        // The counts rule, not the list: missing nodes are filled with defaults and surplus ones
        // are left out, so the number written always matches the counts above.
        MeshNodeSpec n = i < m.nodes.size() && product != 0 ? m.nodes[i] : MeshNodeSpec{};
        o.f64(n.x);
        o.f64(n.y);
        o.f64(n.depth);
        o.f64(n.shadeOffset);
        o.flag(n.key);
        // Four doubles and a one-byte flag make 33 bytes; seven zeros bring each node to 40, a
        // multiple of 8.
        o.zeros(7);
    }
}

// Pattern or relief of a record older than 10: size, depth, 256 colour
// quads, then the toolkit pixel block (packing 2).
void oldPicture(Out& o, const QImage& image, int bits) {
    QImage img = image;
    // Converted before the colour table is read, so that the table and the indices written below
    // come from the same picture.
    if (bits == 8 && img.format() != QImage::Format_Indexed8) img = img.convertToFormat(QImage::Format_Indexed8);
    // Any depth other than 8 is treated as 24, and this corrected value is the one stored.
    if (bits != 8) bits = 24;
    o.i32(img.width());
    o.i32(img.height());
    o.i32(bits);
    std::uint8_t quads[1024] = {};
    if (bits == 8) {
        const QVector<QRgb> table = img.colorTable();
        for (int i = 0; i < std::min<int>(256, int(table.size())); ++i) {
            quads[4 * i] = std::uint8_t(qBlue(table[i]));
            quads[4 * i + 1] = std::uint8_t(qGreen(table[i]));
            quads[4 * i + 2] = std::uint8_t(qRed(table[i]));
        }
    }
    // All 1024 bytes are written at either depth; for 24 bits, and for entries past the end of a
    // short table, they are zero.
    o.append(quads, sizeof quads);
    pixelBlock(o, img, img.width(), img.height(), bits, 2);
}

QImage freeMask(int w, int h) {
    // At least 1 by 1, so that a document without an area still gets a mask that is not null.
    QImage m(std::max(w, 1), std::max(h, 1), QImage::Format_Mono);
    // fill() leaves the padding of each row as allocated; the pixel blocks
    // store whole rows, so clear it first for the same bytes on every run.
    std::memset(m.bits(), 0, std::size_t(m.sizeInBytes()));
    m.fill(1);
    return m;
}

// Fields are only ever added by version, but not always at the end: some sit between older ones,
// so the order of these tests matters. A version 5 record, for example, has the origins, mirror
// flags and patternOn, and ends after regionOption.
void mappingRecord(Out& o, const MappingSpec& m, int docW, int docH) {
    const int r = m.version;
    o.i32(r);
    if (r < 1) return;
    // From version 10 pictures are image blocks and colours are 16-byte records; older records use
    // toolkit pixel blocks and 4-byte colours. Both switch together.
    const bool rec = r >= 10;
    meshSection(o, m);
    o.flag(m.ignoreRegion);
    const QImage mask = m.regionMask.isNull() ? freeMask(docW, docH) : m.regionMask;
    if (rec) {
        imageBlock(o, mask);
    } else {
        // The old form needs the size in front because the pixel block does not carry it.
        o.i32(mask.width());
        o.i32(mask.height());
        pixelBlock(o, mask, mask.width(), mask.height(), 1, 2);
    }
    o.flag(!m.pattern.isNull());
    if (!m.pattern.isNull()) {
        if (rec)
            imageBlock(o, m.pattern);
        else
            oldPicture(o, m.pattern, m.patternBits);
    }
    o.flag(!m.relief.isNull());
    if (!m.relief.isNull()) {
        if (rec)
            imageBlock(o, m.relief);
        else
            oldPicture(o, m.relief, m.reliefBits);
    }
    for (double v : {m.patternAngle, m.patternCos, m.patternSin, m.reliefAngle, m.reliefCos, m.reliefSin}) o.f64(v);
    o.i32(m.unitWidth);
    o.i32(m.unitHeight);
    for (double v : {m.patternZoomX, m.patternZoomY, m.reliefZoomX, m.reliefZoomY, m.patternOpacity, m.reliefStrength})
        o.f64(v);
    o.i32(m.patternBlur);
    for (bool b : {m.fillColourMode, m.patternClipY, m.patternClipX, m.reliefClipY, m.reliefClipX,
                   m.shadowFromVisitMask, m.reliefRefOn})
        o.flag(b);
    o.i32(m.reliefRef);
    o.colour(m.fillColour, rec);
    o.flag(m.reliefOn);
    for (bool b : m.keyColourOn) o.flag(b);
    for (const QColor& c : m.keyColour) o.colour(c, rec);
    for (std::int32_t t : m.keyTolerance) o.i32(t);
    o.point(m.patternOffset);
    // Each origin directly follows its own offset, so from version 4 the order is pattern offset,
    // pattern origin, relief offset, relief origin.
    if (r >= 4) o.point(m.patternOrigin);
    o.point(m.reliefOffset);
    if (r >= 4) o.point(m.reliefOrigin);
    if (r >= 2)
        for (bool b : {m.patternMirrorX, m.patternMirrorY, m.reliefMirrorX, m.reliefMirrorY}) o.flag(b);
    if (r >= 3) o.flag(m.patternOn);
    if (r >= 5) o.u8(m.regionOption);
    if (r >= 6) {
        o.f64(m.depthScale);
        o.u8(std::uint8_t(m.scaleMode));
        o.u8(std::uint8_t(m.reliefScaleMode));
        o.i32(m.patternRepeat);
        o.i32(m.reliefRepeat);
        o.i32(m.patternDpi);
        o.i32(m.reliefDpi);
    }
    if (r >= 7) {
        o.i32(m.toneMode);
        o.i32(m.toneAmount);
    }
    if (r >= 8) {
        // The fold count comes first; every fold is then its points followed by its kind, with no
        // length of its own.
        o.i32(std::int32_t(m.folds.size()));
        for (const FoldSpec& f : m.folds) {
            for (const QPoint& p : f.points) o.point(p);
            o.i32(f.kind);
        }
    }
    if (r >= 9) o.i32(m.patternTarget);
}

void layerRecord(Out& o, const LayerSpec& l, int docW, int docH) {
    const int v = l.version;
    o.i32(v);
    if (v < 1) return;
    // A negative width or height stands for the document's size, while 0 is written as it is.
    o.i32(l.width < 0 ? docW : l.width);
    o.i32(l.height < 0 ? docH : l.height);
    o.f64(l.shadowAngle);
    o.f64(l.shadowOffsetX);
    o.f64(l.shadowOffsetY);
    o.flag(l.shadowOn);
    o.f64(l.shadowStrength);
    o.f64(l.shadowScale);
    o.i32(l.shadowBlur);
    o.f64(l.shadowZoom);
    const QByteArray name = l.name.toLocal8Bit();
    // The length counts bytes in the local 8-bit encoding, not characters, so it must be taken
    // after the conversion.
    o.i32(std::int32_t(name.size()));
    if (name.isEmpty())
        o.u8(0);  // a zero length is followed by one byte the reader passes over
    else
        o.append(name);
    o.flag(l.visible);
    o.i32(std::int32_t(l.mappings.size()));
    // Each mapping record begins with its own version, independent of the layer's, so one layer
    // can hold mappings of different versions.
    for (const MappingSpec& m : l.mappings) mappingRecord(o, m, docW, docH);
    if (v >= 3) o.flag(l.layerMaskOn);
    if (v >= 4) o.i32(l.layerValue);
    if (v >= 5) {
        const bool has = !l.layerImage.isNull();
        o.flag(has);
        if (has) {
            const int pw = l.layerImage.width(), ph = l.layerImage.height();
            o.i32(pw);
            o.i32(ph);
            QImage second = l.secondImage;
            // The flag above announces two pictures, so a missing second one is replaced by black
            // at the size of the first.
            if (second.isNull()) {
                second = QImage(pw, ph, QImage::Format_ARGB32);
                second.fill(Qt::black);
            }
            if (v >= 10) {
                imageBlock(o, l.layerImage);
                imageBlock(o, second);
            } else {
                // Before version 10 both blocks share the size written above: the first has 24
                // bits, the second 8. A second picture of another size is cropped or filled up
                // with zeros to fit.
                pixelBlock(o, l.layerImage, pw, ph, 24, 2);
                pixelBlock(o, second, pw, ph, 8, 2);
            }
        }
    }
    if (v >= 6) {
        o.i32(l.extraCount);
        if (l.extraCount >= 1) {
            // The block's length is stored as a double, unlike the integer lengths elsewhere. It
            // is written whenever extraCount is at least 1, even for an empty block.
            o.f64(double(l.extraBlock.size()));
            o.append(l.extraBlock.data(), l.extraBlock.size());
        }
    }
}

// Section version, document flag and colours, the layers, the selected
// layer and the ruler.
void documentSection(Out& o, const Scene& s) {
    o.i32(s.sectionVersion);
    if (s.sectionVersion < 1) return;
    o.u8(s.documentFlag);
    // The colour encoding here follows the section version, with the change at 4; the mappings
    // inside the layers decide theirs by their own version.
    for (const QColor& c : s.colours) o.colour(c, s.sectionVersion >= 4);
    o.i32(std::int32_t(s.layers.size()));
    for (const LayerSpec& l : s.layers) layerRecord(o, l, s.width, s.height);
    if (s.sectionVersion >= 2) o.i32(s.selectedLayer);
    if (s.sectionVersion >= 3) {
        o.i32(s.rulerLength);
        o.point(s.rulerStart);
        o.point(s.rulerEnd);
    }
}

// Palette entry block (mode 1 before format version 243, mode 2 from it).
void paletteSection(Out& o, const Scene& s) {
    // The count is capped at 256 because exactly 256 entries follow, whatever the palette's
    // length.
    const std::uint16_t count = std::uint16_t(std::min<std::size_t>(s.palette.size(), 256));
    o.u16(count);
    const bool mode2 = s.formatVersion >= 243;
    if (mode2) {
        o.zeros(4);
        o.u16(count);
        o.u16(std::uint16_t(count + 1));
    }
    // Unused entries are written as black, which keeps the section's size fixed: 2 + 256 * 9 =
    // 2306 bytes in mode 1, 10 + 256 * 58 = 14858 in mode 2.
    for (int i = 0; i < 256; ++i) {
        const QColor c = i < count ? s.palette[std::size_t(i)] : QColor(Qt::black);
        const std::uint8_t quad[4] = {std::uint8_t(c.blue()), std::uint8_t(c.green()), std::uint8_t(c.red()), 0};
        if (mode2) {
            o.zeros(4);
            o.u8(0);   // colour mode: red, green, blue components
            o.u16(0);  // infor: plain colour, no texts
            o.u16(0);  // page
            o.u8(0);   // number
            o.u8(0);   // reserved
            o.u16(0);  // code
            o.u16(0);  // extend
            o.u16(0);  // base
            o.append(quad, 4);
            o.f64(c.red());
            o.f64(c.green());
            o.f64(c.blue());
            o.f64(999.0);
            // An explicit empty extension list, so that the reader never has
            // to guess from the following entry's bytes.
            o.u8(50);
            o.i32(0);
        } else {
            o.u16(0);
            o.u16(0);
            o.u8(0);
            o.append(quad, 4);
        }
    }
}

// ---- vector section ----

std::uint32_t packedStyleCode(std::uint32_t code) {
    // Older sections keep the style's family as one bit at position 10 or
    // above: code low + (k - 9) * 10000 <-> low | 1 << k.
    const std::uint32_t low = (code % 10000) & 0x3ff;
    // Code 20003 has low part 3 and family 2, which sets bit 11: 3 | 2048 = 2051.
    const std::uint32_t family = code / 10000;
    // Family 22 reaches bit 31, the last one available; for higher families only the low part is
    // kept.
    if (family == 0 || family + 9 > 31) return low;
    return low | (1u << (family + 9));
}

void frameHead(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    std::array<double, 4> f = ob.frame.value_or(std::array<double, 4>{0, 0, 0, 0});
    // Without an explicit frame the box around all points is used, control points included, so it
    // can be larger than the visible curve. With no points either it stays at zero.
    if (!ob.frame && !ob.points.empty()) {
        f = {ob.points[0].x(), ob.points[0].y(), ob.points[0].x(), ob.points[0].y()};
        for (const QPointF& p : ob.points) {
            f[0] = std::min(f[0], p.x());
            f[1] = std::min(f[1], p.y());
            f[2] = std::max(f[2], p.x());
            f[3] = std::max(f[3], p.y());
        }
    }
    if (v >= 300) {
        o.u32(ob.type);
        for (double d : f) o.f64(d);
    } else {
        o.u8(std::uint8_t(ob.type));
        // The cast cuts towards zero: 12.9 becomes 12 and -12.9 becomes -12.
        for (double d : f) o.i32(std::int32_t(d));
    }
    if (v >= 150) o.u8(ob.editorFlag);
}

std::uint32_t segmentCount(const VectorObjectSpec& ob) {
    if (ob.segmentCount) return *ob.segmentCount;
    // A path is one start point plus three points per segment: 7 points give 2 segments, and so do
    // 8, the odd one being dropped. An explicit segmentCount wins over this.
    return ob.points.size() >= 1 ? std::uint32_t((ob.points.size() - 1) / 3) : 0;
}

// Path body fields 1 to 11.
void pathFront(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    const std::uint32_t n = segmentCount(ob);
    if (v >= 300)
        o.u32(ob.penStyle);
    else
        o.u8(std::uint8_t(ob.penStyle));
    if (v >= 150)
        o.f64(ob.penWidth);
    else
        o.i32(std::int32_t(ob.penWidth));
    o.u32(n);
    o.flag(ob.roundEnds);
    o.u8(ob.editorByteA);
    o.u8(ob.editorByteB);
    o.colour(ob.lineColour, v >= 300);
    o.colour(ob.fillColour, v >= 300);
    // The versions divide in three here: below 110 the body ends with the colours, at exactly 110
    // it has the closed flag and style but no points, and above 110 the points follow.
    if (v < 110) return;
    o.flag(ob.closed);
    o.u32(v >= 160 ? ob.styleCode : packedStyleCode(ob.styleCode));
    if (v > 110) {
        // The number of points follows from the segment count already written, not from the list.
        // Missing points are written as (0, 0), so an explicit count larger than the list still
        // gives a readable path.
        const std::size_t count = std::size_t(n) * 3 + 1;
        for (std::size_t i = 0; i < count; ++i) {
            QPointF p = i < ob.points.size() ? ob.points[i] : QPointF();
            o.f64(p.x());
            o.f64(p.y());
        }
    }
}

void writeChild(Out& o, const VectorObjectSpec& ob, std::uint32_t v);

// Path body fields 16 to 25.
void pathBack(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    o.f64(ob.dashCount);
    for (double d : ob.dashes) o.f64(d);
    o.u32(ob.lineEndMode);
    o.u32(ob.lineEndMode2);
    if (v >= 160) {
        // The switch is a 4-byte value here and for the group below, not the one-byte flag used in
        // the path front.
        o.u32(ob.gradientOn ? 1 : 0);
        if (ob.gradientOn) {
            o.u32(ob.gradientKind);
            o.u32(ob.gradientDirection);
            o.u32(std::uint32_t(ob.gradientColours.size()));
            for (std::uint32_t c : ob.gradientColours) {
                if (v >= 300)
                    o.u32(c);
                else
                    o.u32(c & 0x00ffffffu);  // blue, green, red; read as opaque
            }
        }
    }
    if (v >= 170) {
        o.u32(ob.groupOn ? 1 : 0);
        if (ob.groupOn) {
            o.u32(ob.repeatMode);
            o.f64(ob.spacing);
            o.u32(ob.repeatCount);
            o.f64(ob.motiveScale);
            o.f64(ob.motiveLength);
            o.f64(ob.reservedReal);
            o.f64(ob.motiveCentreX);
            o.f64(ob.motiveCentreY);
            o.u32(std::uint32_t(ob.children.size()));
            // Children are written in place at the same version and may hold groups themselves, so
            // the nesting on disk follows the recursion.
            for (const VectorObjectSpec& c : ob.children) writeChild(o, c, v);
        }
    }
}

void writeChild(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    frameHead(o, ob, v);
    // Only types 0 and 1 have a path body; a child of any other type consists of its head alone.
    if (ob.type != 0 && ob.type != 1) return;
    pathFront(o, ob, v);
    const bool picture = !ob.childPicture.isNull();
    o.flag(picture);
    if (picture) {
        // Children are reached only through a group, which needs version 170, so this test and the
        // point list's version test hold whenever a child is written.
        if (v >= 130) o.zeros(8);
        o.u32(std::uint32_t(ob.childPicture.width()));
        o.u32(std::uint32_t(ob.childPicture.height()));
        pixelBlock(o, ob.childPicture, ob.childPicture.width(), ob.childPicture.height(), 24, 2);
    }
    pathBack(o, ob, v);
}

void pathBody(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    pathFront(o, ob, v);
    if (v < 110) return;
    // A top-level path never stores a picture: the flag is always 0, and the layer fields follow
    // at once.
    o.u8(0);  // image flag
    o.u32(ob.layerIndex);
    for (std::int32_t c : ob.cutLayers) o.i32(c);
    o.u32(ob.cutLayerCount);
    // The dash, gradient and group fields exist from version 150, so an older path ends with the
    // cut layer count.
    if (v < 150) return;
    pathBack(o, ob, v);
}

// Maps Qt's 0 to 99 weight scale to Windows weights by lower bounds: 50 gives 400, 62 still 400,
// 63 gives 600 and 75 gives 700.
int qtWeightToWindows(int w) {
    if (w >= 87) return 900;
    if (w >= 75) return 700;
    if (w >= 63) return 600;
    if (w >= 50) return 400;
    return 300;
}

// A weight of 0 or more wins over the bold flag; a negative one means unset and gives 75 for bold,
// 50 otherwise.
int charWeight(const CharSpec& c) { return c.weight >= 0 ? c.weight : (c.bold ? 75 : 50); }

// LOGFONTA (60 bytes) or LOGFONTW (92 bytes).
void logFont(Out& o, const CharSpec& c, bool wide) {
    // The reader turns |height| * 5 / 6 into points.
    o.i32(-std::int32_t(std::lround(c.pointSize * 6.0 / 5.0)));
    o.i32(0);
    // The same angle goes into both escapement and orientation, so the glyphs turn with their
    // baseline.
    o.i32(c.escapement);
    o.i32(c.escapement);
    o.i32(qtWeightToWindows(charWeight(c)));
    o.flag(c.italic);
    o.flag(c.underline);
    o.flag(c.strikeOut);
    o.zeros(5);  // character set, precisions, quality, pitch and family
    if (wide) {
        std::uint16_t face[32] = {};
        // At most 31 of the 32 units are filled, so the name always ends with a zero.
        for (int i = 0; i < std::min<int>(31, int(c.family.size())); ++i) face[i] = c.family.at(i).unicode();
        for (std::uint16_t u : face) o.le(u);
    } else {
        char face[32] = {};
        const QByteArray f = c.family.toLocal8Bit();
        std::memcpy(face, f.constData(), std::size_t(std::min<int>(31, int(f.size()))));
        o.append(face, 32);
    }
}

void charRecord(Out& o, const CharSpec& c, std::uint32_t v) {
    o.u8(c.editorByte);
    if (v >= 300) {
        o.f64(c.width);
        o.f64(c.height);
    } else {
        o.i32(std::int32_t(c.width));
        o.i32(std::int32_t(c.height));
    }
    // Three layouts: below 180 a narrow font record and one Latin-1 byte, from 180 a wide font
    // record and a 32-bit code, from 300 the font as separate fields.
    if (v < 180) {
        logFont(o, c, false);
        const QByteArray s = QString(QChar(c.code)).toLatin1();
        o.u8(s.isEmpty() ? 0 : std::uint8_t(s[0]));
        o.u8(0);
        o.u32(0);
    } else {
        if (v >= 300) {
            const QString fam = c.family;
            // The length counts UTF-16 units and leaves out the terminating zero written after
            // them.
            o.u32(std::uint32_t(fam.size()));
            for (QChar ch : fam) o.le(std::uint16_t(ch.unicode()));
            o.le(std::uint16_t(0));
            o.flag(c.bold);
            o.flag(c.italic);
            o.i32(charWeight(c));
            o.f64(c.pointSize);
        } else {
            logFont(o, c, true);
        }
        o.u32(c.code);
        o.u32(c.flagWord);
    }
    o.colour(c.colour, v >= 300);
    o.i32(c.advance);
    o.f32(c.lineSpacing);
    o.f32(c.charSpacing);
    if (v >= 300) o.i32(c.escapement);
    if (v >= 150) {
        o.u8(c.editorFlag);
        o.zeros(24);
    }
}

void textBody(Out& o, const VectorObjectSpec& ob, std::uint32_t v) {
    // Measuring fills in unset sizes, so it works on a copy and the caller's scene stays as it
    // was.
    VectorObjectSpec t = ob;
    measureText(t);
    o.u32(t.textSettingA);
    o.u32(t.textSettingB);
    o.f64(t.angle);
    if (v >= 300) {
        o.f64(t.origin.x());
        o.f64(t.origin.y());
        o.f64(t.rotationCentre.x());
        o.f64(t.rotationCentre.y());
    } else {
        o.i32(std::int32_t(t.origin.x()));
        o.i32(std::int32_t(t.origin.y()));
        o.i32(std::int32_t(t.rotationCentre.x()));
        o.i32(std::int32_t(t.rotationCentre.y()));
    }
    if (v >= 150) o.i32(t.pathIndex);
    o.u32(std::uint32_t(t.lines.size()));
    std::uint32_t total = 0;
    for (const LineSpec& line : t.lines) {
        o.u32(std::uint32_t(line.chars.size()));
        for (const CharSpec& c : line.chars) charRecord(o, c, v);
        o.u32(std::uint32_t(std::max(line.height, 0)));
        total += std::uint32_t(line.chars.size());
    }
    // The outline can be dereferenced without a test because measureText always leaves one set.
    for (const QPointF& p : *t.outline) {
        o.f64(p.x());
        o.f64(p.y());
    }
    // The total over all lines repeats the sum of the per-line counts, and has to come after the
    // outline.
    o.u32(total);
    o.u32(t.layerIndex);
}

void vectorSection(Out& o, const VectorSectionSpec& s) {
    const std::uint32_t v = s.version;
    o.u32(v);
    // An explicit objectCount is written as given, even if it differs from the number of objects
    // that follow.
    o.i32(s.objectCount.value_or(std::int32_t(s.objects.size())));
    for (const VectorObjectSpec& ob : s.objects) {
        VectorObjectSpec measured;
        const VectorObjectSpec* obj = &ob;
        // The head with the frame precedes the text body, so text without a frame has to be
        // measured first. textBody measures again, but values already set are kept, so both agree.
        if (ob.type == 5 && !ob.frame) {
            measured = ob;
            measureText(measured);
            obj = &measured;
        }
        frameHead(o, *obj, v);
        // Objects of other types get only their head and, from version 130, the opacity.
        if (obj->type == 1)
            pathBody(o, *obj, v);
        else if (obj->type == 5)
            textBody(o, *obj, v);
        if (v >= 130) o.u32(obj->opacity);
    }
}

}  // namespace

// Fills in only what is unset: negative widths, heights and advances, and a missing frame or
// outline. A second call therefore changes nothing.
void measureText(VectorObjectSpec& t) {
    // QFontMetrics needs a QGuiApplication. Without one, sizes are estimated at 96 dpi: 12 points
    // are 16 pixels, giving a width of 9 and a height of 19.
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    double x = t.origin.x(), maxX = x, y = t.origin.y();
    double top = y;
    bool first = true;
    for (std::size_t li = 0; li < t.lines.size(); ++li) {
        LineSpec& line = t.lines[li];
        int tallest = 0;
        for (CharSpec& c : line.chars) {
            QFont font(c.family);
            // Qt accepts only point sizes above zero, so anything else is measured as 1 point.
            font.setPointSizeF(c.pointSize > 0 ? c.pointSize : 1);
            font.setWeight(charWeight(c));
            font.setItalic(c.italic);
            int w, h, adv, fh;
            if (gui) {
                QFontMetrics fm(font);
                const QRect r = fm.boundingRect(QString(QChar(c.code)));
                w = r.width();
                h = r.height();
                adv = fm.horizontalAdvance(QChar(c.code));
                fh = fm.height();
            } else {
                const double px = c.pointSize * 96.0 / 72.0;
                w = adv = int(px * 0.6);
                h = fh = int(px * 1.2);
            }
            // A carriage return takes no room; it still counts for the line's height through its
            // font.
            if (c.code == 13) w = adv = 0;
            if (c.width < 0) c.width = w;
            if (c.height < 0) c.height = h;
            if (c.advance < 0) c.advance = adv;
            tallest = std::max(tallest, fh);
            // The pen moves by charSpacing times the width, not by the advance, so the advance has
            // no effect on the frame.
            if (c.code != 13) x += c.charSpacing * c.width;
        }
        if (line.height < 0) line.height = tallest;
        // origin.y is the baseline of the first line, so the top edge lies one line height above
        // it.
        if (first) top = y - line.height;
        first = false;
        maxX = std::max(maxX, x);
        if (li + 1 < t.lines.size()) {
            x = t.origin.x();
            // The distance to the next baseline is the last character's lineSpacing times the
            // height of the next line, not of this one. An empty line counts as spacing 1.
            const float spacing = line.chars.empty() ? 1.0f : line.chars.back().lineSpacing;
            LineSpec& next = t.lines[li + 1];
            int nh = next.height;
            // The next line has not been measured yet, so an unset height is estimated from its
            // largest point size, even when font metrics are available.
            if (nh < 0) {
                nh = 0;
                for (const CharSpec& c : next.chars) nh = std::max(nh, int(c.pointSize * 96.0 / 72.0 * 1.2));
            }
            y += spacing * nh;
        }
    }
    // The bottom lies 4 below the last baseline. One line at (10, 50) with height 19 and two
    // characters of width 9 at spacing 1 gives the frame 10, 31, 28, 54.
    if (!t.frame) t.frame = std::array<double, 4>{t.origin.x(), top, maxX, y + 4};
    if (!t.outline) {
        const auto& f = *t.frame;
        // Five points: the frame's corners in turn and the first again, which closes the outline.
        t.outline = std::array<QPointF, 5>{QPointF(f[0], f[1]), QPointF(f[2], f[1]), QPointF(f[2], f[3]),
                                           QPointF(f[0], f[3]), QPointF(f[0], f[1])};
    }
}

QByteArray writeImageBlockBytes(const QImage& image) {
    Out o;
    imageBlock(o, image);
    return o.toByteArray();
}

// The bytes hold no size or depth, and packing 1 gives an empty array.
QByteArray writePixelBlockBytes(const QImage& image, int bits, int packing) {
    Out o;
    pixelBlock(o, image, image.width(), image.height(), bits, packing);
    return o.toByteArray();
}

QByteArray writeLayerRecord(const LayerSpec& layer, int docWidth, int docHeight) {
    Out o;
    layerRecord(o, layer, docWidth, docHeight);
    return o.toByteArray();
}

QByteArray writeMappingRecord(const MappingSpec& mapping, int docWidth, int docHeight) {
    Out o;
    mappingRecord(o, mapping, docWidth, docHeight);
    return o.toByteArray();
}

QByteArray writeDocumentSection(const Scene& scene) {
    Out o;
    documentSection(o, scene);
    return o.toByteArray();
}

QByteArray writeVectorSection(const VectorSectionSpec& section) {
    Out o;
    vectorSection(o, section);
    return o.toByteArray();
}

QByteArray writeTemplate(const Scene& s) {
    Out o;
    // 32-byte header: magic, format version, resolution, size, depth, packing.
    std::uint8_t header[32] = {'P', 'T'};
    // Fields are placed at fixed offsets; header bytes not set here stay zero.
    storeLE(header + 2, std::uint16_t(s.formatVersion));
    storeLE(header + 6, std::uint16_t(s.resolution));
    storeLE(header + 8, std::int32_t(s.width));
    storeLE(header + 12, std::int32_t(s.height));
    header[16] = 24;
    header[18] = s.packing;
    o.append(header, 32);
    paletteSection(o, s);
    o.u16(s.skipSelector);
    // The length of this zeroed area depends on the selector just written: 8 means 8000 bytes, any
    // other value 24000.
    o.zeros(s.skipSelector == 8 ? 8000 : 24000);
    o.i32(s.documentVersion);
    if (s.documentVersion < 100 || s.documentVersion > 300) return o.toByteArray();  // the reader stops here

    QImage base = s.baseImage;
    if (base.isNull()) {
        base = QImage(std::max(s.width, 1), std::max(s.height, 1), QImage::Format_ARGB32);
        base.fill(Qt::white);
    }
    const QImage& output = s.outputImage.isNull() ? base : s.outputImage;
    // The stored result is often the photograph itself; compress it once.
    const bool same = output.cacheKey() == base.cacheKey();
    // The output picture goes into its own sink first, so the finished bytes can be appended a
    // second time for the base picture.
    Out pics;
    if (s.documentVersion >= 300)
        imageBlock(pics, output);
    else
        pixelBlock(pics, output, s.width, s.height, 24, s.packing);
    o.append(pics.bytes());
    if (same) {
        o.append(pics.bytes());
    } else if (s.documentVersion >= 300) {
        imageBlock(o, base);
    } else {
        pixelBlock(o, base, s.width, s.height, 24, s.packing);
    }

    documentSection(o, s);

    if (s.documentVersion >= 110) {
        o.i32(std::int32_t(s.grids.size()));
        for (const GridSpec& g : s.grids) {
            o.i32(g.columns);
            o.i32(g.rows);
            // An empty grid consists of its two counts alone.
            if (g.columns <= 0 || g.rows <= 0) continue;
            const std::size_t n = std::size_t(g.columns) * std::size_t(g.rows);
            for (std::size_t i = 0; i < n; ++i) {
                // As with mesh nodes, columns times rows decides how many points are written, and
                // missing ones are filled with defaults.
                GridPoint p = i < g.points.size() ? g.points[i] : GridPoint{};
                o.i32(p.x);
                o.i32(p.y);
                o.f64(p.value);
                o.u8(p.flag);
            }
        }
    }
    if (s.documentVersion >= 120) {
        const QImage mask = s.layerMask.isNull() ? freeMask(s.width, s.height) : s.layerMask;
        if (s.documentVersion >= 300) {
            if (s.emptyLayerMask) {
                // An empty mask is 16 bytes: no width, no height, the Mono format and a row size
                // of 0. Mono uses the layout with one block per row, so without rows nothing
                // follows.
                o.i32(0);
                o.i32(0);
                o.i32(QImage::Format_Mono);
                o.i32(0);
            } else {
                imageBlock(o, mask);
            }
        } else {
            // Packing 0 stores raw rows without a length, so the size follows from the header: a
            // width of 100 takes 16 bytes per row.
            pixelBlock(o, mask, s.width, s.height, 1, 0);
        }
    }
    if (s.vector) vectorSection(o, *s.vector);
    return o.toByteArray();
}

bool writeTemplateFile(const Scene& scene, const QString& path, QString* error) {
    const QByteArray bytes = writeTemplate(scene);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves an existing file as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error) *error = QStringLiteral("cannot open %1 for writing: %2").arg(path, f.errorString());
        return false;
    }
    // The commit is tried only after a complete write; otherwise the temporary file is discarded
    // when `f` goes out of scope.
    if (f.write(bytes) != bytes.size() || !f.commit()) {
        if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

}  // namespace loom::dzt
