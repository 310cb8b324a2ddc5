/*
 * Exercises the in-memory vector model with objects built by hand, so no section bytes are
 * involved. Two small builders supply a path with evenly spaced control points and a character
 * with a chosen advance, which makes sampled positions and text placements easy to work out on
 * paper. Sampling goes through BezierPointList, whose samples and length belong to the last path
 * given to it. Text goes through layoutText, which fills in character placements when a path is
 * followed and the object's outline points when none is.
 */
#include "vector/vector_object.h"
#include "vector/vector_object_set.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace loom;

namespace {

// With control points at thirds of the way the cubic is linear in t: x = x0 + t * (x1 - x0).
// straight(0, 90) gets 0, 30, 60, 90, so t = 0.5 lies at 45. The positions expected below rest on
// this.
std::unique_ptr<VectorObject> straight(double x0, double x1, double y = 0) {
    auto o = std::make_unique<VectorObject>(0, 0);
    o->type = kPathType;
    o->count = 1;
    o->points = {{x0, y}, {x0 + (x1 - x0) / 3, y}, {x0 + 2 * (x1 - x0) / 3, y}, {x1, y}};
    return o;
}

std::unique_ptr<TextChar> glyph(char16_t code, int advance, float spacing = 1.0f) {
    auto c = std::make_unique<TextChar>();
    c->character = {code, 0};
    c->advance = advance;
    c->charSpacing = spacing;
    c->lineSpacing = 1.0f;
    return c;
}

}  // namespace

TEST(VectorModel, NewObjectDefaults) {
    VectorObject o(7, 3);
    EXPECT_EQ(o.ownerTag, 7u);
    EXPECT_EQ(o.layerIndex, 3);
    EXPECT_EQ(o.penStyle, 21);
    EXPECT_EQ(o.opacity, 100);
    EXPECT_EQ(o.penColour, QColor(0, 0, 0));
    EXPECT_EQ(o.penColour.alpha(), 255);
    EXPECT_FALSE(o.areaColour.isValid());
    EXPECT_EQ(o.motiveScale, 1.0);
    EXPECT_EQ(o.editorByteB, 1);
    for (int k : o.cutLayers) EXPECT_EQ(k, -1);
    EXPECT_FALSE(o.lineEnds);
    EXPECT_EQ(o.labelFont.family(), QStringLiteral("Arial"));
    EXPECT_EQ(o.labelFont.pointSize(), 12);
}

TEST(VectorModel, SetLineEnd) {
    VectorObject o;
    o.setLineEnd(0, 1);
    LineEndStyle* first = o.lineEnds.get();
    ASSERT_TRUE(first);
    // The changed field catches a style that was reset in place, which comparing the pointers
    // alone would miss.
    first->kind = 0;
    o.setLineEnd(0, 1);
    EXPECT_EQ(o.lineEnds.get(), first);  // kept, not replaced
    EXPECT_EQ(o.lineEnds->kind, 0);
    o.setLineEnd(0, 0);
    EXPECT_FALSE(o.lineEnds);
    // Mode 2 is stored as a mode but brings no style; of the modes tried in slot 0, just 1 does.
    o.setLineEnd(0, 2);
    EXPECT_EQ(o.lineEnd(0), 2);
    EXPECT_FALSE(o.lineEnds);
    o.setLineEnd(1, 9);
    EXPECT_EQ(o.lineEnd(1), 9);
}

