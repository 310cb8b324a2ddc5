// The fine sampling against a plain reference warp: the same cells, the same
// pixel ownership, the same (u, v), light, shading and relief rule, but every
// pixel supersampled 4 x 4 with bilinear pattern samples. The reference is
// written for clarity and is slow; it is what "sampled properly" means here.
//
// Figures (printed by the test): for each scene the share of pixels whose
// colour is off the reference by more than 30 in some channel, for the fine
// and the exact mode, and on the perspective floor the brightness deviation
// of the checker in the area where it is shrunk to grey.
#include "core/parallel.h"
#include "mapping_fixture.h"
#include "render/image_helpers.h"
#include "render/mapping/mapping_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace loom {
namespace {

using namespace mapping;
using test::bitAt;
using test::makePattern;
using test::MappingScene;
using test::px;

// ---- The reference ---------------------------------------------------------

struct ReferencePicture {
    QImage colour;              // ARGB32, document size
    std::vector<bool> owned;    // processed by some cell
    std::vector<bool> covered;  // processed and not transparent
};

// A bilinear sample of `pic` at continuous (X, Y), where pixel k covers
// [k, k + 1) and its centre is k + 0.5. Adds weighted channels of unkeyed
// pixels to sum[] and their weight to unkeyed; keyed pixels add their weight
// to keyed. Clipped axes drop what falls outside.
void bilinear(const QImage& pic, const std::vector<bool>* keyed, bool clipX, bool clipY, double X, double Y,
              double sum[3], double& unkeyed, double& keyedWeight) {
    const int w = pic.width(), h = pic.height();
    const double fx = X - 0.5, fy = Y - 0.5;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    const double ax = fx - x0, ay = fy - y0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const double weight = (dx ? ax : 1 - ax) * (dy ? ay : 1 - ay);
            if (weight == 0) continue;
            long long kx = (long long)x0 + dx, ky = (long long)y0 + dy;
            if (clipX && (kx < 0 || kx >= w)) continue;
            if (clipY && (ky < 0 || ky >= h)) continue;
            kx = ((kx % w) + w) % w;
            ky = ((ky % h) + h) % h;
            if (keyed && (*keyed)[std::size_t(ky) * w + kx]) {
                keyedWeight += weight;
                continue;
            }
            const QRgb p = px(pic, int(kx), int(ky));
            sum[0] += weight * qRed(p);
            sum[1] += weight * qGreen(p);
            sum[2] += weight * qBlue(p);
            unkeyed += weight;
        }
}

// Pattern (or relief) coordinates of a point, continuous: the exact mode's
// formulas before their rounding.
struct Placement {
    double originX, originY, cosine, sine;
    bool mirrorX, mirrorY;
    int offsetX, offsetY;
    Scale scale;
    double shift;  // 0.5 for the pattern (rounded there), 0 for the relief (truncated)
    int width, height;
};

void place(const Placement& p, double cu, double cv, double& X, double& Y) {
    const float px_ = float((cu - p.originX) * p.scale.x);
    const float py_ = float((cv - p.originY) * p.scale.y);
    X = double(px_) * p.cosine - double(py_) * p.sine + p.shift;
    Y = double(px_) * p.sine + double(py_) * p.cosine + p.shift;
    const bool noOffset = p.offsetX == 0 && p.offsetY == 0;
    if (p.mirrorX) X = -X + 1 + (noOffset ? p.width : 0);
    if (p.mirrorY) Y = -Y + 1 + (noOffset ? p.height : 0);
    X += p.offsetX;
    Y += p.offsetY;
}

