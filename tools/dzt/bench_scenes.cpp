/*
 * Builds synthetic templates in memory: three large room scenes for timing and a set of tiny seed
 * files spread over many format versions. A scene function fills a Scene with pictures, layers,
 * mappings and vector objects, and writeTemplate turns it into bytes. The large scenes go through
 * cached(), which keeps the bytes for each scene and scale; the seeds are built anew on each call.
 * Positions in the large scenes are laid out for a 4000 x 3000 picture and multiplied by the
 * scale. The content follows from the arguments and fixed numbers, with no random values drawn
 * here.
 */
#include "tools/dzt/bench_scenes.h"

#include "tools/dzt/procedural.h"
#include "tools/dzt/writer.h"

#include <QPainter>

#include <map>
#include <mutex>

#include <cmath>

namespace loom::dzt {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A closed circle of four cubic segments (13 control points).
std::vector<QPointF> circlePoints(double cx, double cy, double r) {
    // With handles of this length a cubic follows a quarter circle closely; a radius of 100 gives
    // 55.2. The last of the points repeats the first to close the curve.
    const double k = 0.5522847498 * r;
    return {QPointF(cx + r, cy),     QPointF(cx + r, cy + k), QPointF(cx + k, cy + r), QPointF(cx, cy + r),
            QPointF(cx - k, cy + r), QPointF(cx - r, cy + k), QPointF(cx - r, cy),     QPointF(cx - r, cy - k),
            QPointF(cx - k, cy - r), QPointF(cx, cy - r),     QPointF(cx + k, cy - r), QPointF(cx + r, cy - k),
            QPointF(cx + r, cy)};
}

// An open wave of `segments` cubic segments from (x, y) to the right.
std::vector<QPointF> wavePoints(double x, double y, double length, double amplitude, int segments) {
    std::vector<QPointF> pts{QPointF(x, y)};
    // Both handles of a segment lie on the same side at full amplitude, so the curve itself
    // reaches three quarters of it: amplitude 40 gives crests of 30. Changing the sign from one
    // segment to the next keeps the handles in line across each join, which makes the wave smooth
    // there.
    const double step = length / segments;
    for (int s = 0; s < segments; ++s) {
        const double x0 = x + s * step;
        const double sign = (s % 2 == 0) ? -1 : 1;
        pts.emplace_back(x0 + step / 3, y + sign * amplitude);
        pts.emplace_back(x0 + 2 * step / 3, y + sign * amplitude);
        pts.emplace_back(x0 + step, y);
    }
    return pts;
}

// A closed polygon of straight cubic segments.
std::vector<QPointF> polygonPoints(const std::vector<QPointF>& corners) {
    // There must be at least one corner. The modulo below leads the last side back to the start,
    // so 5 corners give 1 + 3 * 5 = 16 points. Handles at one and two thirds of a side keep the
    // cubic straight.
    std::vector<QPointF> pts{corners[0]};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const QPointF a = corners[i], b = corners[(i + 1) % corners.size()];
        pts.push_back(a + (b - a) / 3.0);
        pts.push_back(a + (b - a) * 2.0 / 3.0);
        pts.push_back(b);
    }
    return pts;
}

VectorObjectSpec textObject(const QString& text, QPointF origin, double pointSize, const QColor& colour,
                            const QString& family, std::uint32_t layer) {
    VectorObjectSpec t;
    t.type = 5;
    t.origin = origin;
    t.rotationCentre = origin;
    t.layerIndex = layer;
    t.lines.emplace_back();
    for (QChar ch : text) {
        CharSpec c;
        // A line break is stored as a carriage return at the end of its line, and a new line is
        // opened after it: "Ab\nc" becomes a line of three characters and a line of one.
        c.code = ch == QLatin1Char('\n') ? u'\r' : char16_t(ch.unicode());
        c.family = family;
        c.pointSize = pointSize;
        c.colour = colour;
        t.lines.back().chars.push_back(c);
        if (c.code == u'\r') t.lines.emplace_back();
    }
    return t;
}

