#include "vector/vector_reader.h"

#include "core/checked.h"
#include "imaging/lt_bitmap.h"
#include "palette/colour_record.h"
#include "vector/drawing_work.h"
#include "vector/vector_object.h"
#include "vector/vector_object_set.h"
#include "vector/vector_records.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QTextCodec>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace loom {

// --- stored records ------------------------------------------------------------

StoredFontHead decodeStoredFontHead(const std::uint8_t* b) {
    // The record is five little-endian 32-bit values followed by eight single bytes, so `b` must
    // point at 28 readable bytes or more.
    StoredFontHead h;
    h.height = loadLE<std::int32_t>(b);
    h.width = loadLE<std::int32_t>(b + 4);
    h.escapement = loadLE<std::int32_t>(b + 8);
    h.orientation = loadLE<std::int32_t>(b + 12);
    h.weight = loadLE<std::int32_t>(b + 16);
    h.italic = b[20];
    h.underline = b[21];
    h.strikeOut = b[22];
    h.charSet = b[23];
    h.outPrecision = b[24];
    h.clipPrecision = b[25];
    h.quality = b[26];
    h.pitchAndFamily = b[27];
    return h;
}

StoredFontAnsi decodeStoredFontAnsi(const std::uint8_t* b) {
    StoredFontAnsi f;
    f.head = decodeStoredFontHead(b);
    // The name is copied at its full field length and may lack a terminating zero; character()
    // therefore measures it with strnlen.
    std::memcpy(f.faceName.data(), b + kStoredFontHeadSize, f.faceName.size());
    return f;
}

StoredFontWide decodeStoredFontWide(const std::uint8_t* b) {
    StoredFontWide f;
    f.head = decodeStoredFontHead(b);
    for (std::size_t i = 0; i < f.faceName.size(); ++i) {
        f.faceName[i] = loadLE<std::uint16_t>(b + kStoredFontHeadSize + 2 * i);
    }
    return f;
}

// The low ten bits are kept, and the lowest set bit from bit 10 up adds 10000 per position. 0xC05
// has the low part 5 and bits 10 and 11 set; bit 10 is found first, giving 5 + 10000 = 10005.
// Further set bits are ignored.
std::int32_t convertPackedStyleCode(std::uint32_t v) {
    const std::int32_t low = std::int32_t(v & 0x3FFu);
    for (int k = 10; k < 32; ++k)
        if (v & (1u << k)) return low + (k - 9) * 10000;
    return low;
}

// --- reader ----------------------------------------------------------------------

namespace {

// Stored font sizes beyond this are damage, not typography; glyphs that large
// would only cost memory.
constexpr double kMaxFontPointSize = 1000.0;
// No deflate stream expands by more than this factor; an embedded picture
// claiming more than that from the bytes present is refused before anything
// is allocated for it.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

QTextCodec* ansiCodec() {
    // Old templates were written on Western Windows systems; their 8-bit
    // texts are taken as code page 1252.
    static QTextCodec* codec = QTextCodec::codecForName("Windows-1252");
    return codec;
}

QString decodeAnsi(const char* bytes, int length) {
    // codecForName returns null when the codec is not available; Latin-1 then stands in, which
    // differs from code page 1252 for bytes 0x80 to 0x9F.
    if (QTextCodec* c = ansiCodec()) return c->toUnicode(bytes, length);
    return QString::fromLatin1(bytes, length);
}

// A fixed paint device for measuring, so metrics do not depend on the screen
// of whichever program reads the template.
const QImage& measuringDevice() {
    static const QImage device(1, 1, QImage::Format_Mono);
    return device;
}

// Font metrics need a QGuiApplication. With no application object, or a plain QCoreApplication,
// the cast gives null and the reader does without measuring.
bool haveGui() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

void setPointSizeSafely(QFont& f, double size) {
    // The finite test is needed because std::min would let a NaN through. Size 0 becomes 1, and
    // size 5000 is cut to 1000.
    if (!std::isfinite(size) || size <= 0) size = 1;  // Qt refuses sizes <= 0
    f.setPointSizeF(std::min(size, kMaxFontPointSize));
}

class SectionReader {
public:
    SectionReader(ByteCursor& in, VectorObjectSet& set, const Limits& limits, ReadReport& report)
        : in_(in), set_(set), limits_(limits), report_(report) {}