ReferencePicture referenceWarp(const TN3D& doc, const Data3D3& r, const QImage& outputUnder) {
    const int W = doc.width, H = doc.height;
    ReferencePicture out;
    out.colour = QImage(W, H, QImage::Format_ARGB32);
    out.colour.fill(Qt::white);
    out.owned.assign(std::size_t(W) * H, false);
    out.covered.assign(std::size_t(W) * H, false);

    const QImage pattern = r.pattern->convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::vector<bool> keyed(std::size_t(pattern.width()) * pattern.height(), false);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x) {
            const QRgb p = px(pattern, x, y);
            keyed[std::size_t(y) * pattern.width() + x] = keyColourMatch(r, qRed(p), qGreen(p), qBlue(p));
        }
    const double ruler = doc.rulerScale();
    const Placement pat{double(r.patternOriginX),
                        double(r.patternOriginY),
                        r.patternCos,
                        r.patternSin,
                        r.patternMirrorX,
                        r.patternMirrorY,
                        r.patternOffsetX,
                        r.patternOffsetY,
                        scaleFor(r.scaleMode, r.unitWidth, r.unitHeight, r.patternZoomX, r.patternZoomY, r.patternDpi,
                                 r.patternRepeat, pattern.width(), ruler),
                        0.5,
                        pattern.width(),
                        pattern.height()};
    const bool relief = r.relief && r.reliefOn;
    const QImage reliefPic = relief ? r.relief->convertToFormat(QImage::Format_ARGB32) : QImage();
    // The relief's integer brightness as a grey picture.
    QImage reliefLum;
    if (relief) {
        reliefLum = QImage(reliefPic.size(), QImage::Format_ARGB32);
        for (int y = 0; y < reliefPic.height(); ++y)
            for (int x = 0; x < reliefPic.width(); ++x) {
                const QRgb p = px(reliefPic, x, y);
                const int lum = (11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) / 32;
                reinterpret_cast<QRgb*>(reliefLum.scanLine(y))[x] = qRgb(lum, lum, lum);
            }
    }
    const Placement rel{double(r.reliefOriginX),
                        double(r.reliefOriginY),
                        r.reliefCos,
                        r.reliefSin,
                        r.reliefMirrorX,
                        r.reliefMirrorY,
                        r.reliefOffsetX,
                        r.reliefOffsetY,
                        relief ? scaleFor(r.reliefScaleMode, r.unitWidth, r.unitHeight, r.reliefZoomX, r.reliefZoomY,
                                          r.reliefDpi, r.reliefRepeat, reliefPic.width(), ruler)
                               : Scale{},
                        0.0,
                        reliefPic.width(),
                        reliefPic.height()};
    const Tint tint = tintFactors(r.tintColour.red(), r.tintColour.green(), r.tintColour.blue());
    std::vector<FoldRecord> folds;
    for (const Fold& f : r.folds)
        folds.push_back(FoldRecord{f.points[0].x(), f.points[0].y(), f.points[1].x(), f.points[1].y(), f.points[2].x(),
                                   f.points[2].y(), f.kind});

    const int cols = r.xUnitCount, rows = r.yUnitCount;
    auto light = [&](int i, int j) { return float(cellLightValue(r, std::min(i, cols - 2), std::min(j, rows - 2))); };
    CellRaster raster{Limits{}};
    for (int i = 0; i + 1 < cols; ++i)
        for (int j = 0; j + 1 < rows; ++j) {
            Quad q;
            const MeshNode* n[4] = {r.node(i, j), r.node(i + 1, j), r.node(i + 1, j + 1), r.node(i, j + 1)};
            for (int k = 0; k < 4; ++k) q.x[k] = int(n[k]->x), q.y[k] = int(n[k]->y);
            CellFrame frame;
            frame.set(q);
            if (!raster.build(q, W, H)) continue;
            const float sA = light(i, j), sB = light(i + 1, j), sC = light(i + 1, j + 1), sD = light(i, j + 1);
            for (int y = std::max(raster.y0(), 0); y <= std::min(raster.y1(), H - 1); ++y)
                for (int x = std::max(raster.x0(), 0); x <= std::min(raster.x1(), W - 1); ++x) {
                    const std::size_t at = std::size_t(y) * W + x;
                    if (out.owned[at] || !raster.inside(x, y)) continue;
                    if (!r.ignoreRegion && bitAt(r.regionMask, x, y)) continue;
                    out.owned[at] = true;
                    float u, v;
                    frame.uv(x, y, u, v);
                    const float s = pixelLight(sA, sB, sC, sD, u, v);

                    // 4 x 4 sub-pixel positions, each mapped on its own.
                    double sum[3] = {0, 0, 0}, unkeyed = 0, keyedWeight = 0;
                    double lumSum[3] = {0, 0, 0}, lumWeight = 0, unused = 0;
                    double centreX = 0, centreY = 0, reliefX = 0, reliefY = 0;
                    for (int b = 0; b < 4; ++b)
                        for (int a = 0; a < 4; ++a) {
                            float su, sv;
                            frame.uvSigned(float(x + (a + 0.5) / 4 - 0.5), float(y + (b + 0.5) / 4 - 0.5), su, sv);
                            float du = 0, dv = 0;
                            if (!folds.empty()) foldDisplacement(folds, i, j, su, sv, du, dv);
                            double X, Y;
                            place(pat, double(float(i) + su + du), double(float(j) + sv + dv), X, Y);
                            bilinear(pattern, &keyed, r.patternClipX, r.patternClipY, X, Y, sum, unkeyed, keyedWeight);
                            if (relief) {
                                place(rel, double(float(i) + su), double(float(j) + sv), X, Y);
                                bilinear(reliefLum, nullptr, r.reliefClipX, r.reliefClipY, X, Y, lumSum, lumWeight,
                                         unused);
                            }
                        }
                    {
                        float cu, cv, du = 0, dv = 0;
                        frame.uvSigned(float(x), float(y), cu, cv);
                        if (!folds.empty()) foldDisplacement(folds, i, j, cu, cv, du, dv);
                        place(pat, double(float(i) + cu + du), double(float(j) + cv + dv), centreX, centreY);
                        if (relief) place(rel, double(float(i) + cu), double(float(j) + cv), reliefX, reliefY);
                    }
                    // A clipped relief modulates only where the pixel's centre is on it.
                    bool modulate = relief && lumWeight > 0;
                    if (relief && r.reliefClipX && (reliefX < 0 || reliefX >= reliefPic.width())) modulate = false;
                    if (relief && r.reliefClipY && (reliefY < 0 || reliefY >= reliefPic.height())) modulate = false;
                    const double total = unkeyed + keyedWeight;
                    bool transparent = !(unkeyed * 2 > total);
                    if (r.patternClipX && (centreX < 0 || centreX >= pattern.width())) transparent = true;
                    if (r.patternClipY && (centreY < 0 || centreY >= pattern.height())) transparent = true;
                    QRgb shaded = 0xffffffff;
                    if (!transparent) {
                        const QRgb o = px(outputUnder, x, y);
                        const double under[3] = {double(qRed(o)), double(qGreen(o)), double(qBlue(o))};
                        int c[3];
                        for (int k = 0; k < 3; ++k)
                            c[k] = std::min(255, int((sum[k] + keyedWeight * under[k]) / total + 0.5));
                        shaded = shadeColour(qRgb(c[0], c[1], c[2]), s, tint);
                        out.covered[at] = true;
                    }
                    if (modulate) {
                        const int ref = r.reliefRefOn ? r.reliefRef : 128;
                        const float qf = float((lumSum[0] / lumWeight - ref) / 128.0);
                        const double F = double(qf) * r.reliefStrength / 100 + 1;
                        shaded = qRgb(roundChannel(qRed(shaded) * F), roundChannel(qGreen(shaded) * F),
                                      roundChannel(qBlue(shaded) * F));
                    }
                    reinterpret_cast<QRgb*>(out.colour.scanLine(y))[x] = shaded;
                }
        }
    return out;
}

