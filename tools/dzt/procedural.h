#pragma once
// Procedural pictures for scenes that keep no binaries: a photograph-like
// room with stuffed cushions and draped cloths drawn as shaded surfaces, the
// meshes and region masks that follow those same surfaces, and small textile
// designs (woven checks) to use as stored patterns.
//
// Everything here is deterministic: the same parameters give the same pixels.
#include "tools/dzt/scene.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <vector>

namespace loom::dzt {

// A crease or ridge across a surface: a line in surface coordinates (u, v in
// 0..1) along which the depth dips (negative amplitude) or rises.
struct SurfaceFold {
    QPointF from, to;
    double amplitude = -20;
    double width = 0.06;  // in surface units
};

// A surface in the picture, parametrised over the unit square.
//   cushion: a stuffed square cushion seen slightly from above; `size` is its
//            full width and height, `puff` its dome height, `pinch` how far
//            the sides curve in.
//   drape:   a cloth hanging from its top edge with `waves` vertical folds of
//            depth `puff`, swinging out by `sway` pixels at the bottom.
struct Surface {
    enum class Kind { Cushion, Drape } kind = Kind::Cushion;
    QPointF centre;
    QSizeF size;
    double puff = 60;
    double pinch = 0.12;
    double tilt = 0.35;  // how much depth lifts the picture position (view from above)
    int waves = 5;
    double sway = 20;
    QColor colour = QColor(214, 206, 190);
    std::vector<SurfaceFold> folds;

    // Picture position and depth of surface point (u, v).
    QPointF map(double u, double v, double* depth = nullptr) const;
};

struct RoomLook {
    QColor wallTop = QColor(196, 188, 176);
    QColor wallBottom = QColor(150, 140, 128);
    QColor floor = QColor(112, 92, 74);
    double horizon = 0.62;  // floor line as a fraction of the height
    int noise = 3;          // amplitude of the film grain, 0 = none
    unsigned seed = 1;
};

// Paints the room and the surfaces (in order, later ones in front) into a
// new ARGB32 picture. Null on allocation failure.
QImage paintRoom(int width, int height, const RoomLook& look, const std::vector<Surface>& surfaces);

// A mesh of `columns` x `rows` nodes over the part `area` (u0, v0, u1, v1 in
// surface units) of `surface`. Key rows and columns lie every `keyStep`
// nodes plus the last ones; with `allNodes` every node holds its exact
// position (and is a key node), otherwise only the key lattice is filled and
// the renderer interpolates the rest.
void sampleMesh(const Surface& surface, const QRectF& area, int columns, int rows, int keyStepX, int keyStepY,
                bool allNodes, MappingSpec& out);

// The region of `area` of `surface` as a 1-bit mask of the given size: 0
// inside, 1 outside.
QImage surfaceMask(const Surface& surface, const QRectF& area, int width, int height);

// An ARGB32 picture into which callers paint dark shapes, and its conversion
// to a 1-bit mask (dark or opaque-dark pixels become 0 = marked).
QImage maskCanvas(int width, int height);
QImage maskFromCanvas(const QImage& canvas);

// A woven check: warp and weft bands of `cell` pixels cycling through
// `colours`, interlaced in a 2/2 twill. With `grey` the result is the
// brightness of the weave (for reliefs).
QImage wovenCheck(int width, int height, int cell, const std::vector<QColor>& colours, bool grey = false);

// A vertical or horizontal two-colour gradient.
QImage gradientPicture(int width, int height, const QColor& from, const QColor& to, bool vertical);

}  // namespace loom::dzt
