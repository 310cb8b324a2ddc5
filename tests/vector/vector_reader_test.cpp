#include "core/byte_cursor.h"
#include "support/raw_bytes.h"
#include "tools/dzt/writer.h"
#include "vector/vector_draw.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"
#include "vector/vector_records.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace loom;
using dzt::CharSpec;
using dzt::LineSpec;
using dzt::VectorObjectSpec;
using test::firstDifference;
using test::putWord;
using test::wordAt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A section as the template writer stores it; `count` replaces the stored
// object count.
Bytes section(std::uint32_t version, std::vector<VectorObjectSpec> objects, std::optional<std::int32_t> count = {}) {
    dzt::VectorSectionSpec s;
    s.version = version;
    s.objects = std::move(objects);
    s.objectCount = count;
    return test::toBytes(dzt::writeVectorSection(s));
}

// The report is dropped here, since these tests look at the result and the objects. On false the
// set still holds what was read before the failure.
bool read(const Bytes& b, VectorObjectSet& set, const Limits& lim = Limits{}) {
    ByteCursor in(b.data(), b.size());
    ReadReport report;
    return readVectorSection(in, set, lim, report);
}

// Control points at thirds make the position linear in t, so distances along the path equal x -
// x0. No frame is given, which is why a probe for the segment count sets segmentCount and leaves
// the points alone.
VectorObjectSpec straightPath(double x0, double x1) {
    VectorObjectSpec p;
    p.points = {{x0, 0}, {x0 + (x1 - x0) / 3, 0}, {x0 + 2 * (x1 - x0) / 3, 0}, {x1, 0}};
    return p;
}

// Wraps the children in a path of its own with fixed repeat settings. Two groups made here differ
// in nothing but their children, which lets fieldOffset find fields inside them.
VectorObjectSpec group(std::vector<VectorObjectSpec> children) {
    VectorObjectSpec p = straightPath(0, 100);
    p.groupOn = true;
    p.repeatMode = 1;
    p.repeatCount = 1;
    p.children = std::move(children);
    return p;
}

CharSpec ch(char16_t code) {
    CharSpec c;
    c.code = code;
    c.width = 10;
    c.height = 12;
    c.advance = 10;
    c.pointSize = 12;
    return c;
}

LineSpec line(std::vector<CharSpec> chars, std::int32_t height = 20) {
    LineSpec l;
    l.chars = std::move(chars);
    l.height = height;
    return l;
}

// The frame is fixed, so texts with different lines have the same bytes up to the line count.
VectorObjectSpec text(std::vector<LineSpec> lines) {
    VectorObjectSpec t;
    t.type = 5;
    t.frame = std::array<double, 4>{0, 0, 100, 20};
    t.origin = {0, 20};
    t.rotationCentre = {50, 10};
    t.lines = std::move(lines);
    return t;
}

// Where a field of `object` lies in its version-300 section: the first byte
// that changes when `probe` changes only that field.
std::size_t fieldOffset(const VectorObjectSpec& object, const VectorObjectSpec& probe) {
    // Gives the start of the field just when its lowest byte changes, as numbers are stored low
    // byte first: 1 to 2 works, 1 to 257 would point one byte too far. Callers check the word
    // found there before patching it.
    return firstDifference(section(300, {object}), section(300, {probe}));
}

}  // namespace

TEST(VectorReader, CountBelowOneReadsNothingAndSucceeds) {
    // The last value is the smallest 32-bit integer. It is written as a subtraction because
    // 2147483648 itself does not fit an int.
    for (std::int32_t count : {0, -1, -2147483647 - 1}) {
        Bytes b = section(300, {straightPath(0, 10)}, count);  // the path must not be read
        VectorObjectSet set;
        ByteCursor in(b.data(), b.size());
        ReadReport report;
        EXPECT_TRUE(readVectorSection(in, set, Limits{}, report)) << count;
        EXPECT_TRUE(set.objects.empty());
        // Version and count take eight bytes, and nothing behind them may be consumed.
        EXPECT_EQ(in.offset(), 8u);
    }
}

