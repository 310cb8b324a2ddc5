/*
 * Turns knot values into cubic coefficients: splineTangents derives end tangents from neighbouring
 * secants, then hermiteSetup converts each segment for valueAt.
 */
#include "render/geometry.h"

namespace loom {

void hermiteSetup(HermiteSegment& s) {
    // The four sum to y1, so the curve meets its end knot at t = 1.
    s.a = 2 * s.y0 - 2 * s.y1 + s.m0 + s.m1;
    s.b = 3 * s.y1 - 3 * s.y0 - 2 * s.m0 - s.m1;
    s.c = s.m0;
    s.d = s.y0;
}

void splineTangents(Spline& spline) {
    const int n = spline.count;
    HermiteSegment* seg = spline.segments;
    if (n <= 0 || !seg) return;
    auto len = [&](int k) { return seg[k].h > 0 ? seg[k].h : 1; };
    auto secant = [&](int k) { return (seg[k].y1 - seg[k].y0) / len(k); };
    if (n == 1) {
        // Equal tangents make a and b zero: a straight line.
        seg[0].m0 = seg[0].m1 = seg[0].y1 - seg[0].y0;
    } else {
        for (int k = 0; k < n; ++k) {
            const double h = len(k);
            const double dk = secant(k);
            if (k == 0) {
                const double d1 = secant(1);
                // With h = 1 and secants 4 then 0, m0 is 5 and m1 is 2.
                seg[k].m0 = (1.25 * dk - 0.25 * d1) * h;
                seg[k].m1 = 0.5 * (dk + d1) * h;
            } else if (k == n - 1) {
                const double dp = secant(k - 1);
                seg[k].m0 = 0.5 * (dp + dk) * h;
                seg[k].m1 = (1.25 * dk - 0.25 * dp) * h;
            } else {
                // Neighbours average the same two secants, so slopes per grid step agree at the
                // shared knot even when h differs.
                seg[k].m0 = 0.5 * (secant(k - 1) + dk) * h;
                seg[k].m1 = 0.5 * (dk + secant(k + 1)) * h;
            }
        }
    }
    for (int k = 0; k < n; ++k) hermiteSetup(seg[k]);
}

}  // namespace loom
