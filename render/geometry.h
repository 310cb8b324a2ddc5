#pragma once
// Numeric helpers of the mesh code: cubic Hermite segments and the spline
// tangent rule, and a small 3-vector for the lighting.
#include <cmath>

namespace loom {

// One segment of a cubic Hermite spline between knots y0 and y1, h grid steps
// long. m0 and m1 are the end tangents already multiplied by h; a..d are the
// coefficients of ((a t + b) t + c) t + d for t in [0, 1].
struct HermiteSegment {
    double y0 = 0, y1 = 0, m0 = 0, m1 = 0;
    double a = 0, b = 0, c = 0, d = 0;
    int h = 1;

    double valueAt(double t) const { return ((a * t + b) * t + c) * t + d; }
};

// Coefficients from y0, y1, m0, m1:
// a = 2y0 - 2y1 + m0 + m1, b = 3y1 - 3y0 - 2m0 - m1, c = m0, d = y0.
void hermiteSetup(HermiteSegment& seg);

// A spline: `count` segments in a buffer the caller owns (sized for at most
// max(key rows, key columns) + 1 segments).
struct Spline {
    int count = 0;
    HermiteSegment* segments = nullptr;
};

// Fills m0 and m1 of every segment from the knots (y0, y1, h) and then sets
// the coefficients. With secants d_k = (y1 - y0) / h_k:
//  one segment: m0 = m1 = y1 - y0;
//  first: m0 = (5/4 d0 - 1/4 d1) h0, m1 = (d0 + d1) / 2 h0;
//  inner k: m0 = (d_{k-1} + d_k) / 2 h_k, m1 = (d_k + d_{k+1}) / 2 h_k;
//  last k: m0 = (d_{k-1} + d_k) / 2 h_k, m1 = (5/4 d_k - 1/4 d_{k-1}) h_k.
// A segment length h <= 0 counts as 1 so a damaged mesh never divides by 0.
// A spline without segments (or without a buffer) is left alone.
void splineTangents(Spline& spline);

// Up to three double components and a dimension (1..3).
struct Vec3 {
    double v[3] = {0, 0, 0};
    int dim = 3;

    Vec3() = default;
    Vec3(double x, double y, double z) { set(x, y, z); }

    void set(double x, double y, double z) {
        v[0] = x;
        v[1] = y;
        v[2] = z;
        dim = 3;
    }
    double x() const { return v[0]; }
    double y() const { return v[1]; }
    double z() const { return v[2]; }

    double length() const {
        double s = 0;
        for (int i = 0; i < dim; ++i) s += v[i] * v[i];
        return std::sqrt(s);
    }
    // Divides by the length; a length of 0 or NaN leaves the vector as it is.
    void normalise() {
        const double len = length();
        if (len == 0 || std::isnan(len)) return;
        for (int i = 0; i < dim; ++i) v[i] /= len;
    }
};

// Dot product; 0 when the dimensions differ.
inline double dot(const Vec3& a, const Vec3& b) {
    if (a.dim != b.dim) return 0;
    double s = 0;
    for (int i = 0; i < a.dim; ++i) s += a.v[i] * b.v[i];
    return s;
}

// Cross product into `out`; returns false (out unchanged) unless both inputs
// have dimension 3.
inline bool cross(const Vec3& a, const Vec3& b, Vec3& out) {
    if (a.dim != 3 || b.dim != 3) return false;
    out.set(a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2], a.v[0] * b.v[1] - a.v[1] * b.v[0]);
    return true;
}

}  // namespace loom