TEST(VectorReader, ZeroSegmentPathIsReadAndDiscarded) {
    VectorObjectSpec empty;
    // Zero segments still leave one point, 3 * 0 + 1. The object must be read to its end before it
    // is dropped, or the path behind it would start at the wrong byte and its fields below would
    // not match.
    empty.segmentCount = 0;
    empty.points = {{5, 5}};
    VectorObjectSpec p = straightPath(0, 90);
    p.penWidth = 3;
    p.layerIndex = 2;
    p.cutLayerCount = 1;
    p.cutLayers[0] = 4;
    p.opacity = 40;
    VectorObjectSet set;
    ASSERT_TRUE(read(section(300, {empty, p}), set));
    ASSERT_EQ(set.objects.size(), 1u);
    const VectorObject& o = *set.objects[0];
    EXPECT_EQ(o.count, 1);
    ASSERT_EQ(o.points.size(), 4u);
    EXPECT_EQ(o.points[3], QPointF(90, 0));
    EXPECT_EQ(o.penWidth, 3);
    EXPECT_EQ(o.layerIndex, 2);
    EXPECT_EQ(o.cutLayers[0], 4);
    EXPECT_EQ(o.cutLayerCount, 1);
    EXPECT_EQ(o.opacity, 40);
}

TEST(VectorReader, OldPathFormsKeepTheirCountButNoPoints) {
    // Version 100 ends the body after the colours; 110 has the rest but no points.
    for (std::uint32_t v : {100u, 110u}) {
        VectorObjectSpec p = straightPath(0, 10);
        p.segmentCount = 3;
        p.lineColour = QColor(10, 20, 30);
        VectorObjectSet set;
        ASSERT_TRUE(read(section(v, {p, p}), set)) << v;
        ASSERT_EQ(set.objects.size(), 2u) << v;
        // The second object is the one to check: it comes out right just when the first one's body
        // ended at the right byte. The count of 3 stands without points, so code using it has to
        // ask hasPathPoints first.
        EXPECT_EQ(set.objects[1]->count, 3);
        EXPECT_TRUE(set.objects[1]->points.empty());
        EXPECT_FALSE(set.objects[1]->hasPathPoints());
        EXPECT_EQ(set.objects[1]->penColour, QColor(10, 20, 30));
        EXPECT_EQ(set.objects[1]->opacity, 100);
    }
}

TEST(VectorReader, PackedStyleCodeBelow160) {
    // The low ten bits are the code, and the lowest bit set from 10 up selects the family: bit n
    // adds (n - 9) * 10000. Bit 20 gives 110007; bits 10 and 11 together give 10005, as 10 is the
    // lower. With no such bit the code stays as it is, 0x3FF.
    EXPECT_EQ(convertPackedStyleCode(7u | 1u << 20), 7 + (20 - 9) * 10000);
    EXPECT_EQ(convertPackedStyleCode(0x5u | 1u << 10), 5 + 10000);
    EXPECT_EQ(convertPackedStyleCode(0x5u | 1u << 10 | 1u << 11), 5 + 10000);
    EXPECT_EQ(convertPackedStyleCode(0x3FF), 0x3FF);

    // The writer packs the code into one family bit; a second, higher bit
    // (which it never sets) is ignored.
    VectorObjectSpec p = straightPath(0, 10);
    p.styleCode = 110007;
    VectorObjectSpec probe = p;
    probe.styleCode = 0;
    Bytes b = section(159, {p});
    const std::size_t at = firstDifference(b, section(159, {probe}));
    ASSERT_EQ(wordAt(b, at), 7u | 1u << 20);
    // Bit 25 would select another family if the highest bit won. The result must stay 110007.
    putWord(b, at, 7u | 1u << 20 | 1u << 25);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    EXPECT_EQ(set.objects[0]->styleCode, 110007);
    // From version 160 the code is stored as it stands.
    p.styleCode = 7u | 1u << 20 | 1u << 25;
    VectorObjectSet set2;
    ASSERT_TRUE(read(section(160, {p}), set2));
    EXPECT_EQ(set2.objects[0]->styleCode, std::int32_t(p.styleCode));
}