    bool run();

private:
    // Names a part of the section while it is read. A part that ends with
    // the input cut short records the truncation under its own name; the
    // innermost part ends first, so the name is the most precise one.
    class Part {
    public:
        Part(SectionReader& r, std::string label) : r_(r), scope_(r.report_, std::move(label)) {}
        ~Part() {
            // A failed cursor with no fault recorded yet means that the input ran out. This body
            // runs before scope_ is destroyed, so the report still carries this part's label; once
            // the fault is recorded, the outer parts add nothing.
            if (r_.in_.failed() && !r_.report_.failed()) r_.report_.truncated(r_.in_.size());
        }
        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;

    private:
        SectionReader& r_;
        ReadScope scope_;
    };

    // A count read at `at` that the bytes left cannot hold.
    bool countBeyondData(const char* what, std::uint64_t count, std::size_t at) {
        return report_.failAt(ReadFault::Damaged, at,
                              std::string(what) + " " + std::to_string(count) + " is more than the " +
                                  std::to_string(in_.remaining()) + " bytes left can hold");
    }

    bool u8(std::uint8_t& v) { return in_.u8(v); }
    bool u32(std::uint32_t& v) { return in_.u32(v); }
    bool i32(std::int32_t& v) { return in_.i32(v); }
    bool f64(double& v) { return in_.f64(v); }
    bool f32(float& v) { return in_.readLE(v); }
    // Two i32 stored as reals (older) or two f64 (newest).
    bool point(QPointF& p, bool wide) {
        if (wide) {
            double x, y;
            if (!f64(x) || !f64(y)) return false;
            p = QPointF(x, y);
            return true;
        }
        std::int32_t x, y;
        if (!i32(x) || !i32(y)) return false;
        p = QPointF(x, y);
        return true;
    }
    bool colour(QColor& c);

    bool head(VectorObject& o);
    bool pathFieldsHead(VectorObject& o, bool& bodyEnds);
    bool pathFieldsTail(VectorObject& o, int depth, bool child);
    bool pathBody(VectorObject& o);
    bool groupFields(VectorObject& o, int depth);
    bool childRecord(VectorObject& o, int depth);
    bool embeddedPicture();
    bool textBody(VectorObject& o, VectorObject*& followed);
    bool line(TextLine& l);
    bool character(TextChar& c);
    bool fontRecord(QFont& f);
    std::uint64_t minCharacterSize() const;
    // The size of what head() reads: 36 bytes in the newest form or 17 before, plus one flag byte
    // from version 150. A child of a non-path type stores nothing more, so this must follow any
    // change in head().
    std::uint64_t minChildSize() const { return (v_ >= 300 ? 4 + 32 : 1 + 16) + (v_ >= 150 ? 1 : 0); }

