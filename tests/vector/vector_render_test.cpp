#include "core/parallel.h"
#include "document/data3d3.h"
#include "document/tlayer.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/object_step.h"
#include "vector/vector_object.h"
#include "render/overlay/vector_render.h"
#include "render/overlay/vector_render_internal.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace loom;

namespace {

struct Canvas {
    QImage output;
    QImage layerMask;
    VectorCanvas view;

    Canvas(int w, int h, QRgb fill = 0xFF000000u) {
        output = QImage(w, h, QImage::Format_ARGB32);
        output.fill(fill);
        layerMask = makeMask(w, h, true);
        view.outputImage = &output;
        view.layerMask = &layerMask;
        view.layerMaskLimitsCover = true;
        view.width = w;
        view.height = h;
    }
    QImage freshMask() const { return makeMask(view.width, view.height, true); }
};

bool ink(const QImage& mask, int x, int y) { return !(mask.constScanLine(y)[x >> 3] & (0x80 >> (x & 7))); }

int inkCount(const QImage& mask) {
    int n = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) n += ink(mask, x, y);
    return n;
}

QRgb px(const QImage& img, int x, int y) { return reinterpret_cast<const QRgb*>(img.constScanLine(y))[x]; }

// A path of straight segments through the given corners (control points on
// the chords, so the curve point at t is linear in t).
std::unique_ptr<VectorObject> polyPath(const std::vector<QPointF>& corners, bool closed = false) {
    auto o = std::make_unique<VectorObject>(0, 0);
    o->type = kPathType;
    o->penStyle = 0;
    o->closed = closed;
    o->count = int(corners.size()) - 1;
    o->points.push_back(corners[0]);
    for (std::size_t i = 1; i < corners.size(); ++i) {
        const QPointF a = corners[i - 1], b = corners[i];
        o->points.push_back(a + (b - a) / 3.0);
        o->points.push_back(a + 2.0 * (b - a) / 3.0);
        o->points.push_back(b);
    }
    return o;
}

std::unique_ptr<VectorObject> rectPath(double x0, double y0, double x1, double y1) {
    return polyPath({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}, true);
}

void drawAndComposite(Canvas& c, VectorObject& o) {
    QImage mask = c.freshMask();
    const auto pts = buildPointArray(o);
    drawObjectMask(c.view, o, mask, 0, pts, false);
    compositeThroughMask(c.view, mask, o.closed ? o.areaColour : o.penColour, o.opacity, nullptr,
                         o.gradientOn ? &o : nullptr, o.gradientOn ? &pts : nullptr);
}

std::unique_ptr<TextChar> glyph(char16_t code, QColor colour, int pointSize = 20) {
    auto c = std::make_unique<TextChar>();
    c->character = {code, 0};
    c->font = QFont(QStringLiteral("DejaVu Sans"), pointSize);
    c->colour = colour;
    c->advance = 20;
    c->charSpacing = 1.0f;
    c->lineSpacing = 1.0f;
    return c;
}

// Bounding box of pixels of exactly this colour.
QRect boxOf(const QImage& img, QRgb colour) {
    QRect r;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (px(img, x, y) == colour) r |= QRect(x, y, 1, 1);
    return r;
}

}  // namespace

TEST(VectorRender, PointArrayRoundsHalvesUpAndClosesPenStyle0) {
    auto o = polyPath({{0.5, -0.5}, {2.49, 1.5}});
    o->points[1] = {-1.5, 2.5};
    auto pts = buildPointArray(*o);
    ASSERT_EQ(pts.size(), 4u);
    EXPECT_EQ(pts[0], QPoint(1, 0));
    EXPECT_EQ(pts[1], QPoint(-1, 3));
    EXPECT_EQ(pts[3], QPoint(2, 2));
    o->closed = 1;
    pts = buildPointArray(*o);
    ASSERT_EQ(pts.size(), 7u);
    EXPECT_EQ(pts[3], pts[0]);  // the path returns to its start
    EXPECT_EQ(pts[4], QPoint(-1, 3));
    o->penStyle = 1;
    EXPECT_EQ(buildPointArray(*o).size(), 4u);
    EXPECT_EQ(buildPointArray(*o, true).size(), 7u);  // members keep room for the copy
    o->points.pop_back();
    EXPECT_TRUE(buildPointArray(*o).empty());
}