TEST(VectorReader, LineEndFieldsByVersion) {
    struct Case {
        std::uint32_t version, a, b;
        std::int32_t mode, mode2;
        bool style;
    } cases[] = {
        {170, 2, 0, 0, 0, false},  // 2 is not applied before 181
        {170, 1, 3, 1, 0, true},   // 3 is not applied either
        {181, 2, 5, 2, 5, false},  // applied as read; mode 2 has no style
        {300, 1, 1, 1, 1, true},
    };
    // The two fields are judged separately: at version 170 the 1 in the first is applied while the
    // 3 in the second leaves 0. A style appears just where the first mode ends up as 1.
    for (const Case& c : cases) {
        VectorObjectSpec p = straightPath(0, 10);
        p.lineEndMode = c.a;
        p.lineEndMode2 = c.b;
        VectorObjectSet set;
        ASSERT_TRUE(read(section(c.version, {p}), set));
        const VectorObject& o = *set.objects[0];
        EXPECT_EQ(o.lineEndMode, c.mode) << c.version << " " << c.a;
        EXPECT_EQ(o.lineEndMode2, c.mode2) << c.version << " " << c.b;
        EXPECT_EQ(bool(o.lineEnds), c.style);
        if (o.lineEnds) {
            EXPECT_EQ(o.lineEnds->kind, 1);
            EXPECT_EQ(o.lineEnds->size, 2.0);
        }
    }
}

TEST(VectorReader, GradientColoursByVersion) {
    for (std::uint32_t v : {160u, 300u}) {
        VectorObjectSpec p = straightPath(0, 10);
        p.closed = true;
        p.gradientOn = true;
        p.gradientKind = 3;
        p.gradientDirection = 1;
        p.gradientColours = {0x40FF0000u, 0x000000FFu};
        Bytes b = section(v, {p});
        if (v < 300) {
            // Older sections store blue, green, red; a high byte there (the
            // writer leaves it 0) is no alpha.
            VectorObjectSpec probe = p;
            // Flipping the lowest bit changes the first byte of the colour word, so the difference
            // found is the start of the word and not a byte within it.
            probe.gradientColours[0] ^= 1;
            const std::size_t at = firstDifference(b, section(v, {probe}));
            ASSERT_EQ(wordAt(b, at), 0x00FF0000u);
            // The 40 in the top byte would come out as alpha if it were used. Below version 300
            // the result must be 0xFFFF0000 all the same, while version 300 keeps the stored 0x40.
            putWord(b, at, 0x40FF0000u);
        }
        VectorObjectSet set;
        ASSERT_TRUE(read(b, set));
        const VectorObject& o = *set.objects[0];
        EXPECT_TRUE(o.gradientOn);
        EXPECT_EQ(o.gradientKind, 3);
        EXPECT_EQ(o.gradientDirection, 1);
        ASSERT_EQ(o.gradientColours.size(), 2u);
        // Older sections store opaque blue-green-red.
        EXPECT_EQ(o.gradientColours[0], v >= 300 ? 0x40FF0000u : 0xFFFF0000u);
        EXPECT_EQ(o.gradientColours[1], v >= 300 ? 0x000000FFu : 0xFF0000FFu);
    }
}

TEST(VectorReader, GroupWithChildrenAndEmbeddedPicture) {
    VectorObjectSpec c1 = straightPath(0, 10);
    c1.type = 0;
    c1.childPicture = QImage(3, 2, QImage::Format_RGB32);
    c1.childPicture.fill(Qt::black);
    // 1 and 0 are the reverse of what a child is forced to, so values taken from the stream could
    // not pass for the forced ones.
    c1.lineEndMode = 1;
    c1.lineEndMode2 = 0;
    VectorObjectSpec c2 = straightPath(0, 10);
    c2.type = 7;  // a child of another type ends after its head
    // The picture makes the first child's record variable in length and the second child stops
    // early. The plain path written after the group shows whether both were left at the right
    // byte.
    VectorObjectSpec p = group({c1, c2});
    p.repeatMode = 1;
    p.repeatCount = 4;
    p.motiveScale = 2;
    p.motiveCentreX = 5;
    p.motiveCentreY = 5;
    VectorObjectSet set;
    ASSERT_TRUE(read(section(300, {p, straightPath(0, 1)}), set));
    ASSERT_EQ(set.objects.size(), 2u);  // the stream stayed in step past the picture
    const VectorObject& o = *set.objects[0];
    EXPECT_TRUE(o.groupOn);
    EXPECT_EQ(o.repeatMode, 1);
    EXPECT_EQ(o.repeatCount, 4);
    EXPECT_EQ(o.motiveScale, 2);
    EXPECT_EQ(o.motiveCentre, QPointF(5, 5));
    ASSERT_EQ(o.children.size(), 2u);
    EXPECT_EQ(o.children[0]->type, 0);
    EXPECT_EQ(o.children[0]->points.size(), 4u);
    // From 181 a child's line ends are forced to 0 and 1.
    EXPECT_EQ(o.children[0]->lineEndMode, 0);
    EXPECT_EQ(o.children[0]->lineEndMode2, 1);
    // No style, although the second mode is 1.
    EXPECT_FALSE(o.children[0]->lineEnds);
    EXPECT_EQ(o.children[1]->type, 7);
}

