#pragma once
// Helpers shared by the vector drawing files; not part of the public drawing
// interface.
#include "render/overlay/vector_render.h"

#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointF>

#include <vector>

namespace loom::detail {

// Masks carry the black (0) / white (1) colour table, so the painter draws
// ink (bit 0) in black and the free value (bit 1) in white. (Qt's color0 and
// color1 are the other way round as colours and are not used here.)

// Coordinates beyond this are damage: pinned here so integer conversion and
// the rasteriser's fixed-point arithmetic stay defined.
inline constexpr double kPointLimit = 16777216.0;  // 2^24
// Wider pens are refused by Qt (and cover any sensible picture anyway).
inline constexpr double kMaxPenWidth = 32767.0;  // Qt refuses wider pens

int roundHalfUp(double v);
QPointF safePoint(const QPointF& p);
int truncToInt(double v);
double safePenWidth(double w);
// Start at point 0, one cubic segment per following triple, `segments` of
// them; empty when the points do not reach. Non-zero winding fill.
QPainterPath pathFromPoints(const std::vector<QPointF>& pts, int segments);
QPainterPath pathFromPoints(const std::vector<QPoint>& pts, int segments);
// The fixed paint device that all text is measured on.
const QImage& measuringDevice();
// A character's font as drawn: point size 0 counts as 1.
QFont drawingFont(const QFont& f);
// mask |= ~layerMask when the layer honours the layer mask and the document
// lets it limit the cover.
void mergeLayerMask(const VectorCanvas& canvas, QImage& mask, bool layerMaskFlag);

}  // namespace loom::detail
