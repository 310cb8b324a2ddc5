/*
 * Draws synthetic pictures and derives meshes and masks that fit them. Surface::map is the shared
 * core: it turns a surface position (u, v), each running 0 to 1, into a picture position and a
 * depth. paintRoom shades surfaces through it, sampleMesh reads mesh nodes from it and surfaceMask
 * traces a region's outline with it, so all three agree as long as they are given the same
 * Surface. Masks go through a white canvas on which black marks the region, then become one bit
 * per pixel. The noise comes from a seeded generator, so equal input repeats the same grain.
 */
#include "tools/dzt/procedural.h"

#include "core/mask_bits.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace loom::dzt {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Projects the point on the line through a and b, then clamps t so that points beyond an end
// measure to that end. For a = (0, 0), b = (1, 0) and the point (1.5, 0), t goes from 1.5 to 1 and
// the distance is 0.5. A segment of no length keeps t = 0 and measures to a.
double segmentDistance(double u, double v, const QPointF& a, const QPointF& b) {
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((u - a.x()) * dx + (v - a.y()) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double px = a.x() + t * dx - u, py = a.y() + t * dy - v;
    return std::sqrt(px * px + py * py);
}

// Clamping comes first so that adding 0.5 and truncating rounds correctly: 254.6 gives 255, and
// 300 becomes 255.5 and then 255.
int channel(double v) { return int(std::clamp(v, 0.0, 255.0) + 0.5); }

// Outline of `area` of the surface as a closed polygon, in picture pixels.
QPolygonF outline(const Surface& s, const QRectF& area, int steps) {
    QPolygonF poly;
    const double u0 = area.left(), v0 = area.top(), u1 = area.right(), v1 = area.bottom();
    // Each side starts at its own corner and stops one step short of the next, so no corner
    // appears twice. The result has 4 * steps points; drawPolygon joins the last to the first.
    for (int i = 0; i < steps; ++i) poly << s.map(u0 + (u1 - u0) * i / steps, v0);
    for (int i = 0; i < steps; ++i) poly << s.map(u1, v0 + (v1 - v0) * i / steps);
    for (int i = 0; i < steps; ++i) poly << s.map(u1 - (u1 - u0) * i / steps, v1);
    for (int i = 0; i < steps; ++i) poly << s.map(u0, v1 - (v1 - v0) * i / steps);
    return poly;
}

void paintSurface(QPainter& p, const Surface& s, int cellsX, int cellsY) {
    // A soft shadow first, so the surface seems to rest on something: under a
    // cushion on the floor, behind a cloth on the wall.
    const QPolygonF rim = outline(s, QRectF(0, 0, 1, 1), 48);
    const QRectF bounds = rim.boundingRect();
    // The painter is shared between surfaces, and the previous one leaves its rim pen set. Without
    // this the shadow would get an outline.
    p.setPen(Qt::NoPen);
    if (s.kind == Surface::Kind::Cushion) {
        const QPointF c(bounds.center().x() + bounds.width() * 0.04, bounds.bottom() - bounds.height() * 0.06);
        const double rx = bounds.width() * 0.58, ry = bounds.height() * 0.2;
        // The gradient and the circle are both of unit size. Scaling the painter by rx and ry
        // stretches them together into an ellipse that fades out exactly at its edge.
        QRadialGradient g(QPointF(0, 0), 1.0);
        g.setColorAt(0.0, QColor(0, 0, 0, 130));
        g.setColorAt(0.75, QColor(0, 0, 0, 50));
        g.setColorAt(1.0, QColor(0, 0, 0, 0));
        p.save();
        p.translate(c);
        p.scale(rx, ry);
        p.setBrush(g);
        p.drawEllipse(QPointF(0, 0), 1.0, 1.0);
        p.restore();
    } else {
        const double step = std::max(bounds.width(), bounds.height()) * 0.004;
        // Three faint copies shifted right and down, the farthest first. Where they overlap they
        // add up, so the shadow is darkest near the surface. A longer side of 1000 pixels gives a
        // step of 4 and shifts of (12, 18), (8, 12) and (4, 6).
        for (int i = 3; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 28));
            p.drawPolygon(rim.translated(step * i, step * i * 1.5));
        }
    }
    // The surface as small shaded quads: Lambert light on the normal of each
    // cell, with a little sheen. The light is the renderer's own (10, -20, 30)
    // in (x right, y down, depth up): from the upper right and the front, so
    // the photograph's shading and the mesh's agree.
    const double lx = 10, ly = -20, lz = 30;
    const double ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    // There is no depth test: where a surface overlaps itself in the picture, cells of a later row
    // or column cover earlier ones.
    for (int j = 0; j < cellsY; ++j) {
        for (int i = 0; i < cellsX; ++i) {
            const double u0 = double(i) / cellsX, u1 = double(i + 1) / cellsX;
            const double v0 = double(j) / cellsY, v1 = double(j + 1) / cellsY;
            double d00, d10, d11, d01;
            const QPointF a = s.map(u0, v0, &d00), b = s.map(u1, v0, &d10), c = s.map(u1, v1, &d11),
                          d = s.map(u0, v1, &d01);
            // Normal of the cell from its diagonals (x right, y down, depth up).
            const double ex = c.x() - a.x(), ey = c.y() - a.y(), ez = d11 - d00;
            const double fx = d.x() - b.x(), fy = d.y() - b.y(), fz = d01 - d10;
            double nx = ey * fz - ez * fy, ny = ez * fx - ex * fz, nz = ex * fy - ey * fx;
            // A cell that is turned over in the picture gives a normal pointing away from the
            // viewer. Flipping it lights the cell as if seen from the front.
            if (nz < 0) {
                nx = -nx;
                ny = -ny;
                nz = -nz;
            }
            const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
            // A cell collapsed to nothing has no normal, so it counts as fully lit instead of
            // dividing by zero.
            double lambert = nl > 0 ? (nx * lx + ny * ly + nz * lz) / (nl * ll) : 1;
            lambert = std::max(0.0, lambert);
            // The 0.30 keeps cells facing away from going black, and the 24th power adds sheen
            // only close to the light's direction. A flat cell has lambert 30 / 37.4 = 0.80 and
            // light of about 0.93. The peak is 1.26, which is why channel() has to clamp.
            const double light = 0.30 + 0.78 * lambert + 0.18 * std::pow(lambert, 24);
            const QColor col(channel(s.colour.red() * light), channel(s.colour.green() * light),
                             channel(s.colour.blue() * light));
            QPolygonF q;
            q << a << b << c << d;
            // Neighbouring cells share their corners exactly, so filling
            // without antialiasing leaves no seams.
            p.setBrush(col);
            p.drawConvexPolygon(q);
        }
    }
    // A darker seam along the rim, as cushions and hems have.
    p.setRenderHint(QPainter::Antialiasing, true);
    // The last cell's brush is still set and would fill the whole surface when the rim is drawn as
    // a polygon.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(s.colour.red() / 3, s.colour.green() / 3, s.colour.blue() / 3, 150), 2.0));
    p.drawPolygon(rim);
}