TEST(VectorRender, SafePointPinsDamagedCoordinates) {
    // Subnormal coordinates once kept Qt's stroker busy for minutes on an
    // arrowhead path (fuzz/crashes/vector); they are flushed to 0.
    const double subnormal = std::numeric_limits<double>::denorm_min() * 1000;
    struct Case {
        double in, out;
    } cases[] = {{1.5, 1.5},
                 {-7.25, -7.25},
                 {0.0, 0.0},
                 {subnormal, 0.0},
                 {-subnormal, 0.0},
                 {1e300, detail::kPointLimit},
                 {-1e300, -detail::kPointLimit},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0},
                 {std::numeric_limits<double>::infinity(), 0.0}};
    for (const Case& c : cases) {
        const QPointF p = detail::safePoint(QPointF(c.in, c.in));
        EXPECT_EQ(p.x(), c.out) << c.in;
        EXPECT_EQ(p.y(), c.out) << c.in;
    }
}

TEST(VectorRender, PenSetUp) {
    struct Case {
        double d0, d1;
        bool round;
        std::vector<qreal> expected;
    } cases[] = {
        {4, 2, false, {12, 6}},
        {4, 2, true, {9, 9}},
        {1, 2, true, {1.0, 9}},
    };
    for (const Case& c : cases) {
        VectorObject o;
        o.penStyle = 5;
        o.penWidth = 3;
        o.dashCount = 2.9;  // the whole part counts
        o.dashes = {c.d0, c.d1, 7, 7, 7, 7};
        o.roundEnds = c.round;
        QPen pen;
        pen.setWidthF(3);
        setUpPen(o, pen);
        EXPECT_EQ(pen.style(), Qt::CustomDashLine);
        const QVector<qreal> pattern = pen.dashPattern();
        EXPECT_EQ(std::vector<qreal>(pattern.begin(), pattern.end()), c.expected) << c.d0 << " " << c.round;
        EXPECT_EQ(pen.capStyle(), c.round ? Qt::RoundCap : Qt::FlatCap);
        EXPECT_EQ(pen.joinStyle(), c.round ? Qt::RoundJoin : Qt::BevelJoin);
    }
    VectorObject solid;  // default style 21 draws solid
    QPen pen(Qt::DotLine);
    setUpPen(solid, pen);
    EXPECT_EQ(pen.style(), Qt::SolidLine);
}

TEST(VectorRender, ClosedPathAtHalfOpacity) {
    Canvas c(40, 30);
    auto o = rectPath(5, 5, 25, 20);
    o->areaColour = QColor(200, 100, 0);
    o->opacity = 50;
    drawAndComposite(c, *o);
    EXPECT_EQ(px(c.output, 15, 12), qRgba(100, 50, 0, 255));
    EXPECT_EQ(px(c.output, 2, 2), 0xFF000000u);
    EXPECT_EQ(px(c.output, 30, 25), 0xFF000000u);
}