// A picture without pixels cannot be made into a bitmap, so the child (and
// with it the section) is not read any further; earlier objects stay.
TEST(VectorReader, EmptyEmbeddedPictureFailsTheChild) {
    VectorObjectSpec c = straightPath(0, 10);
    c.type = 0;
    c.childPicture = QImage(3, 2, QImage::Format_RGB32);
    c.childPicture.fill(Qt::black);
    VectorObjectSpec wider = c;
    wider.childPicture = QImage(5, 2, QImage::Format_RGB32);
    wider.childPicture.fill(Qt::black);
    // An object on either side of the group: the one before must survive the failure, and the one
    // behind must not be reached.
    const std::vector<VectorObjectSpec> objects = {straightPath(0, 5), group({c}), straightPath(0, 1)};
    const Bytes good = section(300, objects);
    // The picture's width is the first field the wider picture changes;
    // its height follows.
    const std::size_t at =
        firstDifference(good, section(300, {straightPath(0, 5), group({wider}), straightPath(0, 1)}));
    ASSERT_EQ(wordAt(good, at), 3u);
    ASSERT_EQ(wordAt(good, at + 4), 2u);
    // The unpatched section has to give three objects, so the failures below come from the zero
    // size alone.
    VectorObjectSet whole;
    ASSERT_TRUE(read(good, whole));
    ASSERT_EQ(whole.objects.size(), 3u);
    // One side is zero at a time, which shows that each is checked and not just the two together.
    for (auto [w, h] : {std::pair{0u, 2u}, std::pair{3u, 0u}}) {
        Bytes b = good;
        putWord(b, at, w);
        putWord(b, at + 4, h);
        VectorObjectSet set;
        EXPECT_FALSE(read(b, set)) << w << "x" << h;
        ASSERT_EQ(set.objects.size(), 1u) << w << "x" << h;
        EXPECT_EQ(set.objects[0]->points.back(), QPointF(5, 0));
    }
}

TEST(VectorReader, ChildrenOfNewerVersionsAreNotRead) {
    // A version-300 section labelled 301.
    Bytes b = section(300, {straightPath(0, 5), group({straightPath(0, 10)})});
    ASSERT_EQ(wordAt(b, 0), 300u);
    putWord(b, 0, 301);
    VectorObjectSet set;
    // The path ahead of the group is read even under the label 301; it is the child list that
    // makes the read fail.
    EXPECT_FALSE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);  // the first object stays, the group is dropped
}