// A linear congruential step that relies on unsigned wraparound at 32 bits. The low bits of such a
// generator repeat quickly, so the lowest 8 are dropped and 24 remain.
std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

}  // namespace

QPointF Surface::map(double u, double v, double* depthOut) const {
    double x, y, depth;
    const double w = size.width(), h = size.height();
    if (kind == Kind::Cushion) {
        const double s = 2 * u - 1, t = 2 * v - 1;
        // The corners stay at the full half width while the middle of each side is drawn in by
        // pinch. With w = 200 and pinch = 0.1 a corner lies 100 pixels from the centre line and
        // the middle of a side 90.
        x = centre.x() + 0.5 * w * s * (1 - pinch * (1 - t * t));
        y = centre.y() + 0.5 * h * t * (1 - pinch * (1 - s * s));
        // Depth is puff at the centre and falls to 0 along the whole rim, before folds are added.
        depth = puff * (1 - s * s) * (1 - t * t);
    } else {
        // Hangs from the top edge; folds deepen and swing out towards the hem.
        const double fall = 0.25 + 0.75 * v;
        depth = puff * fall * std::sin(2 * kPi * waves * u);
        // The sway grows with the square of v and vanishes at both side edges, so the top stays
        // put and the middle of the hem moves most. The last term shifts raised parts sideways a
        // little.
        x = centre.x() + w * (u - 0.5) + sway * v * v * std::sin(kPi * u) + 0.15 * depth * fall;
        // The top edge sags by up to 4% of the height between its corners; the sag fades to
        // nothing at the hem.
        y = centre.y() + h * (v - 0.5) + 0.04 * h * std::sin(kPi * u) * (1 - v);
    }
    for (const SurfaceFold& f : folds) {
        // Distance is measured in (u, v) and then in fold widths, so a fold keeps its place on the
        // surface at any picture size. One width away, exp(-1) leaves 37% of the amplitude. The
        // lower limit prevents division by zero.
        const double d = segmentDistance(u, v, f.from, f.to) / std::max(f.width, 1e-6);
        depth += f.amplitude * std::exp(-d * d);
    }
    // This must follow the folds, so that they move the picture position too. With y pointing
    // down, a positive tilt lifts raised points up the picture.
    y -= tilt * depth;
    if (depthOut) *depthOut = depth;
    return QPointF(x, y);
}