TEST(VectorRender, CompositeEdgesAndOpacityZero) {
    Canvas c(37, 21, 0x00102030u);  // odd sizes; alpha 0 shows where alpha was set
    QImage mask = c.freshMask();
    mask.scanLine(20)[36 >> 3] &= uchar(~(0x80 >> (36 & 7)));
    compositeThroughMask(c.view, mask, QColor(255, 255, 255), 100, nullptr, nullptr, nullptr);
    EXPECT_EQ(px(c.output, 36, 20), 0xFFFFFFFFu);
    EXPECT_EQ(px(c.output, 35, 20), 0x00102030u);
    compositeThroughMask(c.view, mask, QColor(0, 0, 0), 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(px(c.output, 36, 20), 0xFFFFFFFFu);
    mask.fill(0);
    compositeThroughMask(c.view, mask, QColor(0, 0, 0), 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(px(c.output, 3, 3), 0xFF102030u);  // only alpha changes
}

TEST(VectorRender, LinearGradientTopToBottom) {
    Canvas c(60, 60);
    auto o = rectPath(10, 10, 50, 50);
    o->areaColour = QColor(0, 255, 0);
    o->gradientOn = 1;
    o->gradientKind = 0;
    o->gradientDirection = 2;
    o->gradientColours = {0xFFFF0000u, 0xFF0000FFu};
    drawAndComposite(c, *o);
    const QRgb top = px(c.output, 30, 10), bottom = px(c.output, 30, 49), mid = px(c.output, 30, 30);
    // Pixel centres sit half a pixel inside the frame, so the edges are
    // within a few steps of the pure colours.
    EXPECT_GE(qRed(top), 245);
    EXPECT_LE(qBlue(top), 10);
    EXPECT_GE(qGreen(top), 1);  // stop alpha 254 lets a trace of white through
    EXPECT_LE(qGreen(top), 2);
    EXPECT_GE(qBlue(bottom), 250);
    EXPECT_LE(qRed(bottom), 8);
    EXPECT_NEAR(qRed(mid), 128, 8);
    EXPECT_EQ(px(c.output, 5, 30), 0xFF000000u);  // outside the area
    // The frame became the control points' bounding box.
    EXPECT_EQ(o->frame, (std::array<double, 4>{10, 10, 50, 50}));
}

TEST(VectorRender, RadialGradientOnlyForDirection0) {
    Canvas c(60, 60);
    auto o = rectPath(10, 10, 50, 50);
    o->gradientOn = 1;
    o->gradientKind = 3;
    o->gradientDirection = 1;
    o->gradientColours = {0xFFFF0000u, 0xFF0000FFu};
    drawAndComposite(c, *o);
    EXPECT_EQ(px(c.output, 30, 30), 0xFFFFFFFFu);
    o->gradientDirection = 0;
    drawAndComposite(c, *o);
    EXPECT_GE(qRed(px(c.output, 30, 30)), 240);  // the centre takes the first colour
    EXPECT_LT(qGreen(px(c.output, 30, 30)), 3);
}

TEST(VectorRender, CompositeIsTheSameAtAnyThreadCount) {
    auto run = [](int threads) {
        setThreadCount(threads);
        // Odd sizes, and an ink box big enough for the parallel blend.
        Canvas c(803, 517, 0xFF203040u);
        auto o = polyPath({{3, 3}, {790, 40}, {300, 510}, {3, 3}}, true);
        o->gradientOn = 1;
        o->gradientKind = 1;
        o->gradientDirection = 1;
        o->gradientColours = {0xFFFF8000u, 0xFF0080FFu};
        o->opacity = 73;
        drawAndComposite(c, *o);
        auto flat = polyPath({{10, 500}, {790, 12}});
        flat->penWidth = 300;
        flat->penColour = QColor(9, 99, 199);
        flat->opacity = 37;
        drawAndComposite(c, *flat);
        return c.output;
    };
    const QImage one = run(1);
    const QImage many = run(8);
    setThreadCount(0);
    EXPECT_TRUE(one == many);
}

TEST(VectorRender, LayerMaskMergeFreesExcludedPixels) {
    Canvas c(40, 20);
    QPainter(&c.layerMask).fillRect(0, 0, 20, 20, QColor(0, 0, 0));  // left half excluded
    auto o = rectPath(5, 5, 35, 15);
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *o, mask, 0, buildPointArray(*o), true);
    EXPECT_FALSE(ink(mask, 10, 10));
    EXPECT_TRUE(ink(mask, 30, 10));
    QImage unmerged = c.freshMask();
    drawObjectMask(c.view, *o, unmerged, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(unmerged, 10, 10));
}

TEST(VectorRender, OpenStrokeCapsAndFollowedPath) {
    Canvas c(100, 40);
    auto o = polyPath({{20, 20}, {80, 20}});
    o->penWidth = 6;
    QImage flat = c.freshMask();
    drawObjectMask(c.view, *o, flat, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(flat, 50, 18));
    EXPECT_FALSE(ink(flat, 18, 20));  // flat caps end at the end point
    o->roundEnds = 1;
    QImage round = c.freshMask();
    drawObjectMask(c.view, *o, round, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(round, 18, 20));
    // A path that a text runs along draws nothing itself.
    VectorObject text;
    o->attachedText = &text;
    QImage none = c.freshMask();
    drawObjectMask(c.view, *o, none, 0, buildPointArray(*o), false);
    EXPECT_EQ(inkCount(none), 0);
}

TEST(VectorRender, TextRunsCompositeByColour) {
    auto makeText = [](QColor a, QColor b) {
        auto t = std::make_unique<VectorObject>(0, 0);
        t->type = kTextType;
        t->count = 2;
        t->origin = {10, 40};
        t->frame = {0, 0, 120, 60};
        t->textBody = std::make_unique<TextBody>();
        auto line = std::make_unique<TextLine>();
        line->height = 30;
        line->characters.push_back(glyph('H', a));
        line->characters.push_back(glyph('H', b));
        t->textBody->lines.push_back(std::move(line));
        return t;
    };
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    Canvas one(120, 60);
    auto t1 = makeText(QColor(red), QColor(red));
    QImage mask = one.freshMask();
    drawObjectMask(one.view, *t1, mask, 0, buildPointArray(*t1), false);
    EXPECT_EQ(inkCount(mask), 0);  // the mask is left free
    const QRect both = boxOf(one.output, red);
    ASSERT_FALSE(both.isEmpty());

    Canvas two(120, 60);
    auto t2 = makeText(QColor(red), QColor(blue));
    QImage mask2 = two.freshMask();
    drawObjectMask(two.view, *t2, mask2, 0, buildPointArray(*t2), false);
    const QRect first = boxOf(two.output, red), second = boxOf(two.output, blue);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_LT(first.right(), second.left());  // the mask was cleared between runs
    EXPECT_EQ(first.left(), both.left());
    EXPECT_EQ(second.right(), both.right());
}

TEST(VectorRender, LineBreakStartsTheNextLineAtTheOrigin) {
    auto t = std::make_unique<VectorObject>(0, 0);
    t->type = kTextType;
    t->origin = {10, 40};
    t->frame = {0, 0, 200, 160};
    t->textBody = std::make_unique<TextBody>();
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255);
    auto l1 = std::make_unique<TextLine>();
    l1->height = 30;
    l1->characters.push_back(glyph('H', QColor(red)));
    l1->characters.push_back(glyph('H', QColor(red)));
    auto br = glyph(13, QColor(red));
    br->lineSpacing = 1.5f;
    l1->characters.push_back(std::move(br));
    auto l2 = std::make_unique<TextLine>();
    l2->height = 40;
    l2->characters.push_back(glyph('H', QColor(blue)));
    t->textBody->lines.push_back(std::move(l1));
    t->textBody->lines.push_back(std::move(l2));
    Canvas c(200, 160);
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *t, mask, 0, buildPointArray(*t), false);
    const QRect a = boxOf(c.output, red), b = boxOf(c.output, blue);
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_EQ(b.left(), a.left());
    EXPECT_EQ(b.top() - a.top(), 60);  // 1.5 x the new line's height 40
}