    ByteCursor& in_;
    VectorObjectSet& set_;
    const Limits& limits_;
    ReadReport& report_;
    std::uint32_t v_ = 0;
    std::size_t base_ = 0;
    std::uint64_t work_ = 0;  // drawing work of the objects kept so far
};

// Newer sections store colour records, older ones Windows colour values.
bool SectionReader::colour(QColor& c) { return v_ >= 300 ? readColourRecord(in_, c) : readWinColour(in_, c); }

bool SectionReader::head(VectorObject& o) {
    if (v_ >= 300) {
        std::uint32_t t;
        if (!u32(t)) return false;
        o.type = std::int32_t(t);
    } else {
        std::uint8_t t;
        if (!u8(t)) return false;
        o.type = t;
    }
    QPointF tl, br;
    if (!point(tl, v_ >= 300) || !point(br, v_ >= 300)) return false;
    o.frame = {tl.x(), tl.y(), br.x(), br.y()};
    if (v_ >= 150 && !u8(o.editorFlag)) return false;
    return true;
}

// Fields 1 to 11 of a path: pen, segment count, colours, closed flag, style
// code and the control points.
bool SectionReader::pathFieldsHead(VectorObject& o, bool& bodyEnds) {
    // Becomes true below version 110, where the record stops after the colours; the caller must
    // then read no further field of this path.
    bodyEnds = false;
    if (v_ >= 300) {
        std::uint32_t s;
        if (!u32(s)) return false;
        o.penStyle = std::int32_t(s);
    } else {
        std::uint8_t s;
        if (!u8(s)) return false;
        o.penStyle = s;
    }
    if (v_ >= 150) {
        if (!f64(o.penWidth)) return false;
    } else {
        std::int32_t w;
        if (!i32(w)) return false;
        o.penWidth = w;
    }
    std::uint32_t n;
    const std::size_t countAt = in_.offset();
    if (!u32(n)) return false;
    // 3n+1 points must fit the count field and the point array.
    if (n > std::uint32_t((INT32_MAX - 1) / 3))
        return report_.failAt(ReadFault::Damaged, countAt, "segment count " + std::to_string(n) + " is out of range");
    o.count = std::int32_t(n);
    if (!u8(o.roundEnds) || !u8(o.editorByteA) || !u8(o.editorByteB)) return false;
    if (!colour(o.penColour) || !colour(o.areaColour)) return false;
    if (v_ < 110) {
        bodyEnds = true;  // no closed flag and no points in this form
        return true;
    }
    std::uint32_t style;
    if (!u8(o.closed) || !u32(style)) return false;
    o.styleCode = v_ >= 160 ? std::int32_t(style) : convertPackedStyleCode(style);
    if (v_ > 110) {
        Part part(*this, "points");
        // Each segment adds three points of 16 bytes, and one more opens the path: 2 segments need
        // 2 * 48 + 16 = 112 bytes for 7 points. The test comes before allocatePathPoints(), so a
        // damaged count cannot claim memory that the input does not justify.
        const auto bytes = checkedMul(n, 48);
        if (!bytes || *bytes + 16 > in_.remaining()) return countBeyondData("segment count", n, countAt);
        o.allocatePathPoints();
        for (QPointF& p : o.points) {
            double x, y;
            if (!f64(x) || !f64(y)) return false;
            p = QPointF(x, y);
        }
    }
    // Version 110 stores no points: the path keeps none and draws nothing.
    return true;
}

// Fields 16 to 25: dashes, line ends, gradient and group.
bool SectionReader::pathFieldsTail(VectorObject& o, int depth, bool child) {
    if (!f64(o.dashCount)) return false;
    for (double& d : o.dashes)
        if (!f64(d)) return false;
    std::uint32_t a, b;
    if (!u32(a) || !u32(b)) return false;
    // Both words are read in every case to keep the cursor right. Children from version 181 on
    // ignore them and get no line ends. Top-level paths take them as stored from 181 on; in
    // earlier versions just 0 and 1 are accepted, and other values leave the defaults.
    if (child && v_ >= 181) {
        o.setLineEnd(0, 0);
        o.setLineEnd(1, 1);
    } else if (v_ >= 181) {
        o.setLineEnd(0, std::int32_t(a));
        o.setLineEnd(1, std::int32_t(b));
    } else {
        if (a <= 1) o.setLineEnd(0, std::int32_t(a));
        if (b <= 1) o.setLineEnd(1, std::int32_t(b));
        if (!child && o.lineEndMode != 0 && o.lineEnds) o.lineEnds->reset();
    }
    if (v_ >= 160) {
        std::uint32_t flag;
        if (!u32(flag)) return false;
        // The low byte alone is the switch: 0x0100 counts as off, and no gradient fields are read.
        if (flag & 0xFF) {
            Part part(*this, "gradient");
            o.gradientOn = 1;
            std::uint32_t kind, dir, m;
            if (!u32(kind) || !u32(dir)) return false;
            const std::size_t countAt = in_.offset();
            if (!u32(m)) return false;
            o.gradientKind = std::int32_t(kind);
            o.gradientDirection = std::int32_t(dir);
            // Tested before resize(), so the table never grows beyond what the input can fill; the
            // second bound keeps the signed gradientColourCount from going negative.
            if (!in_.canHold(m, 4) || m > std::uint32_t(INT32_MAX)) return countBeyondData("colour count", m, countAt);
            o.gradientColourCount = std::int32_t(m);
            o.gradientColours.resize(m);
            for (auto& c : o.gradientColours) {
                if (!u32(c)) return false;
                // Before version 300 the top byte is not taken as alpha: 0x00102030 becomes
                // 0xFF102030.
                if (v_ < 300) c = 0xFF000000u | (c & 0x00FFFFFFu);
            }
        }
    }
    if (v_ >= 170) {
        std::uint32_t flag;
        if (!u32(flag)) return false;
        if (flag & 0xFF) {
            o.groupOn = 1;
            if (!groupFields(o, depth)) return false;
        }
    }
    return true;
}

// Reads the group's settings and then its children through childRecord(), which comes back here by
// way of pathFieldsTail() when a child is itself a group. `depth` is 0 for a top-level path.
bool SectionReader::groupFields(VectorObject& o, int depth) {
    Part part(*this, "group");
    std::uint32_t mode, repeat, children;
    double cx, cy;
    if (!u32(mode) || !f64(o.spacing) || !u32(repeat) || !f64(o.motiveScale) || !f64(o.motiveLength) ||
        !f64(o.reservedReal) || !f64(cx) || !f64(cy))
        return false;
    const std::size_t countAt = in_.offset();
    if (!u32(children)) return false;
    o.repeatMode = std::int32_t(mode);
    o.repeatCount = std::int32_t(repeat);
    o.motiveCentre = QPointF(cx, cy);
    o.childCount = std::int32_t(children);
    // A group without children ends before the version test, so it is accepted in newer sections
    // too.
    if (children == 0) return true;
    // Children are read with the newest layout only; a newer one is unknown.
    if (v_ > 300)
        return report_.failAt(ReadFault::Unsupported, countAt,
                              "group children in section version " + std::to_string(v_) + " (newest 300)");
    // Bounds the recursion. With a limit of 2, children at depths 1 and 2 are read, and a group at
    // depth 2 that has children of its own is refused.
    if (depth + 1 > limits_.maxGroupDepth)
        return report_.failAt(
            ReadFault::TooLarge, countAt,
            "nesting " + std::to_string(depth + 1) + " exceeds the limit of " + std::to_string(limits_.maxGroupDepth));
    if (!in_.canHold(children, minChildSize())) return countBeyondData("child count", children, countAt);
    o.children.reserve(children);
    for (std::uint32_t i = 0; i < children; ++i) {
        Part child(*this, "child " + std::to_string(i));
        // A child record has no layer field, so the child takes its parent's layer; pathBody()
        // therefore sets the layer before it reads the tail.
        auto c = std::make_unique<VectorObject>(0, o.layerIndex);
        if (!childRecord(*c, depth + 1)) return false;
        o.children.push_back(std::move(c));
    }
    return true;
}

bool SectionReader::childRecord(VectorObject& o, int depth) {
    if (!head(o)) return false;
    // Children of other types consist of the head alone and are still kept in the list.
    if (o.type != 0 && o.type != 1) return true;
    bool ends;
    if (!pathFieldsHead(o, ends)) return false;
    if (ends) return true;  // not reachable: groups exist only from version 170
    std::uint8_t image;
    if (!u8(image)) return false;
    o.imageFlag = 0;
    // In a child, unlike in a top-level path, a nonzero byte is followed by a picture that must be
    // read past to reach the tail.
    if (image && !embeddedPicture()) return false;
    return pathFieldsTail(o, depth, true);
}

// An editor's picture of a motive: read past completely and dropped.
bool SectionReader::embeddedPicture() {
    Part part(*this, "embedded picture");
    if (v_ >= 130) {
        if (in_.remaining() < 8) return report_.truncated(in_.size());
        in_.skip(8);
    }
    std::uint32_t w, h;
    if (!u32(w) || !u32(h)) return false;
    if (!report_.checkPictureSize(w, h, limits_)) return false;
    // 24-bit rows are padded to whole 32-bit words: w = 5 gives (120 + 31) / 32 * 4 = 16 bytes for
    // 15 bytes of pixels.
    const std::uint64_t rowSize = (std::uint64_t(w) * 24 + 31) / 32 * 4;
    const auto size = checkedMul(rowSize, h);
    if (!size) return report_.fail(ReadFault::TooLarge, pictureSizeText(w, h) + " is too large to address");
    // Look at the block's stored length before anything is allocated: raw
    // rows must be present in full, a compressed stream must be able to expand
    // to the picture's size.
    const std::size_t at = in_.offset();
    std::uint32_t stored;
    if (!u32(stored)) return false;
    // A stored length of at least *size is taken as raw rows, a smaller one as compressed: 100
    // stored bytes can stand for at most 100 * 1032 + 64 = 103264 bytes of picture.
    const bool plausible = stored >= *size
                               ? in_.remaining() >= *size
                               : (in_.remaining() >= stored && *size <= std::uint64_t(stored) * kMaxDeflateRatio + 64);
    in_.seek(at);
    // The picture's data would end beyond the input.
    if (!plausible) return report_.truncated(in_.size());
    // A picture without pixels cannot be created as a bitmap, and a child
    // whose picture cannot be created is not read.
    if (w == 0 || h == 0)
        return report_.fail(ReadFault::Damaged, "picture size " + pictureSizeText(w, h) + " has no pixels");
    LtBitmap bitmap(defaultToolkit(), limits_);
    if (!bitmap.create(int(w), int(h), 24, nullptr, &report_)) return false;
    bitmap.readPixelBlock(in_, 2);  // its outcome does not matter: the picture is dropped
    return true;
}

// Adds up the least that character() reads, for the count check in line(). From version 300 that
// is 17 bytes of flag and size, 20 of font with an empty name, 8 of code and flags, and 57 for the
// rest, 102 in all. A field added to or dropped from character() must be changed here too, since
// too large a sum refuses good input.
std::uint64_t SectionReader::minCharacterSize() const {
    std::uint64_t n = 1 + (v_ >= 300 ? 16 : 8);
    if (v_ < 180)
        n += kStoredFontAnsiSize + 2 + 4;
    else if (v_ < 300)
        n += kStoredFontWideSize + 8;
    else
        n += (4 + 2 + 1 + 1 + 4 + 8) + 8;
    n += (v_ >= 300 ? 16 : 4) + 12 + (v_ >= 300 ? 4 : 0) + (v_ >= 150 ? 25 : 0);
    return n;
}

bool SectionReader::fontRecord(QFont& f) {
    Part part(*this, "font");
    std::uint32_t k;
    const std::size_t countAt = in_.offset();
    if (!u32(k)) return false;
    // The record holds k units and a terminator. Widening k before the addition keeps k =
    // 0xFFFFFFFF from wrapping to 0.
    if (!in_.canHold(std::uint64_t(k) + 1, 2)) return countBeyondData("name length", k, countAt);
    QString family;
    family.reserve(int(std::min<std::uint32_t>(k, 256)));
    bool ended = false;
    for (std::uint64_t i = 0; i <= k; ++i) {
        std::uint16_t u;
        if (!in_.u16(u)) return false;
        // The name ends at the first zero, but all k + 1 units are read so that the next field
        // starts in the right place.
        if (u == 0) ended = true;
        if (!ended) family.append(QChar(u));
    }
    std::uint8_t bold, italic;
    std::int32_t weight;
    double size;
    if (!u8(bold) || !u8(italic) || !i32(weight) || !f64(size)) return false;
    f.setFamily(family);
    f.setWeight(bold ? 75 : 50);
    f.setItalic(italic != 0);
    // The stored weight has the last word over the one derived from `bold` and is held to Qt's 0
    // to 99 scale.
    f.setWeight(std::clamp(weight, 0, 99));
    setPointSizeSafely(f, size);
    return true;
}

QFont fontFromStored(const StoredFontHead& h, const QString& face) {
    QFont f;
    f.setFamily(face);
    f.setWeight(h.weight == 700 ? 75 : 50);
    // The sign is dropped and the height scaled by 5/6 in whole numbers: -16 gives 80 / 6 = 13.
    // The 64-bit type keeps the smallest 32-bit height from overflowing when its sign is removed.
    // Heights 0 and 1 give 0, which setPointSizeSafely() raises to 1.
    const std::int64_t points = std::llabs(std::int64_t(h.height)) * 5 / 6;
    setPointSizeSafely(f, double(points));
    f.setItalic(h.italic != 0);
    // Maps the stored weights to Qt's scale. A weight not listed, such as 500, keeps the 50 set
    // above.
    switch (h.weight) {
    case 300: f.setWeight(25); break;
    case 400: f.setWeight(50); break;
    case 600: f.setWeight(63); break;
    case 700: f.setWeight(75); break;
    case 900: f.setWeight(87); break;
    default: break;
    }
    f.setUnderline(h.underline != 0);
    f.setOverline(false);
    f.setStrikeOut(h.strikeOut != 0);
    return f;
}

bool SectionReader::character(TextChar& c) {
    if (!u8(c.editorByte)) return false;
    QPointF size;
    if (!point(size, v_ >= 300)) return false;
    c.width = size.x();
    c.height = size.y();
    if (v_ < 180) {
        const std::uint8_t* font = in_.take(kStoredFontAnsiSize);
        if (!font) return false;
        const StoredFontAnsi lf = decodeStoredFontAnsi(font);
        std::uint8_t text[2];
        std::uint32_t ignored;
        if (!in_.read(text, 2) || !u32(ignored)) return false;
        const char* face = reinterpret_cast<const char*>(lf.faceName.data());
        c.font = fontFromStored(lf.head, decodeAnsi(face, int(strnlen(face, lf.faceName.size()))));
        c.escapement = lf.head.escapement;
        // ASCII as it stands; other bytes through the Western code page. A
        // double-byte character keeps only its lead byte's mapping.
        const char first = char(text[0]);
        const QString s = decodeAnsi(&first, 1);
        c.character = {char16_t(s.isEmpty() ? text[0] : s.at(0).unicode()), 0};
        c.flagWord = 1;
    } else {
        if (v_ < 300) {
            const std::uint8_t* font = in_.take(kStoredFontWideSize);
            if (!font) return false;
            const StoredFontWide lf = decodeStoredFontWide(font);
            int len = 0;
            while (len < int(lf.faceName.size()) && lf.faceName[std::size_t(len)] != 0) ++len;
            c.font =
                fontFromStored(lf.head, QString::fromUtf16(reinterpret_cast<const char16_t*>(lf.faceName.data()), len));
            c.escapement = lf.head.escapement;
        } else if (!fontRecord(c.font)) {
            return false;
        }
        std::uint32_t code;
        if (!u32(code) || !u32(c.flagWord)) return false;
        c.character = {char16_t(code & 0xFFFF), 0};
    }
    if (!colour(c.colour)) return false;
    if (!i32(c.advance) || !f32(c.lineSpacing) || !f32(c.charSpacing)) return false;
    if (v_ >= 300 && !i32(c.escapement)) return false;
    if (v_ >= 150) {
        if (!u8(c.editorFlag)) return false;
        if (!in_.take(24)) return false;
    }
    // Measured sizes replace the stored ones for older sections. Without a GUI application the
    // stored sizes stay.
    if (v_ < 300 && haveGui()) {
        const QFontMetrics fm(c.font, &const_cast<QImage&>(measuringDevice()));
        const QRect r = fm.boundingRect(QString(QChar(c.character[0])));
        c.width = r.width();
        c.height = r.height();
    }
    return true;
}

bool SectionReader::line(TextLine& l) {
    std::uint32_t n;
    const std::size_t countAt = in_.offset();
    if (!u32(n)) return false;
    if (!in_.canHold(n, minCharacterSize())) return countBeyondData("character count", n, countAt);
    l.characters.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        Part part(*this, "character " + std::to_string(i));
        auto c = std::make_unique<TextChar>();
        if (!character(*c)) return false;
        l.characters.push_back(std::move(c));
    }
    std::uint32_t h;
    if (!u32(h)) return false;
    l.height = std::int32_t(h);
    // The stored height had to be read to move the cursor on, but before version 300 the tallest
    // font in the line replaces it. The result is 0 for an empty line or without a GUI
    // application.
    if (v_ < 300) {
        int tallest = 0;
        if (haveGui())
            for (const auto& c : l.characters)
                tallest = std::max(tallest, QFontMetrics(c->font, &const_cast<QImage&>(measuringDevice())).height());
        l.height = tallest;
    }
    return true;
}