// ---- Scenes ----------------------------------------------------------------

void unitScale(Data3D3& r, int pixelsPerUnit) {
    r.scaleMode = 0;
    r.unitWidth = r.unitHeight = pixelsPerUnit;
    r.patternZoomX = r.patternZoomY = 100;
}

QImage checker(int size, int cell, QRgb a, QRgb b) {
    return makePattern(size, size, [=](int x, int y) { return ((x / cell + y / cell) % 2) ? a : b; });
}

struct Scene {
    const char* name;
    int width, height;
    std::function<void(MappingScene&)> build;
    QRect greyArea;  // where a shrunk checker should read as even grey; empty: none
    // Key colours make transparency a yes-or-no decision per pixel; where
    // about half of a footprint is keyed, the filter and the reference can
    // decide differently. Those pixels are counted on their own.
    bool keyed = false;
};

std::unique_ptr<MappingScene> makeScene(const Scene& sc) {
    auto owned = std::make_unique<MappingScene>(sc.width, sc.height);
    owned->doc.outputImage.fill(qRgb(90, 120, 60));
    sc.build(*owned);
    return owned;
}

// Pattern coordinates that go negative (origin inside the mesh, rotation,
// mirror, offset): the exact mode's truncation doubles the pattern's first
// row and column there.
void rotatedScene(MappingScene& s) {
    s.regularMesh(6, 5, 10, 10, 34, 34);
    Data3D3& r = *s.region;
    r.pattern = std::make_unique<QImage>(makePattern(20, 20, [](int x, int y) {
        if ((x + 2 * y) % 9 == 0) return qRgb(255, 255, 255);  // keyed out when a key is on
        return qRgb(x * 12, 255 - y * 12, (x * y) % 200);
    }));
    unitScale(r, 16);
    r.patternCos = std::cos(0.52);
    r.patternSin = std::sin(0.52);
    r.patternOriginX = 2;
    r.patternOriginY = 1;
    r.patternOffsetX = 3;
    r.patternOffsetY = -5;
    r.patternMirrorX = true;
}