QImage paintRoom(int width, int height, const RoomLook& look, const std::vector<Surface>& surfaces) {
    QImage img(width, height, QImage::Format_ARGB32);
    if (img.isNull()) return img;
    {
        // The block ends the painter before the noise loop below writes to the pixels directly.
        QPainter p(&img);
        const double horizon = height * look.horizon;
        QLinearGradient wall(0, 0, 0, horizon);
        wall.setColorAt(0, look.wallTop);
        wall.setColorAt(1, look.wallBottom);
        p.fillRect(QRectF(0, 0, width, horizon), wall);
        QLinearGradient floor(0, horizon, 0, height);
        floor.setColorAt(0, look.floor.darker(115));
        floor.setColorAt(1, look.floor.lighter(112));
        p.fillRect(QRectF(0, horizon, width, height - horizon), floor);
        // A window's light falling on the wall.
        QRadialGradient glow(QPointF(width * 0.22, height * 0.18), std::max(width, height) * 0.55);
        glow.setColorAt(0, QColor(255, 250, 235, 70));
        glow.setColorAt(1, QColor(255, 250, 235, 0));
        p.fillRect(QRectF(0, 0, width, height), glow);
        // Surfaces are painted in list order, so a later one covers an earlier one.
        for (const Surface& s : surfaces) {
            // Cells of about five pixels keep the shading smooth.
            const QRectF b = outline(s, QRectF(0, 0, 1, 1), 16).boundingRect();
            // A surface 1000 pixels wide gets 200 cells across. The upper limits bound the work,
            // so cells grow past five pixels above 4000 pixels in width or 3000 in height.
            paintSurface(p, s, std::clamp(int(b.width() / 5), 16, 800), std::clamp(int(b.height() / 5), 16, 600));
        }
    }
    if (look.noise > 0) {
        std::uint32_t state = look.seed * 2654435761u + 12345u;
        const int amp = look.noise;
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < width; ++x) {
                // With amp = 3 the remainder is 0 to 6 and n is -3 to 3. One draw serves all three
                // channels, so the grain changes brightness and not hue.
                const int n = int(nextRandom(state) % std::uint32_t(2 * amp + 1)) - amp;
                const QRgb c = row[x];
                row[x] = qRgb(std::clamp(qRed(c) + n, 0, 255), std::clamp(qGreen(c) + n, 0, 255),
                              std::clamp(qBlue(c) + n, 0, 255));
            }
        }
    }
    return img;
}

void sampleMesh(const Surface& surface, const QRectF& area, int columns, int rows, int keyStepX, int keyStepY,
                bool allNodes, MappingSpec& out) {
    out.xUnitCount = columns;
    out.yUnitCount = rows;
    out.hasMesh = true;
    // Nodes are stored row by row. A column or row count of zero or less gives an empty list, and
    // the loops then store nothing.
    out.nodes.assign(std::size_t(std::max(columns, 0)) * std::size_t(std::max(rows, 0)), MeshNodeSpec{});
    for (int y = 0; y < rows; ++y) {
        // The last row is a key one even if the step misses it: 40 rows with a step of 10 give 0,
        // 10, 20, 30 and 39. A step of 0 leaves just the last. Columns follow the same rule.
        const bool keyRow = allNodes || y == rows - 1 || (keyStepY > 0 && y % keyStepY == 0);
        for (int x = 0; x < columns; ++x) {
            const bool keyCol = allNodes || x == columns - 1 || (keyStepX > 0 && x % keyStepX == 0);
            // Only lattice nodes carry the key flag: a flag on (0, y) or (x, 0)
            // is what makes a row or column a key one.
            const bool key = keyRow && keyCol;
            // Nodes passed over here keep the default MeshNodeSpec from the assign above, so their
            // positions are not sampled.
            if (!key && !allNodes) continue;
            // Dividing by columns - 1 puts the last node exactly on the area's right edge. A
            // single column sits on the left edge, which avoids dividing by zero.
            const double u = area.left() + area.width() * (columns > 1 ? double(x) / (columns - 1) : 0);
            const double v = area.top() + area.height() * (rows > 1 ? double(y) / (rows - 1) : 0);
            double depth = 0;
            const QPointF p = surface.map(u, v, &depth);
            MeshNodeSpec& n = out.nodes[std::size_t(y) * std::size_t(columns) + std::size_t(x)];
            n.x = p.x();
            n.y = p.y();
            n.depth = depth;
            n.key = key;
        }
    }
}