TEST(VectorRender, OpenArrowheadAtTheStart) {
    Canvas c(200, 100);
    auto o = polyPath({{20, 50}, {180, 50}});
    o->penWidth = 4;
    o->setLineEnd(0, 1);
    o->lineEnds->kind = 0;
    o->lineEnds->size = 5;  // R = h = b = 20, head half-width 10 at the base
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *o, mask, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(mask, 100, 50));  // the whole line
    EXPECT_TRUE(ink(mask, 179, 50));
    EXPECT_TRUE(ink(mask, 30, 42));  // the two strokes of the head
    EXPECT_TRUE(ink(mask, 30, 58));
    EXPECT_FALSE(ink(mask, 170, 42));  // no head at the end
    EXPECT_FALSE(ink(mask, 60, 42));
    o->lineEnds->bothEnds = 1;
    QImage both = c.freshMask();
    drawObjectMask(c.view, *o, both, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(both, 170, 42));
}

TEST(VectorRender, FilledArrowheadsCutTheLineBack) {
    Canvas c(200, 100);
    auto o = polyPath({{20, 50}, {180, 50}});
    o->penWidth = 10;
    o->setLineEnd(0, 1);
    o->lineEnds->bothEnds = 1;  // kind 1: filled heads; R = h = b = 20
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *o, mask, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(mask, 100, 53));  // the line between the bases
    EXPECT_TRUE(ink(mask, 38, 57));   // inside the start triangle
    EXPECT_TRUE(ink(mask, 162, 43));  // inside the end triangle
    EXPECT_FALSE(ink(mask, 23, 53));  // the line does not run under the tips
    EXPECT_FALSE(ink(mask, 177, 53));

    // No curve point farther than h from the start: both heads along the
    // chord, no line.
    auto shortPath = polyPath({{100, 50}, {105, 50}});
    shortPath->penWidth = 10;
    shortPath->setLineEnd(0, 1);
    shortPath->lineEnds->bothEnds = 1;
    QImage m2 = c.freshMask();
    drawObjectMask(c.view, *shortPath, m2, 0, buildPointArray(*shortPath), false);
    EXPECT_TRUE(ink(m2, 115, 50));   // head from P reaches P + h
    EXPECT_TRUE(ink(m2, 90, 50));    // head from E reaches E - h
    EXPECT_FALSE(ink(m2, 102, 56));  // no stroke of width 10 along the line
}