struct SceneSurfaces {
    Surface curtain, cushionA, cushionB, throwCloth;
};

// Places the cloths of the room for a picture of 4000 * k by 3000 * k pixels. Lengths in pixels
// carry the factor k; wave counts, tilts, colours and the fold positions, which are fractions of
// the surface, do not. A new pixel length without k would make the scene look different at each
// scale.
SceneSurfaces roomSurfaces(double k) {
    SceneSurfaces s;
    s.curtain.kind = Surface::Kind::Drape;
    s.curtain.centre = QPointF(2000 * k, 700 * k);
    s.curtain.size = QSizeF(3200 * k, 850 * k);
    s.curtain.waves = 6;
    s.curtain.puff = 50 * k;
    s.curtain.sway = 30 * k;
    s.curtain.tilt = 0.0;
    s.curtain.colour = QColor(186, 170, 140);

    s.cushionA.centre = QPointF(1300 * k, 1900 * k);
    s.cushionA.size = QSizeF(1700 * k, 1250 * k);
    s.cushionA.puff = 150 * k;
    s.cushionA.colour = QColor(208, 200, 184);
    s.cushionA.folds = {{QPointF(0.15, 0.25), QPointF(0.55, 0.45), -28 * k, 0.05},
                        {QPointF(0.6, 0.8), QPointF(0.9, 0.55), -20 * k, 0.04}};

    s.cushionB.centre = QPointF(2750 * k, 2000 * k);
    s.cushionB.size = QSizeF(1350 * k, 1050 * k);
    s.cushionB.puff = 120 * k;
    s.cushionB.colour = QColor(150, 160, 172);
    s.cushionB.folds = {{QPointF(0.3, 0.7), QPointF(0.7, 0.3), -22 * k, 0.05}};

    s.throwCloth.kind = Surface::Kind::Drape;
    s.throwCloth.centre = QPointF(3400 * k, 2450 * k);
    s.throwCloth.size = QSizeF(1000 * k, 900 * k);
    s.throwCloth.waves = 4;
    s.throwCloth.puff = 40 * k;
    s.throwCloth.sway = 40 * k;
    s.throwCloth.tilt = 0.1;
    s.throwCloth.colour = QColor(170, 70, 60);
    return s;
}

// Building a full-size scene takes seconds (painting and compressing
// 4000 x 3000 pictures), and benchmarks ask for the same bytes many times.
QByteArray cached(int which, double scale, Scene (*make)(double)) {
    static std::mutex mutex;
    static std::map<std::pair<int, double>, QByteArray> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find({which, scale});
    if (it != cache.end()) return it->second;
    QByteArray bytes = writeTemplate(make(scale));
    cache.emplace(std::make_pair(which, scale), bytes);
    return bytes;
}

// `area` is a part of the surface in fractions of its size, so QRectF(0, 0, 0.5, 1) is the left
// half. Mesh and mask are made from the same area, which keeps the pattern inside the piece it was
// mapped for; w and h are the size of the whole picture.
MappingSpec region(const Surface& sf, const QRectF& area, int w, int h, const QImage& pattern) {
    MappingSpec m;
    sampleMesh(sf, area, 40, 30, 13, 9, false, m);
    m.regionMask = surfaceMask(sf, area, w, h);
    m.ignoreRegion = false;
    m.pattern = pattern;
    m.patternTarget = 1;
    m.patternDpi = 160;
    m.unitWidth = 4;
    m.unitHeight = 4;
    m.scaleMode = 0;
    m.depthScale = 5.0;
    return m;
}

LayerSpec layer(const QString& name) {
    LayerSpec l;
    l.name = name;
    return l;
}

}  // namespace

QImage benchPattern(int size) {
    // The max keeps the band at one pixel for sizes below 16, where the division gives 0.
    return wovenCheck(size, size, std::max(size / 16, 1),
                      {QColor(32, 52, 104), QColor(214, 200, 160), QColor(150, 30, 36), QColor(214, 200, 160)});
}

