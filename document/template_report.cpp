/*
 * Turns the raw bytes of a template into a JSON description, including for a file that fails to
 * load. The bytes are covered more than once, each time with a fresh cursor: walkFront steps over
 * the front parts and notes versions and offsets, recordVersions starts from the section offset it
 * found, and then the real reader fills a TN3D whose fields are copied out. The vector section is
 * read last, on the cursor the document reader left behind, and so only after that reader
 * succeeded. The hand-written walks must follow the same byte layouts as the reader, or the
 * versions and offsets they report drift away from the document described beside them.
 */
#include "document/template_report.h"

#include "core/byte_cursor.h"
#include "core/result_codes.h"
#include "document/read_context.h"
#include "document/template_reader.h"
#include "document/tn3d.h"
#include "palette/palette.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <QJsonArray>
#include <QMetaEnum>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <set>

namespace loom {

namespace {

// Padded to eight digits, so 255 gives 0x000000ff.
QString hex32(std::uint32_t v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); }

// Alpha is written only when it matters, and then in front: opaque red is #ff0000, red at alpha
// 128 is #80ff0000.
QString colourText(const QColor& c) {
    if (!c.isValid()) return QStringLiteral("invalid");
    return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

// A format without a name here is given by its enum number, so an unexpected picture still shows
// up in the report.
QString formatName(QImage::Format f) {
    switch (f) {
    case QImage::Format_Mono: return QStringLiteral("Mono");
    case QImage::Format_MonoLSB: return QStringLiteral("MonoLSB");
    case QImage::Format_Indexed8: return QStringLiteral("Indexed8");
    case QImage::Format_RGB32: return QStringLiteral("RGB32");
    case QImage::Format_ARGB32: return QStringLiteral("ARGB32");
    case QImage::Format_ARGB32_Premultiplied: return QStringLiteral("ARGB32_Premultiplied");
    default: return QStringLiteral("format %1").arg(int(f));
    }
}

// A missing object and a null QImage look the same in the report: present is false and there is no
// size or format. The pointer form lets callers pass the optional pictures of a layer or mapping
// without testing them first.
QJsonValue picture(const QImage* img) {
    if (!img || img->isNull()) return QJsonObject{{"present", false}};
    return QJsonObject{
        {"present", true}, {"width", img->width()}, {"height", img->height()}, {"format", formatName(img->format())}};
}
QJsonValue picture(const QImage& img) { return picture(&img); }

QJsonArray pointJson(const QPoint& p) { return QJsonArray{p.x(), p.y()}; }
QJsonArray pointJson(const QPointF& p) { return QJsonArray{p.x(), p.y()}; }

// The fields in front of the pictures, walked with the same layouts the
// reader uses, so the report can name the versions the document does not
// keep. Every step is bounded; a short read just ends the walk.
struct FrontWalk {
    // The Read flags are set in file order, each once its part has been passed, so a later flag
    // implies the earlier ones. A value can be filled while its flag is still false: skipSelector
    // is read before the block behind it is known to fit.
    bool headerRead = false;
    std::uint16_t formatVersion = 0, resolution = 0, bitsPerPixel = 0;
    std::int32_t width = 0, height = 0;
    std::uint8_t packing = 0;
    QString magic;
    bool paletteRead = false;
    std::uint16_t colourCount = 0;
    // Offset just behind the palette entries, which is where the selector of the skipped block
    // starts.
    std::size_t paletteEnd = 0;
    bool skipRead = false;
    std::uint16_t skipSelector = 0;
    bool versionRead = false;
    std::int32_t documentVersion = 0;
    // First byte after the document version field; the version itself therefore starts four bytes
    // earlier.
    std::size_t picturesOffset = 0;
    bool sectionRead = false;
    std::int32_t sectionVersion = 0;
    // Points at the section's own version field, not behind it; recordVersions adds the four
    // bytes.
    std::size_t sectionOffset = 0;
};

// Moves past one compressed picture without decoding it. Format 5 is a single run of bytes behind
// its length; the other formats have a row length and then one length-prefixed run for each row,
// so a height of 3 means three lengths to follow. Returns false when a length goes beyond the
// data, and the cursor is then somewhere inside the block.
bool skipImageBlock(ByteCursor& c) {
    std::int32_t w, h, fmt;
    if (!c.i32(w) || !c.i32(h) || !c.i32(fmt)) return false;
    if (fmt == 5) {
        std::uint32_t n;
        // The length comes from the file, so it is compared with what is left before the cursor
        // moves.
        if (!c.u32(n) || n > c.remaining()) return false;
        c.skip(n);
        return true;
    }
    std::int32_t rowLength;
    if (!c.i32(rowLength)) return false;
    // A height of zero or less has no rows, and the block ends right after the row length.
    for (std::int32_t y = 0; y < h; ++y) {
        std::uint32_t n;
        if (!c.u32(n) || n > c.remaining()) return false;
        c.skip(n);
    }
    return true;
}

// Moves past one uncompressed-layout picture, whose size follows from its dimensions rather than
// from the file. False means the size is negative or the data is too short.
bool skipPixelBlock(ByteCursor& c, std::int64_t w, std::int64_t h, int bits, int packing) {
    if (packing == 1) return true;  // nothing stored: the block read fails at once
    if (w < 0 || h < 0) return false;
    // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) /
    // 32 = 4 words, so 16 bytes a row. The 64-bit width keeps the product from overflowing an int.
    const std::uint64_t s = std::uint64_t((w * bits + 31) / 32 * 4) * std::uint64_t(h);
    if (packing == 2) {
        std::uint32_t n;
        if (!c.u32(n)) return false;
        // With packing 2 a byte count comes first, and no more than the full picture size is
        // taken: a count of 500 for a 400-byte picture moves on by 400.
        const std::uint64_t k = n < s ? n : s;
        if (k > c.remaining()) return false;
        c.skip(std::size_t(k));
        return true;
    }
    if (s > c.remaining()) return false;
    c.skip(std::size_t(s));
    return true;
}

// Reads the parts in the order of readBody: header, palette, skipped block, document version, two
// stored pictures, section version. Each early return hands back what was found so far, with the
// flags telling how far that is.
FrontWalk walkFront(const QByteArray& bytes) {
    FrontWalk f;
    ByteCursor c(bytes.constData(), std::size_t(bytes.size()));
    std::uint8_t raw[32];
    if (!c.read(raw, 32)) return f;
    ByteCursor h(raw, 32);
    h.seek(2);
    h.u16(f.formatVersion);
    // From offset 6 the fields lie back to back: resolution at 6, width at 8, height at 12, bits
    // per pixel at 16 and packing at 18. The width, height and packing offsets are those readBody
    // seeks to.
    h.seek(6);
    h.u16(f.resolution);
    h.i32(f.width);
    h.i32(f.height);
    h.u16(f.bitsPerPixel);
    h.u8(f.packing);
    // Bytes outside printable ASCII are dropped, so the text may be shorter than two characters or
    // empty.
    for (int i = 0; i < 2; ++i)
        if (raw[i] >= 32 && raw[i] < 127) f.magic += QLatin1Char(char(raw[i]));
    f.headerRead = true;
    if (!c.u16(f.colourCount)) return f;
    Palette palette;
    // The entries are read only to bring the cursor to their end; the palette itself is thrown
    // away. The entry layout depends on the format version: 242 uses mode 1, 243 uses mode 2.
    palette.readEntries(c, f.formatVersion >= kTemplatePaletteLayoutThreshold ? 2 : 1);
    if (c.failed()) return f;
    f.paletteRead = true;
    f.paletteEnd = c.offset();
    if (!c.u16(f.skipSelector)) return f;
    // Same rule as in readBody: selector 8 means 8000 bytes, any other value 24000.
    const std::size_t skip = f.skipSelector == 8 ? 8000 : 24000;
    if (skip > c.remaining()) return f;
    c.skip(skip);
    f.skipRead = true;
    if (!c.i32(f.documentVersion)) return f;
    f.versionRead = true;
    f.picturesOffset = c.offset();
    // The reader refuses versions outside this range, so the walk does not try to step over their
    // pictures. The version has been recorded by now and is still reported.
    if (f.documentVersion < 100 || f.documentVersion > 300) return f;
    // The stored result and then the photograph. Version 300 keeps them as compressed blocks;
    // older documents keep 24-bit pixels at the header's size and packing.
    for (int i = 0; i < 2; ++i) {
        const bool ok =
            f.documentVersion >= 300 ? skipImageBlock(c) : skipPixelBlock(c, f.width, f.height, 24, f.packing);
        if (!ok) return f;
    }
    f.sectionOffset = c.offset();
    f.sectionRead = c.i32(f.sectionVersion);
    return f;
}

// The record versions, which the document does not keep: the layer records
// are walked once more, their fixed front fields and tail by hand and each
// mapping record by the mapping reader itself, so the walk stays in step
// with what the reader consumed. A short read ends the walk; what was found
// until then is returned.
QJsonArray recordVersions(const QByteArray& bytes, const FrontWalk& f) {
    QJsonArray layers;
    if (!f.sectionRead || f.sectionVersion < 1) return layers;
    ByteCursor c(bytes.constData(), std::size_t(bytes.size()));
    // The four bytes are the section version, which walkFront has already read.
    c.seek(f.sectionOffset + 4);
    std::uint8_t flag;
    std::int32_t count;
    if (!c.u8(flag)) return layers;
    // Three colours, 16 bytes each from section version 4 on and 4 bytes each before that.
    c.skip(f.sectionVersion >= 4 ? 48 : 12);
    if (!c.i32(count) || count < 0) return layers;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t v;
        if (!c.i32(v)) return layers;
        QJsonObject layer{{"version", v}};
        QJsonArray maps;
        // Adds the current layer with the mapping versions gathered so far. The error exits below
        // call it before returning, so a layer cut off halfway is still listed.
        auto done = [&] {
            layer["mappingVersions"] = maps;
            layers.append(layer);
        };
        // A record with a version below 1 ends after the version, and the next layer follows
        // directly.
        if (v < 1) {
            done();
            continue;
        }
        // 61 bytes of fixed-size fields lie between the record version and the length of the name.
        c.skip(8 + 24 + 1 + 16 + 4 + 8);
        std::int32_t nameLength, mappings;
        if (!c.i32(nameLength) || nameLength < 0) return done(), layers;
        // An empty name still takes one byte: length 0 skips 1, length 5 skips 5.
        c.skip(nameLength == 0 ? 1 : std::size_t(nameLength));
        c.skip(1);
        if (!c.i32(mappings) || mappings < 0) return done(), layers;
        for (std::int32_t m = 0; m < mappings; ++m) {
            // The version is read through a copy of the cursor, because readRecord has to start at
            // that same version field.
            ByteCursor peek = c;
            std::int32_t mv;
            if (!peek.i32(mv)) return done(), layers;
            // Added before the record is read, so the version of a mapping that fails to read is
            // in the list too.
            maps.append(mv);
            // Decoded in full only to move the cursor by exactly what the reader takes; the record
            // is then dropped.
            Data3D3 record;
            if (!record.readRecord(c)) return done(), layers;
        }
        if (v >= 3) c.skip(1);
        if (v >= 4) c.skip(4);
        // From version 5 a flag byte tells whether a size and two pictures follow. Version 10 and
        // later store them as compressed blocks, earlier ones as a 24-bit and an 8-bit pixel
        // block, each with its byte count in front (packing 2).
        if (v >= 5) {
            std::uint8_t has;
            if (!c.u8(has)) return done(), layers;
            if (has) {
                std::int32_t w, h;
                if (!c.i32(w) || !c.i32(h)) return done(), layers;
                const bool ok = v >= 10 ? skipImageBlock(c) && skipImageBlock(c)
                                        : skipPixelBlock(c, w, h, 24, 2) && skipPixelBlock(c, w, h, 8, 2);
                if (!ok) return done(), layers;
            }
        }
        if (v >= 6) {
            // Any count of 1 or more is followed by one length and that many bytes; the count does
            // not multiply them.
            std::int32_t extra;
            if (!c.i32(extra)) return done(), layers;
            if (extra >= 1) {
                double length;
                // The length is stored as a double. Writing the test as !(length >= 0) also
                // catches NaN, and the upper bound has to hold before the conversion to size_t,
                // which is undefined for values out of range.
                if (!c.f64(length) || !(length >= 0) || length > double(c.remaining())) return done(), layers;
                c.skip(std::size_t(length));
            }
        }
        if (c.failed()) return done(), layers;
        done();
    }
    return layers;
}

// Where the region's key lattice lies in document pixels, and that box's
// size in the ruler's real-world unit (the ruler scale is units per pixel).
// Only key points count: the others are filled in by the render. Left out
// without a lattice of at least 2 x 2 key points; the size is left out when
// the ruler gives no finite scale.
void placementJson(QJsonObject& o, const Data3D3& m, double rulerScale) {
    const std::vector<QPointF> keys = keyLattice(m).points;
    if (keys.empty()) return;
    // Grows a box around the key points, starting from the first one so that no artificial start
    // value can end up in it.
    double x0 = keys.front().x(), x1 = x0, y0 = keys.front().y(), y1 = y0;
    for (const QPointF& p : keys) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    // Written as left, top, width, height. Keys from (100, 50) to (300, 150) give [100, 50, 200,
    // 100], and a ruler scale of 0.5 makes the real size [100, 50].
    o["bounds"] = QJsonArray{x0, y0, x1 - x0, y1 - y0};
    if (std::isfinite(rulerScale) && rulerScale > 0)
        o["realSize"] = QJsonArray{(x1 - x0) * rulerScale, (y1 - y0) * rulerScale};
}

// Copies one mapping region into JSON; rulerScale is needed only for its real-world size. Pictures
// are described by size and format, not by content.
QJsonObject mappingJson(const Data3D3& m, double rulerScale) {
    QJsonObject o;
    o["hasMesh"] = m.hasMesh;
    placementJson(o, m, rulerScale);
    o["xUnitCount"] = m.xUnitCount;
    o["yUnitCount"] = m.yUnitCount;
    // QJsonValue has no constructor for size_t, hence the conversion to qint64 here and for the
    // other sizes.
    o["meshNodes"] = qint64(m.meshPoints.size());
    QJsonArray keyCols, keyRows;
    // The loops index the mesh by the two counts, so the node count must match their product
    // first; otherwise both key lists stay empty.
    if (!m.meshPoints.empty() && m.xUnitCount > 0 && m.yUnitCount > 0 &&
        m.meshPoints.size() == std::size_t(m.xUnitCount) * std::size_t(m.yUnitCount)) {
        // Nodes are stored row by row. A column is a key column when its node in row 0 is flagged,
        // a row when its node in column 0 is: with 4 columns, row 2 is judged by node 8. Unlike
        // keyLattice, a single key column or row is listed as well.
        for (int x = 0; x < m.xUnitCount; ++x)
            if (m.meshPoints[std::size_t(x)].keyFlag) keyCols.append(x);
        for (int y = 0; y < m.yUnitCount; ++y)
            if (m.meshPoints[std::size_t(y) * std::size_t(m.xUnitCount)].keyFlag) keyRows.append(y);
    }
    o["keyColumns"] = keyCols;
    o["keyRows"] = keyRows;
    o["ignoreRegion"] = m.ignoreRegion;
    o["regionMask"] = picture(m.regionMask);
    o["pattern"] = picture(m.pattern.get());
    o["relief"] = picture(m.relief.get());
    o["patternAngle"] = m.patternAngle;
    o["patternCos"] = m.patternCos;
    o["patternSin"] = m.patternSin;
    o["reliefAngle"] = m.reliefAngle;
    o["reliefCos"] = m.reliefCos;
    o["reliefSin"] = m.reliefSin;
    o["unitWidth"] = m.unitWidth;
    o["unitHeight"] = m.unitHeight;
    o["patternZoom"] = QJsonArray{m.patternZoomX, m.patternZoomY};
    o["reliefZoom"] = QJsonArray{m.reliefZoomX, m.reliefZoomY};
    o["patternOpacity"] = m.patternOpacity;
    o["reliefStrength"] = m.reliefStrength;
    o["patternBlur"] = m.patternBlur;
    o["fillColourMode"] = m.fillColourMode;
    o["patternClipX"] = m.patternClipX;
    o["patternClipY"] = m.patternClipY;
    o["reliefClipX"] = m.reliefClipX;
    o["reliefClipY"] = m.reliefClipY;
    o["shadowFromVisitMask"] = m.shadowFromVisitMask;
    o["reliefRefOn"] = m.reliefRefOn;
    o["reliefRef"] = m.reliefRef;
    o["fillColour"] = colourText(m.fillColour);
    o["reliefOn"] = m.reliefOn;
    QJsonArray keys;
    for (int i = 0; i < 5; ++i)
        keys.append(QJsonObject{{"on", m.keyColourOn[std::size_t(i)]},
                                {"colour", colourText(m.keyColour[std::size_t(i)])},
                                {"tolerance", m.keyTolerance[std::size_t(i)]}});
    o["keyColours"] = keys;
    o["patternOffset"] = QJsonArray{m.patternOffsetX, m.patternOffsetY};
    o["patternOrigin"] = QJsonArray{m.patternOriginX, m.patternOriginY};
    o["reliefOffset"] = QJsonArray{m.reliefOffsetX, m.reliefOffsetY};
    o["reliefOrigin"] = QJsonArray{m.reliefOriginX, m.reliefOriginY};
    o["patternMirror"] = QJsonArray{m.patternMirrorX, m.patternMirrorY};
    o["reliefMirror"] = QJsonArray{m.reliefMirrorX, m.reliefMirrorY};
    o["patternOn"] = m.patternOn;
    o["regionOption"] = m.regionOption;
    o["depthScale"] = m.depthScale;
    o["scaleMode"] = m.scaleMode;
    o["reliefScaleMode"] = m.reliefScaleMode;
    o["patternRepeat"] = m.patternRepeat;
    o["reliefRepeat"] = m.reliefRepeat;
    o["patternDpi"] = m.patternDpi;
    o["reliefDpi"] = m.reliefDpi;
    o["toneMode"] = m.toneMode;
    o["toneAmount"] = m.toneAmount;
    QJsonArray folds;
    for (const Fold& f : m.folds)
        folds.append(
            QJsonObject{{"points", QJsonArray{pointJson(f.points[0]), pointJson(f.points[1]), pointJson(f.points[2])}},
                        {"kind", f.kind}});
    o["folds"] = folds;
    o["patternTarget"] = m.patternTarget;
    return o;
}

// Describes one layer and, in order, its mappings. The ruler scale belongs to the document and is
// only passed through.
QJsonObject layerJson(const TLayer& l, double rulerScale) {
    QJsonObject o;
    o["name"] = l.name;
    o["width"] = l.width;
    o["height"] = l.height;
    o["visible"] = l.visible;
    o["shadow"] = QJsonObject{{"on", l.shadowOn},
                              {"angle", l.shadowAngle},
                              {"offset", QJsonArray{l.shadowOffsetX, l.shadowOffsetY}},
                              {"strength", l.shadowStrength},
                              {"scale", l.shadowScale},
                              {"blur", l.shadowBlur},
                              {"zoom", l.shadowZoom}};
    o["layerMaskOn"] = l.layerMaskOn;
    o["layerValue"] = l.layerValue;
    o["layerImage"] = picture(l.layerImage.get());
    o["secondImage"] = picture(l.secondLayerImage.get());
    QJsonArray maps;
    for (const auto& m : l.mappings) maps.append(mappingJson(*m, rulerScale));
    o["mappingCount"] = int(l.mappings.size());
    o["mappings"] = maps;
    return o;
}

// Joins the characters of the text body, with a newline for each line break; an object without a
// body gives an empty string.
QString textOf(const VectorObject& o) {
    QString s;
    if (!o.textBody) return s;
    o.textBody->forEachChar([&](const TextChar& c) { s += c.isLineBreak() ? QChar('\n') : QChar(c.code()); });
    return s;
}

// Describes one vector object and, for a group, its children by recursion. `all` holds the
// top-level objects in the order they are reported, so that a link to another object can be
// written as its index there. The layer and cut layers are given only at depth 0; children leave
// them out.
QJsonObject vectorJson(const VectorObject& o, int depth, const std::vector<const VectorObject*>& all) {
    QJsonObject j;
    const char* typeName = o.type == kPathType        ? "path"
                           : o.type == kTextType      ? "text"
                           : o.type == kGroupPathType ? "motive"
                                                      : "other";
    j["type"] = QString::fromLatin1(typeName);
    j["typeCode"] = o.type;
    j["frame"] = QJsonArray{o.frame[0], o.frame[1], o.frame[2], o.frame[3]};
    j["opacity"] = o.opacity;
    if (depth == 0) j["layer"] = o.layerIndex;
    if (o.isPath()) {
        j["segments"] = o.count;
        j["points"] = qint64(o.points.size());
        j["closed"] = o.closed != 0;
        j["penStyle"] = o.penStyle;
        j["penWidth"] = o.penWidth;
        j["roundEnds"] = o.roundEnds != 0;
        j["lineColour"] = colourText(o.penColour);
        j["fillColour"] = colourText(o.areaColour);
        j["styleCode"] = o.styleCode;
        if (depth == 0) {
            QJsonArray cuts;
            // The count is clamped to 0 to 8 before it is used as an index: -1 lists nothing, 20
            // lists eight.
            for (int i = 0; i < std::min(8, std::max(0, o.cutLayerCount)); ++i)
                cuts.append(o.cutLayers[std::size_t(i)]);
            j["cutLayers"] = cuts;
        }
        if (o.dashCount != 0) {
            QJsonArray d;
            // Any non-zero count lists the whole dash array; dashCount beside it tells what the
            // object itself states.
            for (double v : o.dashes) d.append(v);
            j["dashCount"] = o.dashCount;
            j["dashes"] = d;
        }
        j["lineEnds"] = QJsonArray{o.lineEndMode, o.lineEndMode2};
        if (o.gradientOn) {
            QJsonArray cols;
            for (std::uint32_t c : o.gradientColours) cols.append(colourText(QColor::fromRgba(c)));
            j["gradient"] =
                QJsonObject{{"kind", o.gradientKind}, {"direction", o.gradientDirection}, {"colours", cols}};
        }
        if (o.groupOn) {
            QJsonArray kids;
            // Bounds the recursion: a group at depth 32 is still described, but with an empty list
            // of children.
            if (depth < 32)
                for (const auto& c : o.children) kids.append(vectorJson(*c, depth + 1, all));
            j["group"] = QJsonObject{{"repeatMode", o.repeatMode},
                                     {"spacing", o.spacing},
                                     {"repeatCount", o.repeatCount},
                                     {"scale", o.motiveScale},
                                     {"length", o.motiveLength},
                                     {"centre", pointJson(o.motiveCentre)},
                                     {"children", kids}};
        }
        // Found by comparing addresses. If the text is not among the top-level objects, the key is
        // left out.
        if (o.attachedText) {
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i] == o.attachedText) j["attachedText"] = qint64(i);
        }
    } else if (o.isText()) {
        j["characters"] = o.count;
        j["text"] = textOf(o);
        j["origin"] = pointJson(o.origin);
        j["angle"] = o.angle;
        QJsonArray lines;
        // Sets, so a font or colour used by many characters is listed once, and the lists come out
        // sorted rather than in text order.
        std::set<QString> fonts, colours;
        if (o.textBody) {
            for (const auto& line : o.textBody->lines)
                lines.append(QJsonObject{{"characters", int(line->characters.size())}, {"height", line->height}});
            o.textBody->forEachChar([&](const TextChar& c) {
                fonts.insert(QStringLiteral("%1 %2pt%3%4")
                                 .arg(c.font.family())
                                 .arg(c.font.pointSizeF())
                                 .arg(c.font.bold() ? QStringLiteral(" bold") : QString())
                                 .arg(c.font.italic() ? QStringLiteral(" italic") : QString()));
                colours.insert(colourText(c.colour));
            });
            // Same address search as for attachedText, in the other direction: from the text to
            // the path it follows.
            if (o.textBody->followedPath) {
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (all[i] == o.textBody->followedPath) j["followsPath"] = qint64(i);
            }
        }
        j["lines"] = lines;
        QJsonArray f, c;
        for (const QString& s : fonts) f.append(s);
        for (const QString& s : colours) c.append(s);
        j["fonts"] = f;
        j["colours"] = c;
    }
    return j;
}

}  // namespace

