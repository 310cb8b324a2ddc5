#include "section_builder.h"

#include "core/byte_cursor.h"
#include "vector/vector_draw.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"
#include "vector/vector_records.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace loom;
using namespace loom::test;

namespace {

bool read(const Bytes& b, VectorObjectSet& set, const Limits& lim = Limits{}) {
    ByteCursor in(b.data.data(), b.data.size());
    ReadReport report;
    return readVectorSection(in, set, lim, report);
}

PathSpec straightPath(double x0, double x1) {
    PathSpec p;
    p.points = {{x0, 0}, {x0 + (x1 - x0) / 3, 0}, {x0 + 2 * (x1 - x0) / 3, 0}, {x1, 0}};
    p.frame[0] = x0;
    p.frame[2] = x1;
    return p;
}

CharSpec ch(char16_t code) {
    CharSpec c;
    c.code = code;
    return c;
}

}  // namespace

TEST(VectorReader, CountBelowOneReadsNothingAndSucceeds) {
    for (std::int32_t count : {0, -1, -2147483647 - 1}) {
        Bytes b = section(300, count);
        path(b, 300, straightPath(0, 10));  // must not be read
        VectorObjectSet set;
        ByteCursor in(b.data.data(), b.data.size());
        ReadReport report;
        EXPECT_TRUE(readVectorSection(in, set, Limits{}, report)) << count;
        EXPECT_TRUE(set.objects.empty());
        EXPECT_EQ(in.offset(), 8u);
    }
}

TEST(VectorReader, ZeroSegmentPathIsReadAndDiscarded) {
    Bytes b = section(300, 2);
    PathSpec empty;
    empty.segments = 0;
    empty.points = {{5, 5}};
    path(b, 300, empty);
    PathSpec p = straightPath(0, 90);
    p.penWidth = 3;
    p.layer = 2;
    p.cutCount = 1;
    p.cuts[0] = 4;
    p.opacity = 40;
    path(b, 300, p);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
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
        Bytes b = section(v, 2);
        PathSpec p = straightPath(0, 10);
        p.segments = 3;
        p.lineColour = QColor(10, 20, 30);
        path(b, v, p);
        path(b, v, p);
        VectorObjectSet set;
        ASSERT_TRUE(read(b, set)) << v;
        ASSERT_EQ(set.objects.size(), 2u) << v;
        EXPECT_EQ(set.objects[1]->count, 3);
        EXPECT_TRUE(set.objects[1]->points.empty());
        EXPECT_FALSE(set.objects[1]->hasPathPoints());
        EXPECT_EQ(set.objects[1]->penColour, QColor(10, 20, 30));
        EXPECT_EQ(set.objects[1]->opacity, 100);
    }
}