// The scene with mapped cloth: four layers with two mappings each, all eight using the same
// pattern. Each cloth is cut into halves that meet at the middle, the curtain and the right
// cushion side by side, the left cushion and the throw one above the other.
Scene referenceScene(double scale) {
    const int w = std::max(1, int(4000 * scale)), h = std::max(1, int(3000 * scale));
    const SceneSurfaces s = roomSurfaces(scale);
    Scene sc;
    sc.width = w;
    sc.height = h;
    sc.baseImage = paintRoom(w, h, RoomLook{}, {s.curtain, s.cushionA, s.cushionB, s.throwCloth});
    sc.rulerLength = 100;
    // The ruler shrinks with the picture, so its length of 100 keeps covering the same part of the
    // room: 1000 pixels at scale 1, 100 at scale 0.1. At least one pixel is kept so that its ends
    // do not coincide.
    sc.rulerEnd = QPoint(std::max(1, int(1000 * scale)), 0);
    const QImage pattern = benchPattern();

    LayerSpec curtain = layer(QStringLiteral("Curtain"));
    curtain.mappings.push_back(region(s.curtain, QRectF(0, 0, 0.5, 1), w, h, pattern));
    curtain.mappings.push_back(region(s.curtain, QRectF(0.5, 0, 0.5, 1), w, h, pattern));
    LayerSpec left = layer(QStringLiteral("Cushion left"));
    left.mappings.push_back(region(s.cushionA, QRectF(0, 0, 1, 0.5), w, h, pattern));
    left.mappings.push_back(region(s.cushionA, QRectF(0, 0.5, 1, 0.5), w, h, pattern));
    LayerSpec right = layer(QStringLiteral("Cushion right"));
    right.mappings.push_back(region(s.cushionB, QRectF(0, 0, 0.5, 1), w, h, pattern));
    right.mappings.push_back(region(s.cushionB, QRectF(0.5, 0, 0.5, 1), w, h, pattern));
    LayerSpec throwLayer = layer(QStringLiteral("Throw"));
    throwLayer.mappings.push_back(region(s.throwCloth, QRectF(0, 0, 1, 0.5), w, h, pattern));
    throwLayer.mappings.push_back(region(s.throwCloth, QRectF(0, 0.5, 1, 0.5), w, h, pattern));
    sc.layers = {curtain, left, right, throwLayer};
    sc.vector = VectorSectionSpec{};
    return sc;
}

QByteArray buildReferenceScene(double scale) { return cached(0, scale, referenceScene); }

// The scene for layer pictures and shadows: no mappings, but four layers with a translucent panel
// each, stepped down to the right, the middle two casting a shadow. The vector circles are tied to
// their layer by layerIndex, not by nesting, so the index must match the order in which the layers
// are added.
Scene shadowScene(double scale) {
    const int w = std::max(1, int(4000 * scale)), h = std::max(1, int(3000 * scale));
    const SceneSurfaces s = roomSurfaces(scale);
    Scene sc;
    sc.width = w;
    sc.height = h;
    sc.baseImage = paintRoom(w, h, RoomLook{}, {s.curtain, s.cushionA, s.cushionB});
    VectorSectionSpec vec;
    const QColor colours[4] = {QColor(90, 60, 40), QColor(40, 90, 120), QColor(180, 160, 60), QColor(60, 120, 60)};
    for (int i = 0; i < 4; ++i) {
        LayerSpec l = layer(QStringLiteral("Layer %1").arg(i + 1));
        // Own picture: a translucent panel, drawn over the photograph when
        // the layer composite is built.
        QImage pic(w, h, QImage::Format_ARGB32);
        pic.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished before the picture is
            // handed to the layer.
            QPainter p(&pic);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            QColor c = colours[i];
            c.setAlpha(110);
            p.setBrush(c);
            p.drawRoundedRect(QRectF((300 + 900 * i) * scale, (400 + 300 * i) * scale, 700 * scale, 900 * scale),
                              60 * scale, 60 * scale);
        }
        l.layerImage = pic;
        if (i == 1 || i == 2) {
            l.shadowOn = true;
            l.shadowStrength = 45;
            l.shadowScale = 40 * scale;
            l.shadowBlur = 4;
        }
        sc.layers.push_back(l);
        for (int j = 0; j < 3; ++j) {
            VectorObjectSpec c;
            c.type = 1;
            c.closed = true;
            // Three circles per layer, with radii of 180, 220 and 260 pixels at scale 1, each
            // further right and down than the one before.
            c.points = circlePoints((600 + 900 * i + 200 * j) * scale, (900 + 300 * i + 350 * j) * scale,
                                    (180 + 40 * j) * scale);
            c.fillColour = colours[i];
            c.lineColour = colours[i];
            c.layerIndex = std::uint32_t(i);
            vec.objects.push_back(c);
        }
    }
    sc.vector = vec;
    return sc;
}