// `followed` reports the carrying path to run(), which makes the back-reference once it knows that
// the text is kept.
bool SectionReader::textBody(VectorObject& o, VectorObject*& followed) {
    std::uint32_t a, b;
    if (!u32(a) || !u32(b) || !f64(o.angle)) return false;
    o.textSettingA = std::int32_t(a);
    o.textSettingB = std::int32_t(b);
    if (!point(o.origin, v_ >= 300) || !point(o.rotationCentre, v_ >= 300)) return false;
    o.textBody = std::make_unique<TextBody>();
    if (v_ >= 150) {
        std::int32_t p;
        if (!i32(p)) return false;
        // Only a path can carry a text; an index naming anything else (or
        // nothing) leaves the text on its own.
        if (p >= 0 && base_ + std::size_t(p) < set_.objects.size()) {
            // With base_ = 3, index 1 means objects[4]. A path can be found here once it is in the
            // set, so it has to come before its text.
            VectorObject* target = set_.objects[base_ + std::size_t(p)].get();
            if (target->type == kPathType) followed = target;
        }
    }
    // A plain pointer is enough: the set holds its objects through unique_ptr, so the path keeps
    // its address as the set grows.
    o.textBody->followedPath = followed;
    std::uint32_t lines;
    const std::size_t countAt = in_.offset();
    if (!u32(lines)) return false;
    if (!in_.canHold(lines, 8)) return countBeyondData("line count", lines, countAt);
    o.textBody->lines.reserve(lines);
    for (std::uint32_t i = 0; i < lines; ++i) {
        Part part(*this, "line " + std::to_string(i));
        auto l = std::make_unique<TextLine>();
        if (!line(*l)) return false;
        o.textBody->lines.push_back(std::move(l));
    }
    o.points.assign(5, QPointF());
    o.pointSelection.assign(1, 0);
    for (QPointF& p : o.points)
        if (!point(p, true)) return false;
    std::uint32_t n, layer;
    if (!u32(n) || !u32(layer)) return false;
    o.count = std::int32_t(n);
    o.layerIndex = std::int32_t(layer);
    // Needs the frame, angle, characters and followed path in place, so it comes last. A text
    // without a path has its stored outline replaced here by one computed from the frame.
    layoutText(o);
    return true;
}