// On a segment much longer than the head, the end head's base must still be
// found on the curve (not on the cubic's continuation past the end point), so
// that the line is cut back there and drawn.
TEST(VectorRender, FilledEndHeadBaseStaysOnALongSegment) {
    Canvas c(1100, 100);
    auto o = polyPath({{20, 50}, {1020, 50}});
    o->penWidth = 10;
    o->setLineEnd(0, 1);
    o->lineEnds->bothEnds = 1;  // kind 1: h = 20
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *o, mask, 0, buildPointArray(*o), false);
    EXPECT_TRUE(ink(mask, 500, 53));  // the line between the bases
    EXPECT_TRUE(ink(mask, 990, 53));
    EXPECT_TRUE(ink(mask, 1008, 50));   // inside the end triangle
    EXPECT_FALSE(ink(mask, 1017, 53));  // the line does not run under the tip
    EXPECT_FALSE(ink(mask, 1030, 50));  // nothing beyond the end point
}

TEST(VectorRender, MotivesAlongAPath) {
    auto makeGroup = [](int mode) {
        auto g = polyPath({{0, 0}, {100, 0}});
        g->groupOn = 1;
        g->repeatMode = mode;
        g->motiveCentre = {5, 5};
        auto child = polyPath({{5, 5}, {7, 5}});  // starts at the motive centre
        child->type = 0;
        g->children.push_back(std::move(child));
        return g;
    };
    struct Case {
        int mode;
        double length, scale, spacing;
        int repeat;
        std::vector<double> xs;
        int storedCount;
        double storedSpacing;
    } cases[] = {
        {1, 0, 1, 0, 4, {0.1, 25, 50, 75}, 4, 25},
        {0, 10, 2, 0, 0, {0.1, 20, 40, 60, 80}, 5, 20},
        {2, 0, 1, 30, 0, {0.1, 100.0 / 3, 200.0 / 3}, 3, 30},
    };
    for (const Case& c : cases) {
        auto g = makeGroup(c.mode);
        g->motiveLength = c.length;
        g->motiveScale = c.scale;
        g->spacing = c.spacing;
        g->repeatCount = c.repeat;
        VectorObjectList members = expandMotives(*g);
        ASSERT_EQ(members.size(), c.xs.size()) << c.mode;
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_NEAR(members[i]->points[0].x(), c.xs[i], 1e-6) << c.mode << " " << i;
            EXPECT_NEAR(members[i]->points[0].y(), 0, 1e-6);
            // Scaled about the centre, direction 0: the end sits 2 x scale further on.
            EXPECT_NEAR(members[i]->points[3].x(), c.xs[i] + 2 * c.scale, 1e-6);
        }
        EXPECT_EQ(g->repeatCount, c.storedCount);
        EXPECT_NEAR(g->spacing, c.storedSpacing, 1e-9);
    }
    // Turned with the path: a path going down turns the motive by 90 degrees.
    auto down = makeGroup(1);
    down->points = {{0, 0}, {0, 33}, {0, 66}, {0, 99}};
    down->repeatCount = 1;
    VectorObjectList turned = expandMotives(*down);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_NEAR(turned[0]->points[3].x(), 0, 1e-6);
    EXPECT_NEAR(turned[0]->points[3].y(), 0.099 + 2, 1e-6);
    // Unknown modes and paths without length give no members.
    auto other = makeGroup(3);
    EXPECT_TRUE(expandMotives(*other).empty());
    auto dot = makeGroup(1);
    dot->points = {{4, 4}, {4, 4}, {4, 4}, {4, 4}};
    dot->repeatCount = 3;
    EXPECT_TRUE(expandMotives(*dot).empty());
    auto hostile = makeGroup(0);
    hostile->motiveLength = 1e-300;  // would ask for an absurd number of copies
    EXPECT_LE(expandMotives(*hostile).size(), 100000u);
}