// Picks the mesh nodes where a key column meets a key row and returns them row by row. With key
// columns 0, 3, 6 and key rows 0, 4 there are 6 points, and the second row starts at index 3.
// Every refusal gives a lattice without points, which is what placementJson tests for.
KeyLattice keyLattice(const Data3D3& m) {
    KeyLattice k;
    const int cols = m.xUnitCount, rows = m.yUnitCount;
    // Requiring at least 2 of each also rules out negative counts before they are converted to
    // size_t, and the size match keeps the indexing below inside the mesh.
    if (cols < 2 || rows < 2 || m.meshPoints.size() != std::size_t(cols) * std::size_t(rows)) return k;
    std::vector<int> keyCols, keyRows;
    // Row 0 decides for whole columns and column 0 for whole rows; flags on inner nodes are not
    // looked at.
    for (int x = 0; x < cols; ++x)
        if (m.meshPoints[std::size_t(x)].keyFlag) keyCols.push_back(x);
    for (int y = 0; y < rows; ++y)
        if (m.meshPoints[std::size_t(y) * std::size_t(cols)].keyFlag) keyRows.push_back(y);
    if (keyCols.size() < 2 || keyRows.size() < 2) return k;
    for (const int y : keyRows)
        for (const int x : keyCols) {
            const MeshNode& n = m.meshPoints[std::size_t(y) * std::size_t(cols) + std::size_t(x)];
            // One infinite or NaN key point discards the lattice. A fresh object is returned
            // because k may already hold points.
            if (!std::isfinite(n.x) || !std::isfinite(n.y)) return KeyLattice{};
            k.points.emplace_back(n.x, n.y);
        }
    k.columns = int(keyCols.size());
    k.rows = int(keyRows.size());
    return k;
}