QByteArray buildShadowScene(double scale) { return cached(1, scale, shadowScene); }

// The scene for outlines and text: 200 paths and 20 text objects over an empty room. Styles are
// chosen by remainders of the loop index, so the mix is the same on every run and changing a loop
// count or a divisor changes which combinations occur.
Scene vectorScene(double scale) {
    const int w = std::max(1, int(4000 * scale)), h = std::max(1, int(3000 * scale));
    Scene sc;
    sc.width = w;
    sc.height = h;
    sc.baseImage = paintRoom(w, h, RoomLook{}, {});
    sc.layers = {layer(QStringLiteral("Lines")), layer(QStringLiteral("Lettering"))};
    VectorSectionSpec vec;
    for (int i = 0; i < 200; ++i) {
        // A grid of 20 columns and 10 rows. The last path starts at x = 3710, y = 2670 at scale 1,
        // which leaves it room inside the picture.
        const double x = (100 + (i % 20) * 190) * scale, y = (150 + (i / 20) * 280) * scale;
        VectorObjectSpec p;
        p.type = 1;
        // The shape below depends on i % 4, so this puts circles and round-ended waves on layer 0
        // and styled waves and stars on layer 1, where the text goes too.
        p.layerIndex = std::uint32_t(i % 2);
        p.lineColour = QColor::fromHsv((i * 37) % 360, 200, 180);
        p.fillColour = QColor::fromHsv((i * 53) % 360, 160, 220);
        p.penWidth = (2 + i % 7) * scale;
        p.opacity = 60 + std::uint32_t(i % 5) * 10;
        switch (i % 4) {
        case 0:
            p.closed = true;
            p.points = circlePoints(x + 80 * scale, y + 80 * scale, 70 * scale);
            // Every second circle gets a gradient. Kind and direction run through 0 to 3 together:
            // i = 8 gives 1 for both, i = 32 starts again at 0.
            if (i % 8 == 0) {
                p.gradientOn = true;
                p.gradientKind = std::uint32_t((i / 8) % 4);
                p.gradientDirection = std::uint32_t((i / 8) % 4);
                p.gradientColours = {p.fillColour.rgba(), QColor(255, 255, 255).rgba()};
            }
            break;
        case 1:
            p.points = wavePoints(x, y + 80 * scale, 170 * scale, 40 * scale, 4);
            // Runs through styles 1 to 5. Style 5 comes first at i = 17, where 17 / 4 = 4, and is
            // the one that gets its own dash list; dashCount says how many of the six slots are
            // used.
            p.penStyle = std::uint32_t(1 + (i / 4) % 5);
            if (p.penStyle == 5) {
                p.dashCount = 4;
                p.dashes = {3, 1, 1, 1, 0, 0};
            }
            break;
        case 2:
            p.points = wavePoints(x, y + 40 * scale, 160 * scale, 60 * scale, 2);
            p.lineEndMode = 1;
            p.roundEnds = true;
            break;
        default:
            p.closed = true;
            // The corners are visited in star order, so the outline crosses itself and the fill
            // has to deal with overlapping parts.
            p.points = polygonPoints({QPointF(x + 80 * scale, y), QPointF(x + 160 * scale, y + 140 * scale),
                                      QPointF(x, y + 60 * scale), QPointF(x + 160 * scale, y + 60 * scale),
                                      QPointF(x, y + 140 * scale)});
            break;
        }
        vec.objects.push_back(p);
    }
    const QString families[2] = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Serif")};
    for (int i = 0; i < 20; ++i) {
        // The number is padded to two digits, "01" to "20", so the first lines are equally long.
        // The sizes below cycle through 36, 56, 76 and 96 points at scale 1 and are held at 1 or
        // more for tiny scales.
        VectorObjectSpec t = textObject(QStringLiteral("Loomcast %1\nwoven check").arg(i + 1, 2, 10, QLatin1Char('0')),
                                        QPointF((150 + (i % 5) * 780) * scale, (400 + (i / 5) * 700) * scale),
                                        std::max(1.0, (36 + (i % 4) * 20) * scale),
                                        QColor::fromHsv((i * 29) % 360, 220, 120), families[i % 2], 1);
        // The object and its characters each carry the turn, the characters in tenths of a degree:
        // 15 and 150. The two have to be changed together.
        if (i % 3 == 0) {
            t.angle = 15;
            for (LineSpec& line : t.lines)
                for (CharSpec& c : line.chars) c.escapement = 150;
        }
        vec.objects.push_back(t);
    }
    sc.vector = vec;
    return sc;
}

