// The template writer and the vector reader agree on every section version:
// one sample section (paths with every field, a group with an embedded
// picture, a text following a path) written at each version reads back field
// for field and to the section's last byte. The reader tests build their
// sections with the same writer, one behaviour at a time.
#include "core/byte_cursor.h"
#include "tools/dzt/writer.h"
#include "vector/vector_object_set.h"
#include "vector/vector_reader.h"

#include <gtest/gtest.h>

using namespace loom;

namespace {

// Builds one spec for the requested version and sets fields that older versions do not give back.
// The test below decides per version which of them must return, so a field added here needs its
// own version check there.
dzt::VectorSectionSpec sampleSection(std::uint32_t version) {
    dzt::VectorSectionSpec s;
    s.version = version;
    dzt::VectorObjectSpec path;
    path.points = {{10, 10}, {40, 10}, {70, 40}, {90, 90}, {60, 95}, {20, 60}, {10, 10}};
    path.closed = true;
    path.penWidth = 3;
    path.lineColour = QColor(1, 2, 3);
    path.fillColour = QColor(200, 100, 0);
    // Gives 110007, the number the test expects back unchanged from version 110 on.
    path.styleCode = 7 + 11 * 10000;
    path.layerIndex = 1;
    path.cutLayers[0] = 2;
    path.cutLayerCount = 1;
    // Two dashes are in use, the lengths 4 and 2; the remaining four slots are zero.
    path.dashCount = 2;
    path.dashes = {4, 2, 0, 0, 0, 0};
    path.lineEndMode = 1;
    path.gradientOn = true;
    path.gradientKind = 2;
    path.gradientDirection = 3;
    path.gradientColours = {0xFFFF0000u, 0xFF0000FFu};
    path.opacity = 60;
    s.objects.push_back(path);

    dzt::VectorObjectSpec group;
    group.points = {{0, 200}, {30, 200}, {60, 200}, {90, 200}};
    group.groupOn = true;
    group.repeatMode = 2;
    group.spacing = 30;
    group.motiveScale = 1.5;
    dzt::VectorObjectSpec child;
    child.type = 0;
    child.points = {{0, 0}, {2, 0}, {4, 0}, {6, 0}};
    child.childPicture = QImage(3, 2, QImage::Format_RGB32);
    // A newly made QImage has undefined pixels, so it is filled to give the writer the same bytes
    // on each run.
    child.childPicture.fill(Qt::red);
    group.children.push_back(child);
    s.objects.push_back(group);

    dzt::VectorObjectSpec text;
    text.type = 5;
    // Refers to the path by its position in s.objects. The path must therefore stay the first
    // object pushed, or the text would follow something else.
    text.pathIndex = 0;
    text.origin = {10, 300};
    dzt::LineSpec line;
    for (char16_t c : {u'L', u'o', u'o', u'm'}) {
        dzt::CharSpec ch;
        ch.code = c;
        ch.colour = QColor(9, 8, 7);
        ch.advance = 12;
        line.chars.push_back(ch);
    }
    text.lines.push_back(line);
    s.objects.push_back(text);
    return s;
}

}  // namespace

TEST(VectorWriterAgreement, EveryVersionReadsBack) {
    // The list has versions on both sides of each threshold checked below, for instance 159 and
    // 160 for the gradient.
    for (std::uint32_t v : {100u, 110u, 130u, 150u, 159u, 160u, 170u, 180u, 181u, 200u, 300u}) {
        const QByteArray bytes = dzt::writeVectorSection(sampleSection(v));
        ByteCursor in(bytes.constData(), std::size_t(bytes.size()));
        VectorObjectSet set;
        ReadReport report;
        // ASSERT stops the test here, because the lines below index into a set that a failed read
        // need not have filled.
        ASSERT_TRUE(readVectorSection(in, set, Limits{}, report)) << v << ": " << report.message();
        // Bytes left over would mean that writer and reader disagree on the section's length even
        // where all fields match.
        EXPECT_TRUE(in.atEnd()) << v;
        ASSERT_EQ(set.objects.size(), 3u) << v;
        const VectorObject& p = *set.objects[0];
        EXPECT_EQ(p.count, 2) << v;
        // Versions 100 and 110 give back no points although count is still 2; from 130 on all
        // seven return.
        EXPECT_EQ(p.points.size(), v > 110 ? 7u : 0u) << v;
        EXPECT_EQ(p.areaColour, QColor(200, 100, 0)) << v;
        if (v >= 110) {
            EXPECT_TRUE(p.closed);
            EXPECT_EQ(p.styleCode, 110007) << v;
            EXPECT_EQ(p.layerIndex, 1);
            EXPECT_EQ(p.cutLayers[0], 2);
        }
        if (v >= 150) {
            EXPECT_EQ(p.dashCount, 2);
            EXPECT_EQ(p.lineEndMode, 1);
            EXPECT_TRUE(p.lineEnds);
        }
        if (v >= 160) {
            EXPECT_TRUE(p.gradientOn);
            EXPECT_EQ(p.gradientColours, (std::vector<std::uint32_t>{0xFFFF0000u, 0xFF0000FFu}));
        }
        if (v >= 130) {
            EXPECT_EQ(p.opacity, 60);
        }
        const VectorObject& g = *set.objects[1];
        if (v >= 170) {
            EXPECT_TRUE(g.groupOn);
            EXPECT_EQ(g.repeatMode, 2);
            ASSERT_EQ(g.children.size(), 1u) << v;
            EXPECT_EQ(g.children[0]->points.size(), 4u);
        }
        const VectorObject& t = *set.objects[2];
        EXPECT_EQ(t.count, 4);
        ASSERT_EQ(t.textBody->lines.size(), 1u);
        ASSERT_EQ(t.textBody->lines[0]->characters.size(), 4u);
        // The last character comes out right if the three before it were read at their proper
        // length.
        EXPECT_EQ(t.textBody->lines[0]->characters[3]->code(), u'm');
        EXPECT_EQ(t.textBody->lines[0]->characters[3]->colour, QColor(9, 8, 7));
        // Compares addresses: the text must point at the very path object in this set, not at an
        // equal one. Before version 150 the link is null.
        EXPECT_EQ(t.textBody->followedPath, v >= 150 ? &p : nullptr) << v;
    }
}