// Builds the report in steps that fail separately: the front walk, the record versions, then the
// full read. What an earlier step put into `out` stays there when a later one fails, so a missing
// key means that its part was not reached.
QJsonObject inspectTemplate(const QByteArray& bytes, const Limits& limits) {
    QJsonObject out;
    out["fileSize"] = qint64(bytes.size());
    const FrontWalk f = walkFront(bytes);
    QJsonObject header;
    if (f.headerRead) {
        header["magic"] = f.magic;
        header["formatVersion"] = f.formatVersion;
        header["resolution"] = f.resolution;
        header["width"] = f.width;
        header["height"] = f.height;
        header["bitsPerPixel"] = f.bitsPerPixel;
        header["packing"] = f.packing;
    }
    out["header"] = header;
    if (f.headerRead) out["paletteCount"] = f.colourCount;
    if (f.paletteRead) out["paletteMode"] = f.formatVersion >= kTemplatePaletteLayoutThreshold ? 2 : 1;
    if (f.skipRead) out["skipSelector"] = f.skipSelector;
    if (f.versionRead) out["documentVersion"] = f.documentVersion;
    if (f.sectionRead) out["sectionVersion"] = f.sectionVersion;
    // Where the fixed front parts begin, so that a failed read can be placed.
    QJsonObject offsets;
    if (f.headerRead) offsets["palette"] = 32;
    if (f.paletteRead) offsets["skippedBlock"] = qint64(f.paletteEnd);
    if (f.versionRead) {
        // Back from the end of the version field to its start.
        offsets["documentVersion"] = qint64(f.picturesOffset) - 4;
        offsets["pictures"] = qint64(f.picturesOffset);
    }
    if (f.sectionRead) offsets["documentSection"] = qint64(f.sectionOffset);
    out["offsets"] = offsets;
    // Has its own handler so that running out of memory here costs only the record versions; the
    // full read below still takes place.
    try {
        out["recordVersions"] = recordVersions(bytes, f);
    } catch (const std::bad_alloc&) {}

    // Declared outside the try block, so that the code and reason already stored survive an
    // allocation failure further down.
    QJsonObject result;
    try {
        TN3D doc;
        Palette palette;
        TemplateHeader th;
        ByteCursor in(bytes.constData(), std::size_t(bytes.size()));
        // No queue for deferred pictures is set on this context, so each picture is expanded as it
        // is read and the stored result is kept; both matter because the pictures are described
        // right after the read.
        ReadContext ctx(limits);
        // The code is recorded but does not end the report: a document that failed partway is
        // described below with the fields it got.
        const ResultCode code = readDocumentBody(doc, in, palette, th, ctx);
        const QString reason = QString::fromStdString(ctx.report.message());
        if (ctx.refused) result["refused"] = reason;
        result["code"] = qint64(code);
        result["hex"] = hex32(code);
        result["text"] = QString::fromLatin1(resultCodeText(code));
        // What a status line says after "template load failed: ".
        if (code != kOk && !reason.isEmpty()) result["reason"] = reason;
        // On success the offset is where the vector section begins. On failure, a cursor that ran
        // out of data is told apart from a read that was refused at a known offset.
        if (code == kOk)
            result["bodyEnd"] = qint64(in.offset());
        else if (in.failed())
            result["stoppedAt"] =
                QStringLiteral("end of data (a read needed more than the %1 bytes of the file)").arg(bytes.size());
        else
            result["stoppedAt"] = qint64(in.offset());

        QJsonObject pictures;
        pictures["outputImage"] = picture(doc.outputImage);
        pictures["baseImage"] = picture(doc.baseImage);
        pictures["layerMask"] = picture(doc.layerMask);
        pictures["layerComposite"] = picture(doc.layerComposite.get());
        out["pictures"] = pictures;
        out["documentSize"] = QJsonArray{doc.width, doc.height};
        QJsonObject section;
        section["documentFlag"] = doc.documentFlag;
        section["colours"] = QJsonArray{colourText(doc.colour1), colourText(doc.colour2), colourText(doc.colour3)};
        section["selectedLayer"] = doc.selectedLayerIndex;
        section["ruler"] = QJsonObject{
            {"length", doc.rulerLength}, {"start", pointJson(doc.rulerStart)}, {"end", pointJson(doc.rulerEnd)}};
        // JSON has no number for infinity or NaN, so a ruler without a usable scale leaves the key
        // out.
        if (std::isfinite(doc.rulerScale())) section["rulerScale"] = doc.rulerScale();
        section["layerCount"] = int(doc.layers.size());
        QJsonArray layers;
        for (const auto& l : doc.layers) layers.append(layerJson(*l, doc.rulerScale()));
        section["layers"] = layers;
        out["document"] = section;
        QJsonArray grids;
        // readGridRecords raises the count after each finished record, so a damaged file lists the
        // grids completed before the damage.
        for (int i = 0; i < std::min(doc.gridRecordCount, kMaxGridRecords); ++i)
            if (const GridRecord* g = doc.gridRecords[std::size_t(i)].get())
                grids.append(QJsonObject{{"columns", g->columns}, {"rows", g->rows}});
        out["grids"] = grids;

        // Only after a complete document read does the cursor stand at the start of the vector
        // section.
        if (code == kOk) {
            VectorObjectSet set;
            const std::size_t start = in.offset();
            ReadReport vectorReport;
            // A failure here does not touch the result code, just as in a normal load; the objects
            // that reached the set are still listed.
            const bool ok = readVectorSection(in, set, limits, vectorReport);
            QJsonObject vec;
            vec["start"] = qint64(start);
            vec["complete"] = ok;
            if (vectorReport.failed()) vec["reason"] = QString::fromStdString(vectorReport.message());
            if (in.failed())
                vec["stoppedAt"] = QStringLiteral("end of data");
            else
                vec["end"] = qint64(in.offset());
            // The section's first eight bytes, version and object count, are read again through a
            // separate cursor. This gives the count the file declares, which can be compared with
            // the number of objects actually listed.
            if (bytes.size() - qint64(start) >= 8) {
                ByteCursor v(bytes.constData() + start, std::size_t(bytes.size()) - start);
                std::uint32_t version = 0;
                std::int32_t count = 0;
                v.u32(version);
                v.i32(count);
                vec["version"] = qint64(version);
                vec["objectCount"] = count;
            }
            // Filled completely before any object is described, since an object may refer to one
            // that comes later. The order is that of the objects array, so the indexes written by
            // vectorJson point into it.
            std::vector<const VectorObject*> all;
            for (const auto& o : set.objects) all.push_back(o.get());
            QJsonArray objs;
            for (const auto& o : set.objects) objs.append(vectorJson(*o, 0, all));
            vec["objects"] = objs;
            out["vector"] = vec;
        }
    } catch (const std::bad_alloc&) {
        // Whatever was added to `out` before memory ran out is still returned.
        result["error"] = QStringLiteral("out of memory while reading");
    }
    out["result"] = result;
    return out;
}

}  // namespace loom