TEST(VectorReader, PackedStyleCodeBelow160) {
    EXPECT_EQ(convertPackedStyleCode(7u | 1u << 20), 7 + (20 - 9) * 10000);
    EXPECT_EQ(convertPackedStyleCode(0x5u | 1u << 10), 5 + 10000);
    EXPECT_EQ(convertPackedStyleCode(0x5u | 1u << 10 | 1u << 11), 5 + 10000);
    EXPECT_EQ(convertPackedStyleCode(0x3FF), 0x3FF);

    Bytes b = section(159, 1);
    PathSpec p = straightPath(0, 10);
    p.styleCode = 7u | 1u << 20 | 1u << 25;
    path(b, 159, p);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    EXPECT_EQ(set.objects[0]->styleCode, 110007);
    // From version 160 the code is stored as it stands.
    Bytes c = section(160, 1);
    path(c, 160, p);
    VectorObjectSet set2;
    ASSERT_TRUE(read(c, set2));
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
    for (const Case& c : cases) {
        Bytes b = section(c.version, 1);
        PathSpec p = straightPath(0, 10);
        p.lineEndA = c.a;
        p.lineEndB = c.b;
        path(b, c.version, p);
        VectorObjectSet set;
        ASSERT_TRUE(read(b, set));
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
        Bytes b = section(v, 1);
        PathSpec p = straightPath(0, 10);
        p.closed = 1;
        p.gradient = true;
        p.gradientKind = 3;
        p.gradientDirection = 1;
        p.gradientColours = {0x40FF0000u, 0x000000FFu};
        path(b, v, p);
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
    GroupSpec g;
    g.mode = 1;
    g.repeatCount = 4;
    g.scale = 2;
    g.centre = {5, 5};
    PathSpec c1 = straightPath(0, 10);
    c1.type = 0;
    c1.pictureWidth = 3;
    c1.pictureHeight = 2;
    c1.lineEndA = 1;
    c1.lineEndB = 0;
    PathSpec c2 = straightPath(0, 10);
    c2.type = 7;  // a child of another type ends after its head
    g.children = {c1, c2};
    PathSpec p = straightPath(0, 100);
    p.group = &g;
    Bytes b = section(300, 2);
    path(b, 300, p);
    path(b, 300, straightPath(0, 1));
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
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
    EXPECT_FALSE(o.children[0]->lineEnds);
    EXPECT_EQ(o.children[1]->type, 7);
}

// A picture without pixels cannot be made into a bitmap, so the child (and
// with it the section) is not read any further; earlier objects stay.
TEST(VectorReader, EmptyEmbeddedPictureFailsTheChild) {
    for (auto [w, h] : {std::pair{0u, 2u}, std::pair{3u, 0u}}) {
        GroupSpec g;
        PathSpec c = straightPath(0, 10);
        c.type = 0;
        c.pictureWidth = w;
        c.pictureHeight = h;
        g.children = {c};
        PathSpec p = straightPath(0, 100);
        p.group = &g;
        Bytes b = section(300, 3);
        path(b, 300, straightPath(0, 5));
        path(b, 300, p);
        path(b, 300, straightPath(0, 1));
        VectorObjectSet set;
        EXPECT_FALSE(read(b, set)) << w << "x" << h;
        ASSERT_EQ(set.objects.size(), 1u) << w << "x" << h;
        EXPECT_EQ(set.objects[0]->points.back(), QPointF(5, 0));
    }
}

TEST(VectorReader, ChildrenOfNewerVersionsAreNotRead) {
    GroupSpec g;
    g.children = {straightPath(0, 10)};
    PathSpec p = straightPath(0, 100);
    p.group = &g;
    Bytes b = section(301, 2);
    path(b, 300, straightPath(0, 5));
    path(b, 300, p);
    VectorObjectSet set;
    EXPECT_FALSE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);  // the first object stays, the group is dropped
}

TEST(VectorReader, Version200CharacterUsesWideFontDescription) {
    TextSpec t;
    CharSpec c = ch('W');
    c.family = QStringLiteral("Liberation Sans");
    c.logHeight = -24;  // 24 * 5 / 6 = 20 points
    c.logWeight = 700;
    c.logEscapement = 900;
    c.italic = true;
    c.colour = QColor(1, 2, 3);
    c.width = 999;  // replaced by the font's measure
    c.advance = 17;
    c.lineSpacing = 1.5f;
    c.charSpacing = 0.5f;
    t.lines = {{c, ch('i')}};
    t.lineHeights = {999};
    Bytes b = section(200, 1);
    text(b, 200, t);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);
    const VectorObject& o = *set.objects[0];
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
    EXPECT_GT(w.width, 5);
    EXPECT_LT(w.width, 100);
    EXPECT_GT(w.width, line.characters[1]->width);  // W is wider than i
    EXPECT_GT(line.height, 10);
    EXPECT_LT(line.height, 100);
}