TEST(VectorModel, DeepCopyRules) {
    auto path = straight(0, 90);
    auto text = std::make_unique<VectorObject>(1, 2);
    text->type = kTextType;
    text->hidden = 1;
    text->textBody = std::make_unique<TextBody>();
    auto line = std::make_unique<TextLine>();
    line->characters.push_back(glyph('x', 10));
    text->textBody->lines.push_back(std::move(line));
    // Text and path point at each other through raw pointers, so a clone that copied them as they
    // stand would leave the new text tied to the old path. The pair has to be copied together and
    // linked anew.
    text->textBody->followedPath = path.get();
    text->gradientOn = 1;
    text->gradientColours = {0x10203040u, 0x00FFFFFFu};
    text->setLineEnd(0, 1);
    text->reservedBytes = {1, 2, 3};
    path->attachedText = text.get();

    auto copy = text->clone(9);
    EXPECT_EQ(copy->ownerTag, 9u);
    EXPECT_EQ(copy->hidden, 0);
    ASSERT_TRUE(copy->lineEnds);
    EXPECT_NE(copy->lineEnds.get(), text->lineEnds.get());
    // The low 24 bits are kept and the top byte becomes FF: 0x10203040 turns into 0xFF203040.
    EXPECT_EQ(copy->gradientColours, (std::vector<std::uint32_t>{0xFF203040u, 0xFFFFFFFFu}));
    EXPECT_EQ(copy->reservedBytes, (std::array<std::uint8_t, 3>{1, 2, 0}));
    ASSERT_TRUE(copy->textBody);
    EXPECT_NE(copy->textBody->lines[0]->characters[0].get(), text->textBody->lines[0]->characters[0].get());
    ASSERT_TRUE(copy->textBody->followedPath);
    EXPECT_NE(copy->textBody->followedPath, path.get());
    EXPECT_EQ(copy->textBody->followedPath->attachedText, copy.get());
    EXPECT_EQ(copy->textBody->followedPath->points, path->points);

    // Without gradientOn the table is not copied; a style without its mode neither.
    VectorObject plain;
    plain.gradientColours = {1, 2};
    plain.lineEnds = std::make_unique<LineEndStyle>();
    auto c2 = plain.clone();
    EXPECT_TRUE(c2->gradientColours.empty());
    EXPECT_FALSE(c2->lineEnds);
}

TEST(VectorModel, SamplingWalksTheControlPolygon) {
    auto p = straight(0, 90);
    BezierPointList list;
    list.sample(*p);
    ASSERT_EQ(list.samples().size(), 1u);
    const auto& r = list.samples()[0]->records;
    ASSERT_EQ(r.size(), 121u);
    for (int i = 0; i <= 120; ++i) {
        EXPECT_NEAR(r[std::size_t(i)].t, i / 120.0, 1e-12);
        // 121 records mean steps of 1/120 in t, and on a 90 long path each step is 90 / 120 =
        // 0.75.
        EXPECT_NEAR(r[std::size_t(i)].x, 0.75 * i, 1e-9);
        EXPECT_EQ(r[std::size_t(i)].tx, 0);
    }
    EXPECT_NEAR(list.pathLength(), 90, 1e-9);

    // Two segments: the cursor runs over both lists and ends on the last.
    auto two = straight(0, 30);
    two->count = 2;
    // The second segment starts at the first one's last point, so it adds three points: 3 * 2 + 1
    // = 7. Each segment is sampled in full, giving 2 * 121 = 242 records; the joint at x = 30
    // occurs twice but adds no length.
    two->points.insert(two->points.end(), {{40, 0}, {50, 0}, {60, 0}});
    list.sample(*two);
    int n = 0;
    for (list.first(); !list.atEnd(); list.next()) ++n;
    EXPECT_EQ(n, 242);
    EXPECT_NEAR(list.pathLength(), 60, 1e-9);
}

TEST(VectorModel, DegenerateSegmentsAndMissingPointsAreSafe) {
    auto p = straight(0, 30);
    p->count = 2;
    p->points.insert(p->points.end(), {{30, 0}, {30, 0}, {30, 0}});  // second segment has no extent
    BezierPointList list;
    list.sample(*p);
    ASSERT_EQ(list.samples().size(), 2u);
    EXPECT_NEAR(list.pathLength(), 30, 1e-9);
    for (const auto& s : list.samples()[1]->records) EXPECT_EQ(s.x, 30);
    const auto& placed = list.placeMotives(*p, 2);
    ASSERT_FALSE(placed.empty());
    // Two motives on a length of 30 are 15 apart. The segment without extent must neither shift
    // them nor cause a division by its zero length.
    EXPECT_NEAR(placed[0]->records[0].x, 15, 1e-6);

    VectorObject nothing;
    nothing.type = kPathType;
    // Five segments would need 16 points. The same list is reused on purpose: the two samples of
    // the path before must be gone as well.
    nothing.count = 5;  // a count without points
    list.sample(nothing);
    EXPECT_TRUE(list.samples().empty());
    EXPECT_EQ(list.pathLength(), 0);
    EXPECT_TRUE(list.placeMotives(nothing, 3).empty());
}