const Scene kScenes[] = {
    {"curved drape", 240, 180,
     [](MappingScene& s) {
         // A drape magnified about 2.5 times, as on the sample's cushion:
         // the exact mode's right-neighbour rule leaves a seam at each cell
         // column.
         s.regularMesh(9, 7, 20, 15, 25, 25);
         Data3D3& r = *s.region;
         for (int y = 0; y < 7; ++y)
             for (int x = 0; x < 9; ++x) {
                 MeshNode* n = r.node(x, y);
                 n->x += 6 * std::sin(y * 0.8);
                 n->y += 5 * std::sin(x * 0.9);
                 n->depth = 18 * std::sin(x * 1.1);
             }
         r.pattern = std::make_unique<QImage>(makePattern(24, 24, [](int x, int y) {
             return ((x / 4 + y / 4) % 2) ? qRgb(58, 79, 122)
                                          : ((x + y) % 12 == 0 ? qRgb(168, 56, 47) : qRgb(226, 214, 184));
         }));
         unitScale(r, 10);
     },
     QRect()},
    {"fine checker on a perspective floor", 320, 200,
     [](MappingScene& s) {
         // Rows recede from depth 1 (near, bottom) to 8 (far, top); one mesh
         // unit holds 16 checker pixels, so the far rows shrink the one-pixel
         // checker about five times and the near ones enlarge it.
         const int cols = 11, rows = 9;
         s.region->allocateMesh(cols, rows, Limits{});
         s.region->hasMesh = true;
         for (int j = 0; j < rows; ++j) {
             const double z = 1 + 7 * (1 - double(j) / (rows - 1));
             for (int i = 0; i < cols; ++i) {
                 MeshNode* n = s.region->node(i, j);
                 n->x = 160 + (double(i) / (cols - 1) - 0.5) * 300 / z;
                 n->y = 30 + 165 / z;
                 n->keyFlag = 1;
             }
         }
         s.region->pattern = std::make_unique<QImage>(checker(64, 1, qRgb(0, 0, 0), qRgb(255, 255, 255)));
         unitScale(*s.region, 16);
     },
     // The part of the floor shrunk at least twice: depth 3.4 and beyond.
     QRect(140, 52, 41, 26)},
    {"rotated, mirrored and offset pattern", 200, 160, [](MappingScene& s) { rotatedScene(s); }, QRect()},
    {"the same with a key colour", 200, 160,
     [](MappingScene& s) {
         rotatedScene(s);
         Data3D3& r = *s.region;
         r.keyColourOn[0] = true;
         r.keyColour[0] = Qt::white;
         r.keyTolerance[0] = 6;
     },
     QRect(), true},
    {"enlarged motif", 200, 200,

     [](MappingScene& s) {
         // Forty screen pixels for three motif pixels: about 13 times.
         s.regularMesh(5, 5, 10, 10, 45, 45);
         Data3D3& r = *s.region;
         r.pattern = std::make_unique<QImage>(makePattern(12, 12, [](int x, int y) {
             const int dx = x - 6, dy = y - 6;
             if (dx * dx + dy * dy < 12) return qRgb(200, 40, 40);
             if ((x + y) % 5 == 0) return qRgb(30, 30, 90);
             return qRgb(240, 220, 160);
         }));
         unitScale(r, 3);
     },
     QRect()},
    {"relief on a curved panel", 200, 160,
     [](MappingScene& s) {
         s.regularMesh(7, 6, 12, 10, 30, 28);
         Data3D3& r = *s.region;
         for (int y = 0; y < 6; ++y)
             for (int x = 0; x < 7; ++x) r.node(x, y)->depth = 25 * std::cos(x * 0.6) * std::sin(y * 0.7);
         r.pattern = std::make_unique<QImage>(makePattern(8, 8, [](int, int) { return qRgb(180, 150, 120); }));
         unitScale(r, 8);
         r.relief = std::make_unique<QImage>(makePattern(16, 16, [](int x, int y) {
             const int v = int(128 + 90 * std::sin(x * 0.8) * std::cos(y * 0.6));
             return qRgb(v, v, v);
         }));
         r.reliefOn = true;
         r.reliefStrength = 80;
         r.reliefScaleMode = 0;
         r.reliefZoomX = r.reliefZoomY = 200;  // 4 relief pixels per unit: enlarged about 7 times
         r.reliefClipX = false;                // repeated across, clipped down
         r.reliefOriginY = 1;
     },
     QRect()},
};