QByteArray buildVectorScene(double scale) { return cached(2, scale, vectorScene); }

// ---- seed files ----

namespace {

constexpr int kSeedW = 24, kSeedH = 16;

QImage seedPicture(int w, int h, int hue) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        // Writing whole QRgb values relies on the 32-bit format chosen above. The remainders keep
        // the hue below 360 and the brightness between 100 and 249, which fromHsv needs to give a
        // valid colour.
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] = QColor::fromHsv((hue + x * 7 + y * 3) % 360, 180, 100 + (x * y) % 150).rgb();
    }
    return img;
}

QImage seedMask(int w, int h) {
    QImage canvas = maskCanvas(w, h);
    {
        // The inner block ends the painter before the canvas is turned into a mask.
        QPainter p(&canvas);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(w * 0.2, h * 0.2, w * 0.6, h * 0.6));
    }
    return maskFromCanvas(canvas);
}

// Fills a mapping small enough for the seed picture. The six nodes are listed row by row and must
// agree with the unit counts of 3 and 2; they lie at x = 4, 12, 20 and y = 3, 12, inside 24 x 16.
// A relief picture is added from version 5 on.
MappingSpec seedMapping(int version) {
    MappingSpec m;
    m.version = version;
    m.hasMesh = true;
    m.xUnitCount = 3;
    m.yUnitCount = 2;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) m.nodes.push_back({4.0 + 8 * x, 3.0 + 9 * y, double(x), 0.0, true});
    m.regionMask = seedMask(kSeedW, kSeedH);
    m.ignoreRegion = false;
    m.pattern = wovenCheck(8, 8, 2, {});
    if (version >= 5) {
        m.relief = wovenCheck(8, 8, 2, {}, true);
        m.reliefBits = 8;
        m.reliefOn = true;
    }
    m.keyColourOn[0] = true;
    m.keyColour[0] = QColor(10, 20, 30);
    m.keyTolerance[0] = 12;
    m.fillColour = QColor(200, 100, 50);
    m.patternOrigin = QPoint(1, 0);
    m.patternMirrorX = true;
    m.patternDpi = 200;
    m.toneMode = 1;
    m.toneAmount = 7;
    m.folds = {{{QPoint(2, 2), QPoint(10, 4), QPoint(20, 12)}, 2}};
    m.patternTarget = 1;
    return m;
}

