// The vector object step of a layer pass: each object of the layer is either
// painted (shape mask, cover masks, colour) or, when it cuts one of the
// regions it names, stands in for those regions at its place in the
// painting order.
#include "render/writable_bits.h"
#include "render/object_step.h"

#include "document/data3d3.h"
#include "document/tlayer.h"
#include "document/tn3d.h"
#include "render/blit.h"
#include "render/image_helpers.h"
#include "vector/vector_object_set.h"
#include "render/overlay/vector_render.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include <algorithm>
#include <new>
#include <bit>
#include <cmath>

namespace loom {

namespace {

// The mesh's outline runs through its key nodes, clockwise from the top-left;
// longer outlines are cut off here.
constexpr int kMaxOutlinePoints = 340;
// More than this many shared pixels make an object cut its region.
constexpr int kOverlapPixels = 10;

QPolygon meshOutline(const Data3D3& region) {
    QPolygon poly;
    const int cols = region.xUnitCount, rows = region.yUnitCount;
    auto add = [&](int x, int y) {
        if (poly.size() >= kMaxOutlinePoints) return;
        const MeshNode* node = region.node(x, y);
        if (!node || !node->keyFlag) return;
        auto tr = [](double v) {
            return std::isfinite(v) ? int(std::trunc(std::clamp(v, -16777216.0, 16777216.0))) : 0;
        };
        poly << QPoint(tr(node->x), tr(node->y));
    };
    if (cols <= 0 || rows <= 0) return poly;
    for (int x = 0; x < cols; ++x) add(x, 0);
    for (int y = 1; y < rows; ++y) add(cols - 1, y);
    for (int x = cols - 2; x >= 0; --x) add(x, rows - 1);
    for (int y = rows - 2; y >= 1; --y) add(0, y);
    return poly;
}

// Counts the pixels inside both the region's outline and the object's path,
// stopping once the count passes the overlap threshold.
bool overlaps(const Data3D3& region, const std::vector<QPoint>& pts, int segments, int w, int h) {
    if (segments < 1 || pts.size() < std::size_t(segments) * 3 + 1) return false;
    QImage outline = makeMask(w, h, false);
    QImage shape = makeMask(w, h, false);
    // Without the masks the overlap cannot be told, and guessing would change
    // which regions the object draws over: the shortage ends the render.
    if (outline.isNull() || shape.isNull()) throw std::bad_alloc();
    {
        QPainter p(&outline);
        if (!p.isActive()) throw std::bad_alloc();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255));
        p.drawPolygon(meshOutline(region), Qt::WindingFill);
    }
    {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.moveTo(pts[0]);
        for (std::size_t i = 1; i < std::size_t(segments) * 3; i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
        QPainter p(&shape);
        if (!p.isActive()) throw std::bad_alloc();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255));
        p.drawPath(path);
    }
    // Inside is 1 in both; count the common bits a byte at a time, ignoring
    // the padding bits past the width.
    const int fullBytes = w / 8;
    const int restBits = w % 8;
    const uchar lastMask = uchar(0xFF << (8 - restBits));
    int count = 0;
    for (int y = 0; y < h; ++y) {
        const uchar* a = outline.constScanLine(y);
        const uchar* b = shape.constScanLine(y);
        for (int i = 0; i < fullBytes; ++i) {
            const uchar both = a[i] & b[i];
            if (both) count += std::popcount(unsigned(both));
        }
        if (restBits) count += std::popcount(unsigned(a[fullBytes] & b[fullBytes] & lastMask));
        if (count > kOverlapPixels) return true;
    }
    return false;
}

bool cutsRegion(const VectorObject& o, const std::vector<QPoint>& pts, const Data3D3& region, int w, int h) {
    if (overlaps(region, pts, o.count, w, h)) return true;
    if (!o.hasChildren()) return false;
    VectorObject& group = const_cast<VectorObject&>(o);
    VectorObjectList members = expandMotives(group);
    for (auto& m : members) {
        m->opacity = o.opacity;
        const std::vector<QPoint> mp = buildPointArray(*m, true);
        if (overlaps(region, mp, m->count, w, h)) return true;
    }
    return false;
}