TEST(VectorReader, OldAnsiCharactersAndFontRecord) {
    TextSpec t;
    CharSpec e = ch(0xE9);  // e acute in the Western code page
    e.logWeight = 300;
    t.lines = {{ch('A'), e}};
    Bytes b = section(170, 1);
    text(b, 170, t);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    const TextLine& line = *set.objects[0]->textBody->lines[0];
    EXPECT_EQ(line.characters[0]->code(), u'A');
    EXPECT_EQ(line.characters[0]->flagWord, 1u);
    EXPECT_EQ(line.characters[1]->code(), u'\u00e9');
    EXPECT_EQ(line.characters[1]->font.weight(), 25);

    TextSpec n;
    CharSpec c = ch(u'\u20ac');
    c.family = QStringLiteral("Liberation Serif");
    c.bold = true;
    c.weight = 63;  // the stored weight decides over the bold flag
    c.pointSize = 0;
    c.escapement = 1;
    n.lines = {{c}};
    Bytes d = section(300, 1);
    text(d, 300, n);
    VectorObjectSet set2;
    ASSERT_TRUE(read(d, set2));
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
    Bytes b = section(300, 4);
    path(b, 300, straightPath(0, 90));
    TextSpec t;
    CharSpec c = ch('a');
    c.advance = 10;
    t.lines = {{c, c, c}};
    t.pathIndex = 0;
    text(b, 300, t);
    text(b, 300, t);
    TextSpec lone = t;
    lone.pathIndex = 7;  // names nothing
    text(b, 300, lone);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    ASSERT_EQ(set.objects.size(), 4u);
    VectorObject* p = set.objects[0].get();
    EXPECT_EQ(set.objects[1]->textBody->followedPath, p);
    EXPECT_EQ(set.objects[2]->textBody->followedPath, p);
    EXPECT_EQ(p->attachedText, set.objects[2].get());
    EXPECT_EQ(set.objects[3]->textBody->followedPath, nullptr);
    const auto& chars = set.objects[1]->textBody->lines[0]->characters;
    const double expected[3] = {5, 15, 25};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(chars[std::size_t(i)]->placed);
        EXPECT_NEAR(chars[std::size_t(i)]->placement[0], expected[i], 1e-9);
        EXPECT_NEAR(chars[std::size_t(i)]->placement[1], 0, 1e-9);
    }
}

TEST(VectorReader, DiscardedTextLeavesItsPathUnattached) {
    Bytes b = section(300, 2);
    path(b, 300, straightPath(0, 90));
    TextSpec t;
    t.lines = {{ch('a')}};
    t.pathIndex = 0;
    t.charCount = 0;  // dropped after reading
    text(b, 300, t);
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);
    EXPECT_EQ(set.objects[0]->attachedText, nullptr);
}

TEST(VectorReader, OtherTopLevelTypesAreSkipped) {
    Bytes b = section(300, 2);
    PathSpec other;
    other.type = 3;
    path(b, 300, other);
    path(b, 300, straightPath(0, 4));
    VectorObjectSet set;
    ASSERT_TRUE(read(b, set));
    ASSERT_EQ(set.objects.size(), 1u);
    EXPECT_EQ(set.objects[0]->type, 1);
}

TEST(VectorReader, TruncationKeepsEarlierObjects) {
    Bytes b = section(300, 2);
    path(b, 300, straightPath(0, 4));
    const std::size_t firstEnd = b.data.size();
    path(b, 300, straightPath(0, 8));
    for (std::size_t cut = firstEnd; cut < b.data.size(); cut += 7) {
        Bytes t;
        t.data.assign(b.data.begin(), b.data.begin() + std::ptrdiff_t(cut));
        VectorObjectSet set;
        EXPECT_FALSE(read(t, set)) << cut;
        EXPECT_EQ(set.objects.size(), 1u);
    }
    // A missing section fails at once.
    VectorObjectSet set;
    EXPECT_FALSE(read(Bytes{}, set));
}