QImage maskCanvas(int width, int height) {
    QImage img(width, height, QImage::Format_ARGB32);
    if (!img.isNull()) img.fill(Qt::white);
    return img;
}

QImage maskFromCanvas(const QImage& canvas) {
    const QImage src = canvas.convertToFormat(QImage::Format_ARGB32);
    QImage mask(src.width(), src.height(), QImage::Format_Mono);
    if (mask.isNull()) return mask;
    mask.setColor(0, qRgb(0, 0, 0));
    // Index 1 is white and means unmarked, so a marked pixel is a 0 bit and the mask looks like
    // its canvas.
    mask.setColor(1, qRgb(255, 255, 255));
    for (int y = 0; y < src.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        uchar* out = mask.scanLine(y);
        // A new QImage holds undefined pixels, and the loop touches only the unmarked ones, so the
        // row has to start at zero.
        std::memset(out, 0, std::size_t(mask.bytesPerLine()));
        for (int x = 0; x < src.width(); ++x) {
            const QRgb c = in[x];
            // Marked means at least half opaque and darker than mid grey. Pure red has qGray 87
            // and is marked, while a transparent black pixel is not.
            const bool marked = qAlpha(c) >= 128 && qGray(c) < 128;
            if (!marked) setMaskBit(out, x);
        }
    }
    return mask;
}

QImage surfaceMask(const Surface& surface, const QRectF& area, int width, int height) {
    QImage canvas = maskCanvas(width, height);
    if (canvas.isNull()) return QImage();
    {
        QPainter p(&canvas);
        // Without antialiasing the pixels are purely black or white, so the threshold in
        // maskFromCanvas has no blurred edge to decide on.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPolygon(outline(surface, area, 64));
    }
    return maskFromCanvas(canvas);
}

QImage wovenCheck(int width, int height, int cell, const std::vector<QColor>& colours, bool grey) {
    QImage img(width, height, QImage::Format_ARGB32);
    if (img.isNull()) return img;
    const std::vector<QColor> cols =
        colours.empty() ? std::vector<QColor>{QColor(40, 60, 110), QColor(200, 190, 160)} : colours;
    cell = std::max(cell, 1);
    const int n = int(cols.size());
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Both thread directions use the same colour list, but the warp starts one entry further
        // on. With two colours the first cell mixes both and the cell to its right is a single
        // colour.
        const QColor& weft = cols[std::size_t((y / cell) % n)];
        for (int x = 0; x < width; ++x) {
            const QColor& warp = cols[std::size_t((x / cell + 1) % n)];
            // 2/2 twill: the warp floats over two picks, then under two,
            // shifted by one thread per pick.
            const int threadX = x / 2, threadY = y / 2;
            // The sum of the thread numbers shifts the float by one thread per row, which makes
            // the diagonal. Threads are 2 pixels wide, so the weave repeats every 8 pixels.
            const bool warpUp = ((threadX + threadY) & 3) < 2;
            const QColor& c = warpUp ? warp : weft;
            // Thread edges a little darker, so the weave reads as cloth.
            const double shade = ((x & 1) == 0 || (y & 1) == 0) ? 0.92 : 1.0;
            if (grey) {
                // Dividing by 0.92 makes the darker thread edges come out at exactly 150 or 110,
                // and the remaining pixels at 163 or 120. The colour list has no effect here.
                const int g = channel((warpUp ? 150 : 110) * shade / 0.92);
                row[x] = qRgb(g, g, g);
            } else {
                row[x] = qRgb(channel(c.red() * shade), channel(c.green() * shade), channel(c.blue() * shade));
            }
        }
    }
    return img;
}

QImage gradientPicture(int width, int height, const QColor& from, const QColor& to, bool vertical) {
    QImage img(width, height, QImage::Format_ARGB32);
    if (img.isNull()) return img;
    QPainter p(&img);
    // The end point lies on one axis, so the colour changes from top to bottom or from left to
    // right and is constant across.
    QLinearGradient g(0, 0, vertical ? 0 : width, vertical ? height : 0);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(img.rect(), g);
    return img;
}

}  // namespace loom::dzt
