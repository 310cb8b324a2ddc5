/*
 * Turns plain spec structs into a growing byte buffer whose layout follows a format version. A
 * caller opens the buffer with section(), then appends path() or text() records, passing the same
 * version each time because the writers take it from their argument and not from the bytes. Both
 * begin with head(); path() and child() share two field-block helpers, and a group's members are
 * written through child(), so groups can nest. Stored counts are not checked against the data that
 * follows, so a test can write a record that contradicts itself.
 */
#pragma once
// Builds vector-section bytes for tests, field by field in stored order, so a
// test states its record and the reader must agree with it byte for byte.
#include <QColor>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

namespace loom::test {

// Each method appends to the end of data, so the order of calls is the stored order.
struct Bytes {
    std::vector<std::uint8_t> data;

    void u8(std::uint8_t v) { data.push_back(v); }
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(std::uint8_t(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(std::uint32_t(v)); }
    void f64(double v) {
        std::uint8_t b[8];
        std::memcpy(b, &v, 8);
        data.insert(data.end(), b, b + 8);
    }
    void f32(float v) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        data.insert(data.end(), b, b + 4);
    }
    void zeros(std::size_t n) { data.insert(data.end(), n, 0); }
    // Colour record (newest) or Windows colour value (older sections).
    void colour(const QColor& c, std::uint32_t version) {
        // Multiplying by 257 spreads 0..255 over the full 16-bit range: 255 becomes 65535 and 128
        // becomes 0x8080. The older form has no room for alpha or validity and keeps red in the
        // low byte, so (20, 40, 60) becomes 0x003C2814.
        if (version >= 300) {
            i32(c.isValid() ? 1 : 0);
            u16(std::uint16_t(c.alpha() * 257));
            u16(std::uint16_t(c.red() * 257));
            u16(std::uint16_t(c.green() * 257));
            u16(std::uint16_t(c.blue() * 257));
            u16(0);
            u16(0);  // padding to the record's 16 bytes
        } else {
            u32(std::uint32_t(c.red()) | std::uint32_t(c.green()) << 8 | std::uint32_t(c.blue()) << 16);
        }
    }
    // The narrow form drops fractions towards zero, so 2.7 is stored as 2 and a test of older
    // versions should use whole coordinates.
    void point(double x, double y, bool wide) {
        if (wide) {
            f64(x);
            f64(y);
        } else {
            i32(std::int32_t(x));
            i32(std::int32_t(y));
        }
    }
};

// Declared early because the two specs refer to each other: a path points to its group, and a
// group holds paths by value.
struct GroupSpec;

struct PathSpec {
    std::uint32_t type = 1;
    double frame[4] = {0, 0, 0, 0};
    std::uint32_t penStyle = 0;
    double penWidth = 1;
    std::uint32_t segments = 1;  // stored count; points must hold 3n+1 unless overridden
    std::vector<QPointF> points{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    std::uint8_t roundEnds = 0;
    QColor lineColour = QColor(0, 0, 0);
    QColor fillColour = QColor(255, 255, 255);
    std::uint8_t closed = 0;
    std::uint32_t styleCode = 0;
    std::uint32_t layer = 0;
    // All eight slots are written whatever cutCount says; the six dashes below are likewise
    // independent of dashCount.
    std::int32_t cuts[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::uint32_t cutCount = 0;
    double dashCount = 0;
    double dashes[6] = {0, 0, 0, 0, 0, 0};
    std::uint32_t lineEndA = 0, lineEndB = 0;
    bool gradient = false;
    std::uint32_t gradientKind = 0, gradientDirection = 0;
    std::vector<std::uint32_t> gradientColours;
    // Not owned: the group must outlive the call that writes this path. Null stores a zero flag
    // from version 170 on.
    const GroupSpec* group = nullptr;
    std::uint32_t opacity = 100;
    // Child records only: an embedded picture of this size (0 x 0 = none).
    std::uint32_t pictureWidth = 0, pictureHeight = 0;
};

struct GroupSpec {
    std::uint32_t mode = 1;
    double spacing = 0;
    std::uint32_t repeatCount = 1;
    double scale = 1;
    double length = 0;
    QPointF centre;
    std::vector<PathSpec> children;
    // Any other value is stored as given while the real children are still written, which makes a
    // false count possible.
    std::uint32_t storedChildCount = 0xFFFFFFFF;  // default: children.size()
};

// Versions from 300 on store bold, weight, pointSize and escapement; older ones store the log
// fields instead. Italic goes into both forms.
struct CharSpec {
    char16_t code = 'A';
    double width = 10, height = 12;
    QString family = QStringLiteral("DejaVu Sans");
    bool bold = false, italic = false;
    std::int32_t weight = 50;
    double pointSize = 12;
    std::int32_t logHeight = -16, logWeight = 400, logEscapement = 0;
    QColor colour = QColor(0, 0, 0);
    std::int32_t advance = 10;
    float lineSpacing = 1, charSpacing = 1;
    std::int32_t escapement = 0;
};

struct TextSpec {
    double frame[4] = {0, 0, 100, 20};
    double angle = 0;
    QPointF origin{0, 20}, centre{50, 10};
    std::int32_t pathIndex = -1;
    std::vector<std::vector<CharSpec>> lines;
    std::vector<std::uint32_t> lineHeights;  // default 20
    std::uint32_t charCount = 0xFFFFFFFF;    // default: all characters
    std::uint32_t layer = 0;
    std::uint32_t opacity = 100;
};

// The frame is written as two points, so the record head takes 37 bytes at version 300, 18 at 150
// and 17 before that.
inline void head(Bytes& b, std::uint32_t v, std::uint32_t type, const double f[4]) {
    if (v >= 300)
        b.u32(type);
    else
        b.u8(std::uint8_t(type));
    b.point(f[0], f[1], v >= 300);
    b.point(f[2], f[3], v >= 300);
    if (v >= 150) b.u8(0);
}

inline void pathFields1to11(Bytes& b, std::uint32_t v, const PathSpec& p) {
    if (v >= 300)
        b.u32(p.penStyle);
    else
        b.u8(std::uint8_t(p.penStyle));
    if (v >= 150)
        b.f64(p.penWidth);
    else
        b.i32(std::int32_t(p.penWidth));
    b.u32(p.segments);
    b.u8(p.roundEnds);
    b.u8(0);
    b.u8(1);
    b.colour(p.lineColour, v);
    b.colour(p.fillColour, v);
    if (v < 110) return;
    b.u8(p.closed);
    b.u32(p.styleCode);
    // Version 110 itself ends at the style code; points start with 111. No point count is written,
    // so their number has to follow from segments: one segment means four points, 64 bytes.
    if (v > 110)
        for (const QPointF& q : p.points) {
            b.f64(q.x());
            b.f64(q.y());
        }
}

// Needed ahead of its definition because the group block below calls child(), which calls that
// block again for nested groups.
void child(Bytes& b, std::uint32_t v, const PathSpec& p);

inline void pathFields16to25(Bytes& b, std::uint32_t v, const PathSpec& p) {
    b.f64(p.dashCount);
    for (double d : p.dashes) b.f64(d);
    b.u32(p.lineEndA);
    b.u32(p.lineEndB);
    if (v >= 160) {
        // The flag word is present even without a gradient, so later fields keep their place; the
        // group flag works the same way.
        b.u32(p.gradient ? 1 : 0);
        if (p.gradient) {
            b.u32(p.gradientKind);
            b.u32(p.gradientDirection);
            b.u32(std::uint32_t(p.gradientColours.size()));
            for (auto c : p.gradientColours) b.u32(c);
        }
    }
    if (v >= 170) {
        b.u32(p.group ? 1 : 0);
        if (p.group) {
            const GroupSpec& g = *p.group;
            b.u32(g.mode);
            b.f64(g.spacing);
            b.u32(g.repeatCount);
            b.f64(g.scale);
            b.f64(g.length);
            b.f64(0);
            b.f64(g.centre.x());
            b.f64(g.centre.y());
            b.u32(g.storedChildCount == 0xFFFFFFFF ? std::uint32_t(g.children.size()) : g.storedChildCount);
            // Recursion ends at children whose group is null, so a group must not contain itself
            // through its children.
            for (const PathSpec& c : g.children) child(b, v, c);
        }
    }
}

inline void child(Bytes& b, std::uint32_t v, const PathSpec& p) {
    head(b, v, p.type, p.frame);
    // Other types consist of the head alone.
    if (p.type != 0 && p.type != 1) return;
    pathFields1to11(b, v, p);
    const bool picture = p.pictureWidth || p.pictureHeight;
    b.u8(picture ? 1 : 0);
    if (picture) {
        if (v >= 130) b.zeros(8);
        b.u32(p.pictureWidth);
        b.u32(p.pictureHeight);
        // Packing 2 with a stored length at least the block size: raw rows.
        const std::uint32_t row = (p.pictureWidth * 24 + 31) / 32 * 4;
        // Rows are padded to four bytes: a width of 3 gives (72 + 31) / 32 * 4 = 12, nine pixel
        // bytes and three of padding. At height 2 the stored length is 24, followed by 24 zeros.
        b.u32(row * p.pictureHeight);
        b.zeros(std::size_t(row) * p.pictureHeight);
    }
    pathFields16to25(b, v, p);
}

inline void path(Bytes& b, std::uint32_t v, const PathSpec& p) {
    head(b, v, p.type, p.frame);
    if (p.type == 1) {
        pathFields1to11(b, v, p);
        if (v >= 110) {
            b.u8(0);
            b.u32(p.layer);
            for (auto c : p.cuts) b.i32(c);
            b.u32(p.cutCount);
            // These fields start at 150 here, whereas child() writes them without a version test.
            if (v >= 150) pathFields16to25(b, v, p);
        }
    }
    // Outside the type test, so records of other types carry an opacity too. Child records have
    // none.
    if (v >= 130) b.u32(p.opacity);
}

inline void character(Bytes& b, std::uint32_t v, const CharSpec& c) {
    b.u8(0);
    b.point(c.width, c.height, v >= 300);
    auto logHead = [&] {
        b.i32(c.logHeight);
        b.i32(0);
        b.i32(c.logEscapement);
        b.i32(0);
        b.i32(c.logWeight);
        b.u8(c.italic);
        b.zeros(7);
    };
    if (v < 180) {
        logHead();
        // Cutting at 31 leaves at least one zero in the 32-byte field: "DejaVu Sans" takes 11
        // bytes and 21 zeros.
        const QByteArray face = c.family.toLatin1().left(31);
        b.data.insert(b.data.end(), face.begin(), face.end());
        b.zeros(32 - std::size_t(face.size()));
        // Only the low byte survives before version 180, so codes above 255 cannot be told apart
        // from their low byte.
        b.u8(std::uint8_t(c.code));
        b.u8(0);
        b.u32(0);
    } else {
        if (v < 300) {
            logHead();
            const QString face = c.family.left(31);
            for (QChar ch : face) b.u16(ch.unicode());
            b.zeros(2 * (32 - std::size_t(face.size())));
        } else {
            // The length leaves out the closing zero: "DejaVu Sans" stores 11, then 12 units.
            // Unlike the fixed fields, the name is not cut.
            b.u32(std::uint32_t(c.family.size()));
            for (QChar ch : c.family) b.u16(ch.unicode());
            b.u16(0);
            b.u8(c.bold);
            b.u8(c.italic);
            b.i32(c.weight);
            b.f64(c.pointSize);
        }
        b.u32(c.code);
        b.u32(0);
    }
    b.colour(c.colour, v);
    b.i32(c.advance);
    b.f32(c.lineSpacing);
    b.f32(c.charSpacing);
    if (v >= 300) b.i32(c.escapement);
    if (v >= 150) {
        b.u8(0);
        b.zeros(24);
    }
}

inline void text(Bytes& b, std::uint32_t v, const TextSpec& t) {
    head(b, v, 5, t.frame);
    b.u32(0);
    b.u32(0);
    b.f64(t.angle);
    b.point(t.origin.x(), t.origin.y(), v >= 300);
    b.point(t.centre.x(), t.centre.y(), v >= 300);
    if (v >= 150) b.i32(t.pathIndex);
    b.u32(std::uint32_t(t.lines.size()));
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
        b.u32(std::uint32_t(t.lines[i].size()));
        for (const CharSpec& c : t.lines[i]) character(b, v, c);
        // Heights may be given for the first lines only: three lines with {30} store 30, 20, 20.
        b.u32(i < t.lineHeights.size() ? t.lineHeights[i] : 20);
        total += std::uint32_t(t.lines[i].size());
    }
    for (int i = 0; i < 10; ++i) b.f64(0);  // outline, recomputed on reading
    b.u32(t.charCount == 0xFFFFFFFF ? total : t.charCount);
    b.u32(t.layer);
    if (v >= 130) b.u32(t.opacity);
}

// The count is signed and stored unchecked, so it can be negative or differ from the number of
// records appended afterwards.
inline Bytes section(std::uint32_t version, std::int32_t count) {
    Bytes b;
    b.u32(version);
    b.i32(count);
    return b;
}

}  // namespace loom::test