TEST(VectorReader, HostileCountsAreRejectedBeforeAllocating) {
    auto expectRejected = [](Bytes b, const char* what) {
        b.zeros(64);
        VectorObjectSet set;
        EXPECT_FALSE(read(b, set)) << what;
        EXPECT_TRUE(set.objects.empty()) << what;
    };
    {
        Bytes b = section(300, 1);
        PathSpec p = straightPath(0, 1);
        p.segments = 0x7FFFFFFF;  // points far beyond the data
        p.points.clear();
        head(b, 300, 1, p.frame);
        pathFields1to11(b, 300, p);
        expectRejected(b, "segments");
    }
    {
        // A gradient announcing far more colours than the data holds.
        PathSpec p = straightPath(0, 1);
        Bytes c = section(300, 1);
        head(c, 300, 1, p.frame);
        pathFields1to11(c, 300, p);
        c.u8(0);
        c.u32(0);
        for (int i = 0; i < 8; ++i) c.i32(-1);
        c.u32(0);
        c.zeros(56);
        c.u32(0);
        c.u32(0);
        c.u32(1);
        c.u32(0);
        c.u32(0);
        c.u32(0xFFFFFFF0u);
        expectRejected(c, "gradient colours");
    }
    {
        Bytes b = section(300, 1);
        head(b, 300, 5, PathSpec{}.frame);
        b.u32(0);
        b.u32(0);
        b.f64(0);
        b.point(0, 0, true);
        b.point(0, 0, true);
        b.i32(-1);
        b.u32(0xFFFFFFFFu);  // lines
        expectRejected(b, "lines");
        Bytes c = section(300, 1);
        head(c, 300, 5, PathSpec{}.frame);
        c.u32(0);
        c.u32(0);
        c.f64(0);
        c.point(0, 0, true);
        c.point(0, 0, true);
        c.i32(-1);
        c.u32(1);
        c.u32(0x10000000u);  // characters
        expectRejected(c, "characters");
        Bytes d = section(300, 1);
        head(d, 300, 5, PathSpec{}.frame);
        d.u32(0);
        d.u32(0);
        d.f64(0);
        d.point(0, 0, true);
        d.point(0, 0, true);
        d.i32(-1);
        d.u32(1);
        d.u32(1);
        d.u8(0);
        d.point(1, 1, true);
        d.u32(0xFFFFFFFFu);  // font name length
        expectRejected(d, "font name");
    }
    {
        GroupSpec g;
        g.storedChildCount = 0x7FFFFFFF;
        PathSpec p = straightPath(0, 1);
        p.group = &g;
        Bytes b = section(300, 1);
        path(b, 300, p);
        expectRejected(b, "children");
    }
    {
        GroupSpec g;
        PathSpec c = straightPath(0, 1);
        c.pictureWidth = 60000;
        c.pictureHeight = 60000;  // over the picture limit
        g.children = {c};
        PathSpec p = straightPath(0, 1);
        p.group = &g;
        Bytes b = section(300, 1);
        // Built by hand up to the picture header; the pixels are absent.
        head(b, 300, 1, p.frame);
        pathFields1to11(b, 300, p);
        b.u8(0);
        b.u32(0);
        for (int i = 0; i < 8; ++i) b.i32(-1);
        b.u32(0);
        b.zeros(56);
        b.u32(0);
        b.u32(0);
        b.u32(0);
        b.u32(1);
        b.u32(1);
        b.f64(0);
        b.u32(1);
        b.f64(1);
        b.f64(0);
        b.f64(0);
        b.f64(0);
        b.f64(0);
        b.u32(1);
        head(b, 300, 1, c.frame);
        pathFields1to11(b, 300, c);
        b.u8(1);
        b.zeros(8);
        b.u32(4000);
        b.u32(4000);
        b.u32(1000);  // a 1000-byte stream cannot expand to 48 MB
        expectRejected(b, "picture");
    }
}

TEST(VectorReader, GroupNestingIsLimited) {
    // Each level holds one child group; the reader refuses past the depth limit.
    auto nested = [](int depth) {
        std::vector<GroupSpec> groups(static_cast<std::size_t>(depth));
        std::vector<PathSpec> paths(std::size_t(depth) + 1, PathSpec{});
        for (int i = depth - 1; i >= 0; --i) {
            if (i + 1 < depth) groups[std::size_t(i)].children = {paths[std::size_t(i) + 1]};
            else groups[std::size_t(i)].children = {PathSpec{}};
            paths[std::size_t(i)].group = &groups[std::size_t(i)];
        }
        // Children are copied by value, so link from the innermost outwards.
        Bytes b = section(300, 1);
        path(b, 300, paths[0]);
        return b;
    };
    Limits lim;
    lim.maxGroupDepth = 3;
    VectorObjectSet ok, deep;
    EXPECT_TRUE(read(nested(3), ok, lim));
    ASSERT_EQ(ok.objects.size(), 1u);
    EXPECT_FALSE(read(nested(4), deep, lim));
    EXPECT_TRUE(deep.objects.empty());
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
        VectorDraw draw(dir.path());
        EXPECT_FALSE(QFile::exists(scratch));
        touch();
    }
    EXPECT_FALSE(QFile::exists(scratch));
}