namespace {

// A document with one layer and one region whose mesh outline is the square
// (0, 0)-(20, 20); objects are drawn in layer 0.
struct CutScene {
    TN3D doc;
    VectorObjectList objects;
    std::vector<int> regionSteps;

    CutScene() {
        doc.setSize(60, 40);
        doc.outputImage.fill(0xFF000000u);
        auto layer = std::make_unique<TLayer>();
        layer->setSize(60, 40);
        auto region = std::make_unique<Data3D3>();
        region->allocateMesh(2, 2, Limits{});
        region->hasMesh = true;
        const QPointF corners[4] = {{0, 0}, {20, 0}, {0, 20}, {20, 20}};
        for (int i = 0; i < 4; ++i) {
            MeshNode* n = region->node(i % 2, i / 2);
            n->x = corners[i].x();
            n->y = corners[i].y();
            n->keyFlag = 1;
        }
        layer->mappings.push_back(std::move(region));
        doc.layers.push_back(std::move(layer));
        doc.vectorObjects = &objects;
    }

    void run() {
        QImage cover = makeMask(60, 40, true);
        TLayer& layer = *doc.layers[0];
        ObjectStepContext ctx{
            doc, layer, 0, 60, 40, cover, layer.shadowCasterMask, 0, [this](int k) { regionSteps.push_back(k); }};
        runLayerObjectSteps(ctx);
    }
};

}  // namespace

