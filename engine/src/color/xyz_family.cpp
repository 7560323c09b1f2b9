/*
 * Implements row conversions from XYZ to derived spaces and back, each a stand-alone function of
 * its inputs. They share the guard kGuard and the helpers lab_f, lab_g and uv_denominator. The Luv
 * and UVW pairs take their white's chromaticity precomputed: for Luv this can come from
 * white_uv_prime, and for UVW it is the white's 1960 (u, v).
 */
#include "color/xyz_family.hpp"

#include <cmath>

namespace qv::color {

Triple lab_to_xyz_row(const Triple& lab, const Triple& white) {
    // L = 100 gives fy = (100 + 16) / 116 = 1; a and b shift fx and fz away from fy.
    double fy = (lab[0] + 16.0) / 116.0;
    double fx = fy + lab[1] / 500.0;
    double fz = fy - lab[2] / 200.0;
    return {white[0] * lab_g(fx), white[1] * lab_g(fy), white[2] * lab_g(fz)};
}

Triple xyz_to_xyy_row(const Triple& xyz) {
    double s = xyz[0] + xyz[1] + xyz[2];
    // Black (and any non-positive sum) has no chromaticity: all zeros, Y too.
    if (!(s > kGuard)) return {0.0, 0.0, 0.0};
    // The result is (x, y, Y); for example, XYZ (0.2, 0.3, 0.5) sums to 1 and gives (0.2, 0.3,
    // 0.3).
    return {xyz[0] / s, xyz[1] / s, xyz[1]};
}

Triple xyy_to_xyz_row(const Triple& xyy) {
    // A y at or below the guard, or NaN, gives black instead of a division.
    if (!(xyy[1] > kGuard)) return {0.0, 0.0, 0.0};
    double q = xyy[2] / xyy[1];
    // q = Y / y; the example (0.2, 0.3, 0.3) has q = 1 and comes back to (0.2, 0.3, 0.5).
    return {xyy[0] * q, xyy[2], (1.0 - xyy[0] - xyy[1]) * q};
}

Triple lab_to_lch_row(const Triple& lab) {
    double h = std::atan2(lab[2], lab[1]) * kRadToDeg;
    // atan2 gives degrees in (-180, 180]; adding 360 to negatives moves the hue into [0, 360].
    if (h < 0.0) h += 360.0;
    return {lab[0], std::hypot(lab[1], lab[2]), h};
}

Triple lch_to_lab_row(const Triple& lch) {
    double r = lch[2] * kDegToRad;
    return {lch[0], lch[1] * std::cos(r), lch[1] * std::sin(r)};
}

Pair white_uv_prime(const Triple& white) {
    double d = uv_denominator(white);
    // The negated test sends a NaN denominator to (0, 0) as well.
    if (!(d > kGuard)) return {0.0, 0.0};
    return {4.0 * white[0] / d, 9.0 * white[1] / d};
}

Triple xyz_to_luv_row(const Triple& xyz, double white_y, const Pair& white_uvp) {
    double d = uv_denominator(xyz);
    double up = 0.0, vp = 0.0;
    if (d > kGuard) {
        up = 4.0 * xyz[0] / d;
        vp = 9.0 * xyz[1] / d;
    }
    // white_y divides without a guard, so a zero white Y flows into L as infinity or NaN.
    double l = 116.0 * lab_f(xyz[1] / white_y) - 16.0;
    return {l, 13.0 * l * (up - white_uvp[0]), 13.0 * l * (vp - white_uvp[1])};
}

Triple luv_to_xyz_row(const Triple& luv, double white_y, const Pair& white_uvp) {
    double l = luv[0];
    double up = white_uvp[0], vp = white_uvp[1];
    // At L at or below the guard, the white's chromaticity is kept and the code below returns (0,
    // Y, 0).
    if (l > kGuard) {
        up = luv[1] / (13.0 * l) + white_uvp[0];
        vp = luv[2] / (13.0 * l) + white_uvp[1];
    }
    double y = white_y * lab_g((l + 16.0) / 116.0);
    if (l > kGuard && vp > kGuard) {
        double x = 9.0 * y * up / (4.0 * vp);
        double z = (12.0 - 3.0 * up - 20.0 * vp) * y / (4.0 * vp);
        return {x, y, z};
    }
    return {0.0, y, 0.0};
}

Triple xyz_to_ucs_row(const Triple& xyz) {
    // U = 2X/3, V = Y and W = (-X + 3Y + Z)/2; ucs_to_xyz_row solves this back, since 1.5U - 3V +
    // 2W = Z.
    return {kTwoThirds * xyz[0], xyz[1], (3.0 * xyz[1] - xyz[0] + xyz[2]) * 0.5};
}

Triple ucs_to_xyz_row(const Triple& ucs) {
    return {1.5 * ucs[0], ucs[1], 1.5 * ucs[0] - 3.0 * ucs[1] + 2.0 * ucs[2]};
}

Pair xyz_to_ucs_uv_row(const Triple& xyz) {
    double d = uv_denominator(xyz);
    if (!(d > kGuard)) return {0.0, 0.0};
    // The result is v = 6Y/d, formed as two thirds of v', matching v' = 1.5 v.
    return {4.0 * xyz[0] / d, kTwoThirds * (9.0 * xyz[1] / d)};
}

Pair ucs_uv_to_xy_row(const Pair& uv) {
    // Only the magnitude is guarded, so a negative denominator is used as it is.
    double den = 2.0 * uv[0] - 8.0 * uv[1] + 4.0;
    if (std::fabs(den) < kGuard) return {0.0, 0.0};
    return {3.0 * uv[0] / den, 2.0 * uv[1] / den};
}

Pair luv_uv_to_xy_row(const Pair& uvp) {
    // With v' = 1.5 v, this denominator is three times the 1960 one, so both routes give the same
    // xy.
    double den = 6.0 * uvp[0] - 16.0 * uvp[1] + 12.0;
    if (std::fabs(den) < kGuard) return {0.0, 0.0};
    return {9.0 * uvp[0] / den, 4.0 * uvp[1] / den};
}

Triple xyz_to_uvw_row(const Triple& xyz, const Pair& white_uv) {
    // Y is scaled to 0..100 first; Y = 1 gives W* = 25 * 100^(1/3) - 17 ≈ 99.04.
    double x1 = 100.0 * xyz[0], y1 = 100.0 * xyz[1], z1 = 100.0 * xyz[2];
    double d = x1 + 15.0 * y1 + 3.0 * z1;
    // Signed test: a negative denominator gives (u, v) = (0, 0) as well.
    double c = d < kGuard ? 0.0 : 1.0 / d;
    double u = 4.0 * x1 * c, v = 6.0 * y1 * c;
    // W* = 25 Y^(1/3) - 17 with Y on the 0..100 scale; a negative Y gives NaN.
    double w = 25.0 * std::pow(y1, kThird) - 17.0;
    return {13.0 * w * (u - white_uv[0]), 13.0 * w * (v - white_uv[1]), w};
}

Triple uvw_to_xyz_row(const Triple& uvw, const Pair& white_uv) {
    double w = uvw[2];
    double u = white_uv[0], v = white_uv[1];
    // When W* is zero, the white's (u, v) is kept instead of dividing by 13 W*.
    if (!(std::fabs(w) < kGuard)) {
        u = uvw[0] / (13.0 * w) + white_uv[0];
        v = uvw[1] / (13.0 * w) + white_uv[1];
    }
    double den = 2.0 * u - 8.0 * v + 4.0;
    double q = std::fabs(den) < kGuard ? 0.0 : 1.0 / den;
    double x = 3.0 * u * q, y = 2.0 * v * q;
    double wy = (w + 17.0) / 25.0;
    // This inverts W* = 25 Y^(1/3) - 17: W* ≈ 99.04 gives y1 ≈ 100.
    double y1 = wy * wy * wy;
    // r = Y / y scales the chromaticity back to X and Z; dividing by 100 returns to the Y = 1
    // scale.
    double r = std::fabs(y) < kGuard ? 0.0 : y1 / y;
    return {x * r / 100.0, y1 / 100.0, (1.0 - x - y) * r / 100.0};
}

}  // namespace qv::color