TEST(VectorModel, UnitTangentFallback) {
    // Control points on the end points: the derivative vanishes at t = 0 and 1.
    const QPointF a(0, 0), b(10, 0);
    // At t = 0 the derivative is 3 * (P1 - P0), which is zero here, so the direction has to come
    // from the points further on, towards b.
    const QPointF t0 = bezierUnitTangent(a, a, b, b, 0.0);
    const QPointF t1 = bezierUnitTangent(a, a, b, b, 1.0);
    EXPECT_NEAR(t0.x(), 1, 1e-9);
    EXPECT_NEAR(t1.x(), 1, 1e-9);
    EXPECT_NEAR(bezierUnitTangent(a, a, a, a, 0.5).x(), 1, 0);  // no direction at all
}

TEST(VectorModel, TextAlongPath) {
    auto path = straight(0, 90);
    VectorObject text(0, 0);
    text.type = kTextType;
    text.textBody = std::make_unique<TextBody>();
    text.textBody->followedPath = path.get();
    auto line1 = std::make_unique<TextLine>();
    line1->characters.push_back(glyph('a', 10));
    line1->characters.push_back(glyph('b', 10));
    line1->characters.push_back(glyph(13, 99));  // line break
    auto line2 = std::make_unique<TextLine>();
    line2->characters.push_back(glyph('c', 20));
    text.textBody->lines.push_back(std::move(line1));
    text.textBody->lines.push_back(std::move(line2));
    // Five points that match no frame, so that any rewriting of the outline would show.
    text.points = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
    layoutText(text);

    std::vector<TextChar*> chars;
    for (auto& l : text.textBody->lines)
        for (auto& c : l->characters) chars.push_back(c.get());
    // Targets: 5, 15, 15 (the break adds 0), 15 + 5 + 10 = 30.
    const double x[4] = {5, 15, 15, 30};
    const bool placed[4] = {true, true, false, true};
    for (int i = 0; i < 4; ++i) {
        // The break gets a target but no place, and its advance of 99 is ignored. Otherwise each
        // centre lies half the previous advance plus half its own beyond the last one.
        EXPECT_EQ(bool(chars[std::size_t(i)]->placed), placed[i]) << i;
        EXPECT_NEAR(chars[std::size_t(i)]->placement[0], x[i], 1e-9) << i;
    }
    EXPECT_NEAR(chars[0]->placement[2], 1, 1e-12);  // tangent
    EXPECT_NEAR(chars[0]->placement[3], 0, 1e-12);
    EXPECT_NEAR(chars[0]->placement[4], 0, 1e-12);  // normal
    EXPECT_NEAR(chars[0]->placement[5], 1, 1e-12);
    EXPECT_EQ(text.points[2], QPointF(3, 3));  // the stored outline stays

    // Characters beyond the end of the path get no place.
    chars[3]->advance = 500;
    // The target is now 15 + 5 + 250 = 270 on a path of 90. The character was placed by the first
    // layout, so the second must also clear the flag.
    layoutText(text);
    EXPECT_FALSE(chars[3]->placed);
}

TEST(VectorModel, TextOutlineWithoutPath) {
    VectorObject text;
    text.type = kTextType;
    text.textBody = std::make_unique<TextBody>();
    text.frame = {10, 20, 110, 70};
    text.rotationCentre = {60.7, 45.9};  // truncated to (60, 45)
    layoutText(text);
    const std::vector<QPointF> flat = {{10, 20}, {10, 70}, {110, 70}, {110, 20}, {10, 20}};
    EXPECT_EQ(text.points, flat);
    text.angle = 90;
    layoutText(text);
    // An offset (dx, dy) from the centre turns into (dy, -dx). The corner (10, 20) is (-50, -25)
    // from (60, 45) and lands at (60 - 25, 45 + 50) = (35, 95). The result starts from the frame
    // again, not from the flat outline of the call before.
    const QPointF rotated[5] = {{35, 95}, {85, 95}, {85, -5}, {35, -5}, {35, 95}};
    ASSERT_EQ(text.points.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(text.points[std::size_t(i)].x(), rotated[i].x(), 1e-9) << i;
        EXPECT_NEAR(text.points[std::size_t(i)].y(), rotated[i].y(), 1e-9) << i;
    }
}

TEST(VectorModel, SetResetKeepsObjects) {
    VectorObjectSet set;
    set.objects.push_back(straight(0, 1));
    set.currentIndex = 4;
    set.hideMarkedObjects = true;
    // Just the selection and display state go back to their defaults; a caller wanting an empty
    // set has to clear the objects itself.
    set.reset();
    EXPECT_EQ(set.objects.size(), 1u);
    EXPECT_EQ(set.currentIndex, -1);
    EXPECT_FALSE(set.hideMarkedObjects);
}
