#pragma once
// Drawing of vector objects: each object becomes ink on a 1-bit mask of the
// document's size (bit 1 free, 0 ink), then a flat colour or a gradient is
// painted through that mask into the output picture. Texts composite each run
// of same-coloured characters themselves. Line ends and motive groups are
// turned into further geometry first.
//
// These need a QGuiApplication (fonts, painter).
#include "vector/vector_object.h"

#include <QImage>
#include <QPen>
#include <QPoint>
#include <QRect>
#include <QRgb>

#include <vector>

class QPainter;

namespace loom {

class TN3D;

// The parts of a document the drawing reads and writes. Building it from a
// TN3D keeps the drawing testable without a loaded template.
struct VectorCanvas {
    QImage* outputImage = nullptr;      // ARGB32, written by compositing
    const QImage* layerMask = nullptr;  // Mono, may be null
    bool layerMaskLimitsCover = false;
    int width = 0;
    int height = 0;

    static VectorCanvas of(TN3D& doc);
};

// Inclusive integer rectangle.
struct IntRect {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Integer point array of an object: entry i is control point i rounded to
// the nearest integer (halves upward). Texts get 5 entries (0, 0). A path of
// n segments gets 3n+1 entries, or 3n+4 when it is closed with pen style 0
// (a group member's array, `memberForm`, has 3n+4 whenever it is closed);
// a closed path with pen style 0 has entries 3n..3n+3 repeating entries 0..3
// (the path returns to its start and repeats its first segment). A path without its control points gives an empty array.
// Coordinates that are not finite or far outside any picture are pinned to
// +-2^24 so the conversion is always defined.
std::vector<QPoint> buildPointArray(const VectorObject& o, bool memberForm = false);

// Pen caps, joins, style and custom dash pattern of a path.
void setUpPen(const VectorObject& o, QPen& pen);

// Extent of a text's composite rectangle.
IntRect textExtent(const VectorObject& text);

// Paints g's gradient (kinds 0..3, directions 0..3) inside g's path,
// intersected with the given rectangle; combinations outside the table paint
// nothing.
void fillGradient(QPainter& painter, const VectorObject& g, const std::vector<QPointF>& points, int count, int left,
                  int top, int right, int bottom);

// Draws object o into `mask` (a Mono mask of the canvas size filled with 1 by
// the caller). Texts are composited run by run here and leave the mask free.
// `layerMaskFlag` is the layer's layerMaskOn. A null mask or a mask of another
// size draws nothing.
void drawObjectMask(const VectorCanvas& canvas, VectorObject& o, QImage& mask, QRgb referenceColour,
                    const std::vector<QPoint>& points, bool layerMaskFlag, bool alternative = false);
void drawObjectMask(TN3D& doc, VectorObject& o, QImage& mask, QRgb referenceColour, const std::vector<QPoint>& points,
                    bool layerMaskFlag, bool alternative = false);

// Paints `colour` (or a gradient made from `gradient`) into the output picture
// wherever `mask` holds ink, blended by `opacity` percent; alpha becomes 255
// there. Inside textExtent(extent) when an extent object is given, else the
// whole picture. Runs over columns in parallel; the result does not depend on
// the thread count.
void compositeThroughMask(const VectorCanvas& canvas, const QImage& mask, const QColor& colour, int opacity,
                          const VectorObject* extent, VectorObject* gradient, const std::vector<QPoint>* points);
void compositeThroughMask(TN3D& doc, const QImage& mask, const QColor& colour, int opacity, const VectorObject* extent,
                          VectorObject* gradient, const std::vector<QPoint>* points);

// The smallest rectangle holding every ink (0) bit of a mask; empty when the
// mask is all free.
QRect maskInkBounds(const QImage& mask);

// Draws open path o (lineEndMode >= 1, with a LineEndStyle) and its arrowheads
// through `painter` (on a mask; the caller has set o's ink pen and no brush).
// o itself is not changed. docWidth/docHeight bound the end head.
void drawLineEnds(QPainter& painter, const VectorObject& o, int docWidth, int docHeight);

// The members of group g, scaled about its motive centre and placed along its
// path. Stores the count used in g.repeatCount (modes 0 and 2) and the
// spacing in g.spacing (modes 0 and 1). Repeat modes other than 0..2, and
// paths without length, give no members.
VectorObjectList expandMotives(VectorObject& g);

}  // namespace loom