TEST(VectorReader, Version200CharacterUsesWideFontDescription) {
    CharSpec c = ch('W');
    c.family = QStringLiteral("Liberation Sans");
    c.pointSize = 20;  // stored as a height of -24; 24 * 5 / 6 = 20 points
    c.weight = 75;     // stored as 700
    c.escapement = 900;
    c.italic = true;
    c.colour = QColor(1, 2, 3);
    c.width = 999;  // replaced by the font's measure
    c.advance = 17;
    c.lineSpacing = 1.5f;
    c.charSpacing = 0.5f;
    VectorObjectSet set;
    // The line height of 999 is a decoy like the character width. Both are replaced by measured
    // values in this version, and the ranges at the end of the test would catch either one coming
    // through.
    ASSERT_TRUE(read(section(200, {text({line({c, ch('i')}, 999)})}), set));
    ASSERT_EQ(set.objects.size(), 1u);
    const VectorObject& o = *set.objects[0];
    // For a text, count is the number of characters, 2 here, whereas for a path it is the number
    // of segments.
    EXPECT_EQ(o.count, 2);
    ASSERT_EQ(o.textBody->lines.size(), 1u);
    const TextLine& line = *o.textBody->lines[0];
    const TextChar& w = *line.characters[0];
    EXPECT_EQ(w.code(), u'W');
    EXPECT_EQ(w.font.family(), QStringLiteral("Liberation Sans"));
    EXPECT_EQ(w.font.pointSize(), 20);
    EXPECT_EQ(w.font.weight(), 75);
    EXPECT_TRUE(w.font.italic());
    EXPECT_EQ(w.escapement, 900);
    EXPECT_EQ(w.colour, QColor(1, 2, 3));
    EXPECT_EQ(w.advance, 17);
    EXPECT_FLOAT_EQ(w.lineSpacing, 1.5f);
    EXPECT_FLOAT_EQ(w.charSpacing, 0.5f);
    // The measure depends on the fonts installed on the machine, so wide ranges and a comparison
    // of W with i take the place of exact widths.
    EXPECT_GT(w.width, 5);
    EXPECT_LT(w.width, 100);
    EXPECT_GT(w.width, line.characters[1]->width);  // W is wider than i
    EXPECT_GT(line.height, 10);
    EXPECT_LT(line.height, 100);
}

TEST(VectorReader, OldAnsiCharactersAndFontRecord) {
    CharSpec e = ch(0xE9);  // e acute in the Western code page
    e.weight = 25;          // stored as 300
    VectorObjectSet set;
    // In version 170 a character is one byte of a code page. 'A' is the same in ASCII, so it is
    // the 0xE9 that shows whether the conversion to UTF-16 took place.
    ASSERT_TRUE(read(section(170, {text({line({ch('A'), e})})}), set));
    const TextLine& line0 = *set.objects[0]->textBody->lines[0];
    EXPECT_EQ(line0.characters[0]->code(), u'A');
    EXPECT_EQ(line0.characters[0]->flagWord, 1u);
    EXPECT_EQ(line0.characters[1]->code(), u'\u00e9');
    EXPECT_EQ(line0.characters[1]->font.weight(), 25);

    CharSpec c = ch(u'\u20ac');
    c.family = QStringLiteral("Liberation Serif");
    c.bold = true;
    c.weight = 63;  // the stored weight decides over the bold flag
    // QFont does not accept a size of 0, so the reader has to supply a usable one, which is
    // checked below as 1.0.
    c.pointSize = 0;
    c.escapement = 1;
    VectorObjectSet set2;
    ASSERT_TRUE(read(section(300, {text({line({c})})}), set2));
    const TextChar& r = *set2.objects[0]->textBody->lines[0]->characters[0];
    EXPECT_EQ(r.code(), u'\u20ac');
    EXPECT_EQ(r.font.family(), QStringLiteral("Liberation Serif"));
    EXPECT_EQ(r.font.weight(), 63);
    EXPECT_EQ(r.font.pointSizeF(), 1.0);  // a size of 0 is drawn at 1
    EXPECT_EQ(r.escapement, 1);
    EXPECT_EQ(r.width, 10);  // the newest form keeps its stored size
}

TEST(VectorReader, TextsFollowingAPath) {
    // Path first, then two texts naming it: both follow, the path refers to the last.
    VectorObjectSpec t = text({line({ch('a'), ch('a'), ch('a')})});
    // pathIndex is the position of the path among the section's objects, here the first.
    t.pathIndex = 0;
    VectorObjectSpec lone = t;
    lone.pathIndex = 7;  // names nothing
    VectorObjectSet set;
    ASSERT_TRUE(read(section(300, {straightPath(0, 90), t, t, lone}), set));
    ASSERT_EQ(set.objects.size(), 4u);
    // The pointers are compared with the object held by the set: a followed path is shared with
    // the set and is no copy, so two texts can follow the same one.
    VectorObject* p = set.objects[0].get();
    EXPECT_EQ(set.objects[1]->textBody->followedPath, p);
    EXPECT_EQ(set.objects[2]->textBody->followedPath, p);
    EXPECT_EQ(p->attachedText, set.objects[2].get());
    EXPECT_EQ(set.objects[3]->textBody->followedPath, nullptr);
    const auto& chars = set.objects[1]->textBody->lines[0]->characters;
    // Advances of 10 put the centres at 5, 15 and 25. Nothing in this test calls the layout, so
    // these values show that reading a section also places its text.
    const double expected[3] = {5, 15, 25};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(chars[std::size_t(i)]->placed);
        EXPECT_NEAR(chars[std::size_t(i)]->placement[0], expected[i], 1e-9);
        EXPECT_NEAR(chars[std::size_t(i)]->placement[1], 0, 1e-9);
    }
}