LayerSpec seedLayer(int version, int mappingVersion) {
    LayerSpec l;
    l.version = version;
    l.name = QStringLiteral("Layer v%1").arg(version);
    l.shadowOn = version % 2 == 0;
    l.layerValue = 3;
    l.mappings.push_back(seedMapping(mappingVersion));
    if (version >= 5) {
        l.layerImage = seedPicture(12, 8, 40);
        // seedPicture is opaque throughout, so this one pixel makes sure that partial transparency
        // occurs in the layer picture.
        l.layerImage.setPixel(0, 0, qRgba(1, 2, 3, 128));
    }
    if (version >= 6) {
        l.extraCount = 1;
        l.extraBlock = {1, 2, 3, 4, 5};
    }
    return l;
}

// Puts one object of each sort into a section: an open dashed wave, a filled circle, a text and an
// object with a type only. The coordinates are chosen for the 24 x 16 seed picture.
VectorSectionSpec seedVector(std::uint32_t version) {
    VectorSectionSpec v;
    v.version = version;
    VectorObjectSpec path;
    path.type = 1;
    path.points = wavePoints(2, 8, 20, 4, 2);
    path.penWidth = 2;
    path.styleCode = 5 + 10000;
    path.cutLayers[0] = 0;
    path.cutLayerCount = 1;
    path.dashCount = 2;
    path.dashes = {2, 1, 0, 0, 0, 0};
    path.penStyle = 5;
    path.lineEndMode = 1;
    v.objects.push_back(path);
    VectorObjectSpec closed;
    closed.type = 1;
    closed.closed = true;
    closed.points = circlePoints(12, 8, 5);
    closed.fillColour = QColor(20, 120, 200);
    closed.gradientOn = true;
    closed.gradientKind = 3;
    // The values are in alpha, red, green, blue order, so the gradient runs from an opaque colour
    // to a half transparent one (0x80 is 128 of 255).
    closed.gradientColours = {0xff102030u, 0x80f0e0d0u};
    // Groups with repeats and a nested child are made from version 170 on; sections below that
    // carry the plain circle.
    if (version >= 170) {
        closed.groupOn = true;
        closed.repeatCount = 3;
        closed.spacing = 6;
        closed.motiveLength = 4;
        closed.motiveCentreX = 2;
        closed.motiveCentreY = 2;
        VectorObjectSpec child;
        child.type = 0;
        child.points = polygonPoints({QPointF(0, 0), QPointF(4, 0), QPointF(2, 4)});
        child.closed = true;
        child.childPicture = seedPicture(3, 2, 90);
        closed.children.push_back(child);
    }
    v.objects.push_back(closed);
    VectorObjectSpec text =
        textObject(QStringLiteral("Ab\nc"), QPointF(3, 12), 8, QColor(200, 0, 0), QStringLiteral("DejaVu Sans"), 0);
    text.pathIndex = 0;
    v.objects.push_back(text);
    VectorObjectSpec other;
    other.type = 3;  // editor type: head only, discarded by the reader
    v.objects.push_back(other);
    return v;
}