TEST(VectorRender, CutObjectsByOverlap) {
    // Column 19 of the region is shared: 10 rows are painted, 11 rows cut.
    for (int rows : {10, 11}) {
        CutScene s;
        auto o = rectPath(19, 0, 30, rows);
        o->areaColour = QColor(255, 255, 255);
        o->cutLayers[0] = 0;
        o->cutLayerCount = 1;
        s.objects.push_back(std::move(o));
        s.run();
        if (rows == 10) {
            EXPECT_TRUE(s.regionSteps.empty());
            EXPECT_EQ(px(s.doc.outputImage, 25, 5), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(s.regionSteps, std::vector<int>{0});
            EXPECT_EQ(px(s.doc.outputImage, 25, 5), 0xFF000000u);
        }
    }
    // Entries that name no region with a mesh are ignored.
    CutScene s;
    auto o = rectPath(0, 0, 30, 30);
    o->areaColour = QColor(255, 255, 255);
    o->cutLayers = {5, -1, 0, -1, -1, -1, -1, -1};
    o->cutLayerCount = 2;  // the 0 in the third entry is not valid
    s.objects.push_back(std::move(o));
    s.run();
    EXPECT_TRUE(s.regionSteps.empty());
    EXPECT_EQ(px(s.doc.outputImage, 25, 5), 0xFFFFFFFFu);
}

TEST(VectorRender, CutTestSeesTheLastSegment) {
    // A straight edge outside the region, then a last segment that bulges
    // back into it: only that segment makes the overlap.
    CutScene s;
    auto o = polyPath({{40, 0}, {40, 10}}, true);
    o->count = 2;
    o->points.insert(o->points.end(), {{-10, 10}, {-10, 0}, {40, 0}});
    o->cutLayers[0] = 0;
    o->cutLayerCount = 1;
    s.objects.push_back(std::move(o));
    s.run();
    EXPECT_EQ(s.regionSteps, std::vector<int>{0});
}

TEST(VectorRender, MaskInkBoundsMatchesAPlainScan) {
    // Odd widths, ink at the edges and in the padding byte, free words
    // between: the word-skipping scan must agree with looking at every bit.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int w : {1, 7, 8, 9, 63, 64, 65, 200, 517}) {
        for (int trial = 0; trial < 20; ++trial) {
            QImage m = makeMask(w, 13, true);
            const int dots = int(next() % 4);
            for (int d = 0; d < dots; ++d) {
                const int x = int(next() % unsigned(w)), y = int(next() % 13u);
                m.scanLine(y)[x >> 3] &= uchar(~(0x80 >> (x & 7)));
            }
            if (w % 8) m.scanLine(5)[w >> 3] &= uchar(0xFF << (8 - w % 8));  // ink-coloured padding: no pixel
            QRect plain;
            for (int y = 0; y < 13; ++y)
                for (int x = 0; x < w; ++x)
                    if (ink(m, x, y)) plain |= QRect(x, y, 1, 1);
            EXPECT_EQ(maskInkBounds(m), plain) << w << " " << trial;
        }
    }
}

TEST(VectorRender, TextAlongAPathIsDrawnOnThePath) {
    auto path = polyPath({{20, 60}, {180, 60}});
    path->frame = {20, 60, 180, 60};
    auto t = std::make_unique<VectorObject>(0, 0);
    t->type = kTextType;
    t->origin = {150, 150};  // far from the path: the glyphs still follow the path
    t->textBody = std::make_unique<TextBody>();
    auto line = std::make_unique<TextLine>();
    line->height = 10;
    const QRgb red = qRgb(255, 0, 0);
    for (int i = 0; i < 3; ++i) line->characters.push_back(glyph('H', QColor(red)));
    t->textBody->lines.push_back(std::move(line));
    t->textBody->followedPath = path.get();
    path->attachedText = t.get();
    layoutText(*t);
    Canvas c(200, 200);
    QImage mask = c.freshMask();
    drawObjectMask(c.view, *path, mask, 0, buildPointArray(*path), false);
    EXPECT_EQ(inkCount(mask), 0);  // the path itself is not drawn
    drawObjectMask(c.view, *t, mask, 0, buildPointArray(*t), false);
    const QRect box = boxOf(c.output, red);
    ASSERT_FALSE(box.isEmpty());
    EXPECT_GE(box.left(), 20);  // the first glyph starts at the path's start
    EXPECT_LE(box.left(), 25);
    EXPECT_LE(box.bottom(), 61);  // standing on the path
    EXPECT_GE(box.bottom(), 55);
    EXPECT_LE(box.right(), 20 + 3 * 20 + 2);
}

TEST(VectorRender, LongPathPointArrayIsTheSameAtAnyThreadCount) {
    auto o = std::make_unique<VectorObject>(0, 0);
    o->type = kPathType;
    o->count = 7000;  // long enough for the parallel conversion
    for (int i = 0; i <= 3 * o->count; ++i) o->points.emplace_back(i * 0.25 - 0.5, std::sin(i) * 1000.5);
    setThreadCount(1);
    const auto one = buildPointArray(*o);
    setThreadCount(8);
    const auto many = buildPointArray(*o);
    setThreadCount(0);
    ASSERT_EQ(one.size(), 21001u);
    EXPECT_EQ(one, many);
    EXPECT_EQ(one[0], QPoint(0, 0));  // -0.5 rounds up to 0
    EXPECT_EQ(one[2], QPoint(0, 910));
}