TEST(VectorReader, DiscardedTextLeavesItsPathUnattached) {
    VectorObjectSpec t = text({line({ch('a')})});
    t.pathIndex = 0;
    Bytes b = section(300, {straightPath(0, 90), t});
    // The section ends with the text's character count, layer and opacity;
    // a count of 0 (the writer stores the true one) drops it after reading.
    const std::size_t countAt = b.size() - 12;
    ASSERT_EQ(wordAt(b, countAt), 1u);
    ASSERT_EQ(wordAt(b, countAt + 4), t.layerIndex);
    ASSERT_EQ(wordAt(b, countAt + 8), t.opacity);
    // With the true count the path does refer to the text, so the missing link further down is due
    // to the dropped text.
    VectorObjectSet kept;
    ASSERT_TRUE(read(b, kept));
    ASSERT_EQ(kept.objects.size(), 2u);
    ASSERT_EQ(kept.objects[0]->attachedText, kept.objects[1].get());
    putWord(b, countAt, 0);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);
    // The dropped text no longer exists, and a pointer kept here would dangle.
    EXPECT_EQ(set.objects[0]->attachedText, nullptr);
}

TEST(VectorReader, OtherTopLevelTypesAreSkipped) {
    // Type 3 is neither path nor text. The read must still succeed and stay in step, and the
    // skipped object leaves no gap: the path behind it becomes object 0.
    VectorObjectSpec other;
    other.type = 3;
    VectorObjectSet set;
    ASSERT_TRUE(read(section(300, {other, straightPath(0, 4)}), set));
    ASSERT_EQ(set.objects.size(), 1u);
    EXPECT_EQ(set.objects[0]->type, 1);
}

TEST(VectorReader, TruncationKeepsEarlierObjects) {
    // Announces two objects but holds one, so its bytes are exactly the beginning of the full
    // section and its size is the offset where the second object starts.
    const Bytes first = section(300, {straightPath(0, 4)}, 2);
    const Bytes b = section(300, {straightPath(0, 4), straightPath(0, 8)});
    ASSERT_TRUE(std::equal(first.begin(), first.end(), b.begin()));
    // The first cut removes the second object entirely and later ones leave seven bytes more of it
    // each time. The count in the header still says 2, so each of these must fail and keep the
    // first object.
    for (std::size_t cut = first.size(); cut < b.size(); cut += 7) {
        Bytes t(b.begin(), b.begin() + std::ptrdiff_t(cut));
        VectorObjectSet set;
        EXPECT_FALSE(read(t, set)) << cut;
        EXPECT_EQ(set.objects.size(), 1u);
    }
    // A missing section fails at once.
    VectorObjectSet set;
    EXPECT_FALSE(read(Bytes{}, set));
}