// Builds one small document in which the versions of document, section, layer, mapping and vector
// part are set apart from each other. Without a vector version the scene gets no vector section.
Scene seedScene(int docVersion, int sectionVersion, int layerVersion, int mappingVersion,
                std::optional<std::uint32_t> vectorVersion) {
    Scene s;
    s.width = kSeedW;
    s.height = kSeedH;
    // The older palette layout keeps seeds small (9 instead of 58 bytes an
    // entry); the newest documents carry the newer one.
    s.formatVersion = docVersion >= 300 && vectorVersion && *vectorVersion >= 300 ? 250 : 242;
    s.palette = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)};
    s.packing = docVersion % 2 == 0 ? 2 : 0;
    s.documentVersion = docVersion;
    s.baseImage = seedPicture(kSeedW, kSeedH, 0);
    s.outputImage = seedPicture(kSeedW, kSeedH, 180);
    s.sectionVersion = sectionVersion;
    s.documentFlag = 1;
    s.colours = {QColor(1, 2, 3), QColor(4, 5, 6), QColor(7, 8, 9)};
    // The second layer has version 0 and mapping version 1 whatever the arguments are, so a seed
    // with layers mixes an old layer with the one asked for. Section version 0 gets no layers.
    if (sectionVersion >= 1) s.layers = {seedLayer(layerVersion, mappingVersion), seedLayer(0, 1)};
    s.selectedLayer = 0;
    s.rulerLength = 50;
    s.rulerStart = QPoint(1, 2);
    s.rulerEnd = QPoint(21, 2);
    GridSpec g;
    g.columns = 2;
    g.rows = 2;
    // Listed row by row; the count has to be columns times rows, here four.
    g.points = {{1, 1, 0.5, 1}, {5, 1, 1.5, 0}, {1, 5, 2.5, 1}, {5, 5, 3.5, 0}};
    s.grids = {g};
    s.layerMask = seedMask(kSeedW, kSeedH);
    if (vectorVersion) s.vector = seedVector(*vectorVersion);
    return s;
}

}  // namespace

// Returns file names with their bytes: one seed for each row of the table and one more with
// special settings. The versions in a name are typed by hand beside the numbers that are used, so
// both have to be changed together.
std::vector<std::pair<QString, QByteArray>> seedTemplates() {
    struct Row {
        const char* name;
        int doc, section, layer, mapping;
        std::optional<std::uint32_t> vector;
    };
    const Row rows[] = {
        {"doc100_section0", 100, 0, 0, 0, std::nullopt},
        {"doc105_section1_layer1_map1", 105, 1, 1, 1, std::nullopt},
        {"doc110_section2_layer3_map3_grid", 110, 2, 3, 3, 130},
        {"doc120_section3_layer4_map4_mask", 120, 3, 4, 4, 150},
        {"doc200_section3_layer5_map6_pictures", 200, 3, 5, 6, 160},
        {"doc250_section3_layer6_map7_extra", 250, 3, 6, 7, 170},
        {"doc299_section3_layer9_map9_folds", 299, 3, 9, 9, 181},
        {"doc299_section4_layer9_map9_vector200", 299, 4, 9, 9, 200},
        {"doc300_section4_layer10_map10_vector300", 300, 4, 10, 10, 300},
        {"doc300_section4_layer10_map8_vector110", 300, 4, 10, 8, 110},
    };
    std::vector<std::pair<QString, QByteArray>> out;
    for (const Row& r : rows) {
        Scene s = seedScene(r.doc, r.section, r.layer, r.mapping, r.vector);
        out.emplace_back(QString::fromLatin1(r.name) + QStringLiteral(".dzt"), writeTemplate(s));
    }
    {
        // These fields are set after seedScene because it picks the format version itself: 300 for
        // both document and vector part gives 250, which is then replaced by 243.
        Scene s = seedScene(300, 3, 10, 10, 300);
        s.emptyLayerMask = true;
        s.skipSelector = 24;
        s.formatVersion = 243;
        out.emplace_back(QStringLiteral("doc300_emptymask_skip24_palette243.dzt"), writeTemplate(s));
    }
    return out;
}

// Vector sections on their own, without a document around them. The versions 159 and 170 lie on
// either side of the step in seedVector, so the list has sections both without and with a group.
std::vector<std::pair<QString, QByteArray>> seedVectorSections() {
    std::vector<std::pair<QString, QByteArray>> out;
    for (std::uint32_t v : {100u, 110u, 130u, 159u, 170u, 180u, 200u, 300u}) {
        out.emplace_back(QStringLiteral("vector%1.bin").arg(v), writeVectorSection(seedVector(v)));
    }
    return out;
}

}  // namespace loom::dzt