bool SectionReader::pathBody(VectorObject& o) {
    bool ends;
    if (!pathFieldsHead(o, ends)) return false;
    if (ends) return true;
    std::uint8_t image;
    if (!u8(image)) return false;
    o.imageFlag = 0;
    std::uint32_t layer, cutCount;
    if (!u32(layer)) return false;
    o.layerIndex = std::int32_t(layer);
    for (auto& k : o.cutLayers)
        if (!i32(k)) return false;
    if (!u32(cutCount)) return false;
    o.cutLayerCount = std::int32_t(cutCount);
    // Records of versions 110 to 149 end here; dashes, line ends, gradient and group keep their
    // defaults.
    if (v_ < 150) return true;
    return pathFieldsTail(o, 0, false);
}

bool SectionReader::run() {
    std::int32_t count;
    {
        Part part(*this, "vector section header");
        if (!u32(v_) || !i32(count)) return false;
    }
    if (count < 1) return true;
    base_ = set_.objects.size();
    for (std::int32_t i = 0; i < count; ++i) {
        Part part(*this, "vector object " + std::to_string(i));
        auto o = std::make_unique<VectorObject>(0, 0);
        VectorObject* followed = nullptr;
        if (!head(*o)) return false;
        if (o->type == kPathType) {
            if (!pathBody(*o)) return false;
        } else if (o->type == kTextType) {
            if (!textBody(*o, followed)) return false;
        }
        if (v_ >= 130) {
            std::uint32_t opacity;
            if (!u32(opacity)) return false;
            o->opacity = std::int32_t(opacity);
        }
        const bool keep = (o->type == kPathType || o->type == kTextType) && o->count != 0;
        if (!keep) continue;
        const std::uint64_t work = drawingWork(*o);
        work_ = work > limits_.maxVectorDrawingWork - std::min(work_, limits_.maxVectorDrawingWork)
                    ? limits_.maxVectorDrawingWork + 1
                    : work_ + work;
        if (work_ > limits_.maxVectorDrawingWork)
            return report_.fail(ReadFault::TooLarge, "is too complex to draw: about " + std::to_string(work) +
                                                         " path segments after flattening, and a section may take " +
                                                         std::to_string(limits_.maxVectorDrawingWork) + " in all");
        // The back-reference is made only for a text that stays, so a dropped
        // text never leaves its path pointing at freed memory.
        if (followed) followed->attachedText = o.get();
        set_.objects.push_back(std::move(o));
    }
    return true;
}

}  // namespace

bool readVectorSection(ByteCursor& in, VectorObjectSet& set, const Limits& limits, ReadReport& report) {
    try {
        SectionReader reader(in, set, limits, report);
        return reader.run();
    } catch (const std::bad_alloc&) {
        // The parts opened inside the reader are gone after unwinding, so a fresh scope names the
        // place.
        ReadScope scope(report, "vector section");
        return report.outOfMemory();
    }
}

}  // namespace loom