TEST(VectorReader, HostileCountsAreRejectedBeforeAllocating) {
    // Each count is patched into a whole record at the place the writer
    // stores it, to far more than the data holds.
    auto expectRejected = [](const VectorObjectSpec& object, const VectorObjectSpec& probe, std::uint32_t stored,
                             std::uint32_t hostile, const char* what) {
        Bytes b = section(300, {object});
        // Spare bytes behind the section must not disturb it, which the read of the unpatched
        // bytes confirms before a count is changed. They come last, so offsets found in the
        // unpadded section still hold.
        b.insert(b.end(), 64, 0);
        VectorObjectSet asWritten;
        ASSERT_TRUE(read(b, asWritten)) << what;
        const std::size_t at = fieldOffset(object, probe);
        ASSERT_EQ(wordAt(b, at), stored) << what;
        putWord(b, at, hostile);
        VectorObjectSet set;
        EXPECT_FALSE(read(b, set)) << what;
        EXPECT_TRUE(set.objects.empty()) << what;
    };
    {
        VectorObjectSpec p = straightPath(0, 1);
        VectorObjectSpec probe = p;
        // Sets the stored count alone. A second segment given as points would also change the
        // frame, which follows from them, and move the first difference.
        probe.segmentCount = 2;
        expectRejected(p, probe, 1, 0x7FFFFFFF, "segments");  // points far beyond the data
    }
    {
        // A gradient announcing far more colours than the data holds.
        VectorObjectSpec p = straightPath(0, 1);
        p.gradientOn = true;
        p.gradientColours = {0};
        VectorObjectSpec probe = p;
        probe.gradientColours = {0, 0};
        expectRejected(p, probe, 1, 0xFFFFFFF0u, "gradient colours");
    }
    {
        const VectorObjectSpec t = text({line({ch('a')})});
        // The added line changes the line count, which is stored ahead of the characters. The
        // probe below keeps one line and gives it two characters, so there the first difference is
        // the count inside the line.
        VectorObjectSpec twoLines = t;
        twoLines.lines.push_back(line({ch('b')}));
        expectRejected(t, twoLines, 1, 0xFFFFFFFFu, "lines");
        VectorObjectSpec twoChars = text({line({ch('a'), ch('b')})});
        expectRejected(t, twoChars, 1, 0x10000000u, "characters");
        CharSpec named = ch('a');
        // One letter gives a stored length of 1, the value expectRejected looks for before it
        // patches.
        named.family = QStringLiteral("A");
        CharSpec longer = named;
        longer.family = QStringLiteral("AB");
        expectRejected(text({line({named})}), text({line({longer})}), 1, 0xFFFFFFFFu, "font name");
    }
    {
        const VectorObjectSpec g = group({straightPath(0, 1)});
        expectRejected(g, group({straightPath(0, 1), straightPath(0, 1)}), 1, 0x7FFFFFFF, "children");
    }
    {
        // A child picture over the picture limit whose pixels are absent: a
        // 1000-byte stream cannot expand to 48 MB.
        VectorObjectSpec c = straightPath(0, 1);
        c.type = 0;
        c.childPicture = QImage(3, 2, QImage::Format_RGB32);
        c.childPicture.fill(Qt::black);
        VectorObjectSpec wider = c;
        wider.childPicture = QImage(5, 2, QImage::Format_RGB32);
        wider.childPicture.fill(Qt::black);
        const VectorObjectSpec g = group({c});
        Bytes b = section(300, {g});
        const std::size_t at = fieldOffset(g, group({wider}));
        ASSERT_EQ(wordAt(b, at), 3u);
        ASSERT_EQ(wordAt(b, at + 4), 2u);
        // The picture is written on its own to learn the length word its pixel block starts with.
        // Finding the same word eight bytes after the width confirms the order patched below:
        // width, height, length.
        const Bytes block = test::toBytes(dzt::writePixelBlockBytes(c.childPicture, 24, 2));
        ASSERT_EQ(wordAt(b, at + 8), wordAt(block, 0)) << "the pixel block's stored length";
        putWord(b, at, 4000);
        putWord(b, at + 4, 4000);
        putWord(b, at + 8, 1000);
        // Everything behind the length word is replaced by 64 zero bytes, far fewer than the 1000
        // announced. The 48 MB are 4000 * 4000 pixels of three bytes.
        b.resize(at + 12);
        b.insert(b.end(), 64, 0);
        VectorObjectSet set;
        EXPECT_FALSE(read(b, set)) << "picture";
        EXPECT_TRUE(set.objects.empty()) << "picture";
    }
}

TEST(VectorReader, GroupNestingIsLimited) {
    // Each level holds one child group; the reader refuses past the depth limit.
    auto nested = [](int depth) {
        // Depth 0 is a plain path, and each turn of the loop puts one more group around it.
        VectorObjectSpec node = straightPath(0, 3);
        for (int i = 0; i < depth; ++i) node = group({node});
        return section(300, {node});
    };
    Limits lim;
    lim.maxGroupDepth = 3;
    VectorObjectSet ok, deep;
    // The limit itself is allowed: three levels pass and the fourth is refused. As the refusal
    // happens inside the only object, that object is dropped and the set stays empty.
    EXPECT_TRUE(read(nested(3), ok, lim));
    ASSERT_EQ(ok.objects.size(), 1u);
    EXPECT_FALSE(read(nested(4), deep, lim));
    EXPECT_TRUE(deep.objects.empty());
}