struct Figures {
    long long region = 0, off = 0, ownershipDiffers = 0, coverDiffers = 0, keyedOut = 0;
    int maxDiff = 0;
    double greyDeviation = 0;
};

double luma(QRgb p) { return 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p); }

// Mean absolute deviation of the brightness over the covered pixels of `area`.
double greyDeviation(const QImage& pic, const std::vector<bool>& covered, const QRect& area) {
    double sum = 0;
    long long n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (covered[std::size_t(y) * pic.width() + x]) sum += luma(px(pic, x, y)), ++n;
    if (n == 0) return 0;
    const double mean = sum / n;
    double dev = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (covered[std::size_t(y) * pic.width() + x]) dev += std::fabs(luma(px(pic, x, y)) - mean);
    return dev / n;
}

Figures compare(MappingScene& s, const ReferencePicture& ref, const QRect& greyArea) {
    Figures f;
    const int W = s.doc.width, H = s.doc.height;
    std::vector<bool> covered(std::size_t(W) * H, false);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::size_t at = std::size_t(y) * W + x;
            const bool owned = !bitAt(s.visit, x, y);
            covered[at] = !bitAt(s.cover, x, y);
            if (owned != ref.owned[at]) ++f.ownershipDiffers;
            if (!owned) continue;
            ++f.region;
            if (!covered[at]) ++f.keyedOut;
            if (covered[at] != ref.covered[at]) {
                ++f.coverDiffers;
                continue;
            }
            if (!covered[at]) continue;
            const QRgb a = px(s.doc.workImage, x, y), b = px(ref.colour, x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            if (d > 30) ++f.off;
            f.maxDiff = std::max(f.maxDiff, d);
        }
    if (!greyArea.isEmpty()) f.greyDeviation = greyDeviation(s.doc.workImage, covered, greyArea);
    return f;
}

TEST(FineSampling, StaysCloseToTheSupersampledReference) {
    for (const Scene& sc : kScenes) {
        SCOPED_TRACE(sc.name);
        auto scene = makeScene(sc);
        const ReferencePicture ref = referenceWarp(scene->doc, *scene->region, scene->doc.outputImage);
        scene->doc.workImage.fill(Qt::white);
        scene->render(WarpMode::Parallel, RenderQuality::Fine);
        const Figures fine = compare(*scene, ref, sc.greyArea);
        scene->doc.workImage.fill(Qt::white);
        scene->render(WarpMode::Parallel, RenderQuality::Exact);
        const Figures exact = compare(*scene, ref, sc.greyArea);

        EXPECT_EQ(fine.ownershipDiffers, 0);
        ASSERT_GT(fine.region, 5000);
        std::printf(
            "[ figures  ] %-55s region %6lld px; off by > 30: fine %5lld (%.3f %%, largest %d, %lld keyed "
            "differently), exact %5lld (%.3f %%)\n",
            sc.name, fine.region, fine.off, 100.0 * fine.off / fine.region, fine.maxDiff, fine.coverDiffers, exact.off,
            100.0 * exact.off / exact.region);
        // At most 0.05 % of the region off by more than 30.
        EXPECT_LE(fine.off * 2000, fine.region);
        if (sc.keyed) {
            EXPECT_LE(fine.coverDiffers * 100, fine.region);  // at most 1 % decided differently
            EXPECT_GT(fine.keyedOut, fine.region / 50);       // the key does take pixels out
        } else {
            EXPECT_EQ(fine.coverDiffers, 0);
        }
        if (!sc.greyArea.isEmpty()) {
            const double reference = greyDeviation(ref.colour, ref.covered, sc.greyArea);
            std::printf("[ figures  ] %-55s grey deviation: reference %.2f, fine %.2f, exact %.2f\n", sc.name,
                        reference, fine.greyDeviation, exact.greyDeviation);
            EXPECT_LE(fine.greyDeviation, 1.3 * reference);
        }
    }
}

}  // namespace
}  // namespace loom