// dst &= src over the whole bytes that cover `box` (both masks of one size).
void andMaskBox(QImage& dst, const QImage& src, const QRect& box) {
    if (box.isEmpty() || !isMask(dst) || !isMask(src) || dst.size() != src.size()) return;
    const int b0 = box.left() >> 3, b1 = box.right() >> 3;
    uchar* const bits = writableBits(dst);  // a shared mask gets its own copy here
    const qsizetype bpl = dst.bytesPerLine();
    for (int y = box.top(); y <= box.bottom(); ++y) {
        uchar* d = bits + y * bpl;
        const uchar* s = src.constScanLine(y);
        for (int b = b0; b <= b1; ++b) d[b] &= s[b];
    }
}

int validCutCount(const VectorObject& o) { return std::clamp(o.cutLayerCount, 0, 8); }

void runObjectStep(ObjectStepContext& ctx, const VectorCanvas& canvas, QImage& shape, VectorObject& o) {
    const int w = ctx.width, h = ctx.height;
    std::vector<QPoint> pts = buildPointArray(o);

    bool draw = true;
    const auto& mappings = ctx.layer.mappings;
    for (int e = 0; e < validCutCount(o) && draw; ++e) {
        const int k = o.cutLayers[std::size_t(e)];
        if (k < 0 || std::size_t(k) >= mappings.size() || !mappings[std::size_t(k)]->hasMesh) continue;
        if (cutsRegion(o, pts, *mappings[std::size_t(k)], w, h)) draw = false;
    }

    if (!draw) {
        for (std::size_t k = 0; k < mappings.size(); ++k) {
            const bool named = std::find(o.cutLayers.begin(), o.cutLayers.begin() + validCutCount(o), int(k)) !=
                               o.cutLayers.begin() + validCutCount(o);
            if (named && !mappings[k]->drawnThisPass && ctx.runRegionStep) ctx.runRegionStep(int(k));
        }
        return;
    }

    shape.fill(1);
    const bool layerMaskOn = ctx.layer.layerMaskOn;
    if (o.closed || !o.hasChildren()) drawObjectMask(canvas, o, shape, ctx.referenceColour, pts, layerMaskOn, false);
    bool memberGradient = false;
    if (o.hasChildren()) {
        VectorObjectList members = expandMotives(o);
        for (auto& m : members) {
            memberGradient = memberGradient || m->gradientOn;
            m->opacity = o.opacity;
            const std::vector<QPoint> mp = buildPointArray(*m, true);
            drawObjectMask(canvas, *m, shape, ctx.referenceColour, mp, layerMaskOn, false);
        }
    }
    // Rows and bytes outside the shape's ink are all free and would AND to
    // no change, so only its box is combined.
    const QRect ink = maskInkBounds(shape);
    andMaskBox(ctx.coverMask, shape, ink);
    andMaskBox(ctx.shadowCasterMask, shape, ink);
    if (o.isText()) return;  // texts composited their runs while drawing

    const bool gradientCall = (o.closed && o.gradientOn && !o.hasChildren()) || (!o.closed && memberGradient);
    if (gradientCall) {
        pts = buildPointArray(o);
        compositeThroughMask(canvas, shape, o.closed ? o.areaColour : o.penColour, o.opacity, nullptr, &o, &pts);
        return;
    }
    if (o.hasChildren() && !o.penColour.isValid()) o.penColour = o.areaColour;
    compositeThroughMask(canvas, shape, o.closed ? o.areaColour : o.penColour, o.opacity, nullptr, nullptr, nullptr);
}

}  // namespace

void runLayerObjectSteps(ObjectStepContext& ctx) {
    // The editor's hide marks count only while its hide flag is set, which
    // the loader's reset clears: every object of the layer is drawn.
    VectorObjectList* objects = ctx.doc.vectorObjects;
    if (!objects || ctx.width <= 0 || ctx.height <= 0) return;
    const VectorCanvas canvas = VectorCanvas::of(ctx.doc);
    // One shape mask serves every object of the pass; each starts all free.
    QImage shape;
    for (auto& o : *objects) {
        if (!o || o->layerIndex != ctx.layerIndex) continue;
        if (shape.isNull()) {
            shape = makeMask(ctx.width, ctx.height, true);
            if (shape.isNull()) throw std::bad_alloc();  // the layer's objects cannot be drawn without it
        }
        runObjectStep(ctx, canvas, shape, *o);
    }
}

}  // namespace loom