// What a section asks the drawing to do is bounded before anything is drawn:
// a group repeats its motive up to 100000 times, and a motive curve across
// the whole coordinate range is flattened into hundreds of lines each time,
// so a few hundred bytes can ask for seconds of Qt's flattening and clipping.
// Sections of ordinary groups, paths and texts read as before.
TEST(VectorReader, DrawingWorkIsLimited) {
    auto motive = [](double across, bool gradient) {
        VectorObjectSpec m;
        m.points = {{0, 0}, {across / 3, across}, {2 * across / 3, -across}, {across, 0}};
        m.gradientOn = gradient;
        if (gradient) m.gradientColours = {0xFF0000FFu, 0xFFFF0000u};
        return m;
    };
    auto repeated = [&](double across, std::uint32_t times, bool gradient) {
        VectorObjectSpec g = group({motive(across, gradient)});
        g.repeatCount = times;
        return g;
    };
    const struct {
        const char* what;
        std::vector<VectorObjectSpec> objects;
        std::size_t kept;
        const char* message;  // empty: read in full
    } cases[] = {
        {"a seam of 2000 small motives", {repeated(12, 2000, true)}, 1, ""},
        {"a long path of 5000 segments",
         {[] {
             VectorObjectSpec p;
             for (int i = 0; i <= 3 * 5000; ++i) p.points.push_back(QPointF(i, (i % 3) * 40));
             return p;
         }()},
         1,
         ""},
        {"100000 motives across the whole range",
         {straightPath(0, 3), repeated(16777216, 100000, true)},
         1,
         "vector object 1 is too complex to draw: about 205200042 path segments after flattening, and a section may "
         "take 20000000 in all"},
        {"huge curves not repeated", {motive(16777216, true), motive(1e300, false)}, 2, ""},
        {"a motive repeated past the member cap counts as capped",
         {repeated(16777216, 2000000000u, false)},
         0,
         "vector object 0 is too complex to draw: about 102800042 path segments after flattening, and a section may "
         "take 20000000 in all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = section(300, c.objects);
        ByteCursor in(bytes.data(), bytes.size());
        VectorObjectSet set;
        ReadReport report;
        EXPECT_EQ(readVectorSection(in, set, Limits{}, report), *c.message == 0);
        EXPECT_EQ(set.objects.size(), c.kept);
        EXPECT_EQ(report.message(), c.message);
    }

    // The limit is for the whole section: objects each within it are refused
    // from the one that takes the sum past it, and the earlier ones stay.
    Limits lim;
    lim.maxVectorDrawingWork = 100000;
    const Bytes three = section(300, {repeated(12, 2000, false), repeated(12, 2000, false), repeated(12, 2000, false)});
    VectorObjectSet one, all;
    EXPECT_TRUE(read(three, all));
    EXPECT_EQ(all.objects.size(), 3u);
    ByteCursor in(three.data(), three.size());
    ReadReport report;
    EXPECT_FALSE(readVectorSection(in, one, lim, report));
    EXPECT_GE(one.objects.size(), 1u);
    EXPECT_LT(one.objects.size(), 3u);
    EXPECT_EQ(report.failure().fault, ReadFault::TooLarge);
}

TEST(VectorDraw, ScratchFileIsRemovedOnCreationAndRelease) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString scratch = dir.path() + "/vector.dat";
    auto touch = [&] {
        QFile f(scratch);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    touch();
    {
        // The constructor is expected to remove a vector.dat left in the folder it is given, so
        // that a new VectorDraw starts without old scratch data.
        VectorDraw draw(dir.path());
        EXPECT_FALSE(QFile::exists(scratch));
        // The file is made again because the constructor has just removed it. Without this the
        // check after the block would pass even if the destructor did nothing.
        touch();
    }
    EXPECT_FALSE(QFile::exists(scratch));
}
