/*
 * Converts between XYZ or encoded sRGB and Oklab through LMS cone space. The path is a linear
 * matrix to LMS, a signed cube root, then a second matrix, with stored inverse matrices for the
 * way back. The sRGB routes skip XYZ and use their own direct RGB-LMS matrices. They clip encoded
 * input before decoding and clip linear output before encoding. Only the XYZ-to-Oklab direction
 * has a batch form.
 */
#include "color/oklab_xyz.hpp"

#include <cmath>

#include "color/srgb.hpp"

namespace qv::color::oklab_xyz {
namespace {

// XYZ -> LMS.
constexpr Mat3 kM1{{{0.8189330101, 0.3618667424, -0.1288597137},
                    {0.0329845436, 0.9293118715, 0.0361456387},
                    {0.0482003018, 0.2643662691, 0.633851707}}};
// Cube-rooted LMS -> Oklab.
constexpr Mat3 kM2{{{0.2104542553, 0.793617785, -0.0040720468},
                    {1.9779984951, -2.428592205, 0.4505937099},
                    {0.0259040371, 0.7827717662, -0.808675766}}};
// Oklab -> cube-rooted LMS (inverse of M2, as stored).
constexpr Mat3 kM2Inv{{{0.9999999984505196, 0.39633779217376774, 0.2158037580607588},
                       {1.0000000088817607, -0.10556134232365633, -0.0638541747717059},
                       {1.0000000546724108, -0.08948418209496574, -1.2914855378640917}}};
// LMS -> XYZ (inverse of M1, as stored).
constexpr Mat3 kM1Inv{{{1.2270138511035211, -0.5577999806518222, 0.2812561489664678},
                       {-0.0405801784232806, 1.11225686961683, -0.07167667866560119},
                       {-0.0763812845057069, -0.4214819784180127, 1.5861632204407947}}};
// Linear sRGB -> LMS.
constexpr Mat3 kRgbToLms{{{0.4122214708, 0.5363325363, 0.0514459929},
                          {0.2119034982, 0.6806995451, 0.1073969566},
                          {0.0883024619, 0.2817188376, 0.6299787005}}};
// LMS -> linear sRGB.
constexpr Mat3 kLmsToRgb{{{4.076741661347994, -3.3077115904081933, 0.23096992872942793},
                          {-1.2684380040921763, 2.6097574006633715, -0.3413193963102196},
                          {-0.004196086541837079, -0.7034186144594495, 1.7076147009309446}}};

// Signed cube root: negative cone responses (out-of-gamut XYZ) give negative
// roots instead of NaN; exactly 0 stays 0 and NaN stays NaN.
double signed_cbrt(double v) {
    // -0.0 compares equal to 0.0, so it also returns +0.0.
    if (v == 0.0) return 0.0;
    if (std::isnan(v)) return v;
    // pow is applied to the magnitude and the sign is restored afterwards; for example, -8 gives
    // about -2.
    double r = std::pow(std::fabs(v), 0.3333333333333333);
    return v < 0.0 ? -r : r;
}

double signed_cube(double v) {
    // No NaN branch is needed here: a NaN fails v < 0.0 and comes out of pow as NaN.
    if (v == 0.0) return 0.0;
    double r = std::pow(std::fabs(v), 3.0);
    return v < 0.0 ? -r : r;
}

Triple lms_to_oklab(const Triple& lms) {
    // The cube root sits between the two matrices, so the map is nonlinear and cannot be folded
    // into a single Mat3.
    return mat3_apply(kM2, {signed_cbrt(lms[0]), signed_cbrt(lms[1]), signed_cbrt(lms[2])});
}

Triple oklab_to_lms(const Triple& lab) {
    Triple p = mat3_apply(kM2Inv, lab);
    // Runs the steps of lms_to_oklab in reverse order: the matrix first, then the signed cube.
    return {signed_cube(p[0]), signed_cube(p[1]), signed_cube(p[2])};
}

}  // namespace

Triple xyz_to_oklab_row(const Triple& xyz) { return lms_to_oklab(mat3_apply(kM1, xyz)); }

// An xyz to Oklab to xyz round trip agrees only as closely as the stored inverses invert kM1 and
// kM2.
Triple oklab_to_xyz_row(const Triple& lab) { return mat3_apply(kM1Inv, oklab_to_lms(lab)); }

Triple srgb_to_oklab_row(const Triple& rgb) {
    Triple c = srgb::clip(rgb);
    Triple lin{srgb::decode(c[0]), srgb::decode(c[1]), srgb::decode(c[2])};
    return lms_to_oklab(mat3_apply(kRgbToLms, lin));
}

Triple oklab_to_srgb_row(const Triple& lab) {
    // Clipping happens in linear light, after LMS to RGB and before encoding, so each channel of
    // an out-of-gamut colour is clipped separately.
    Triple lin = srgb::clip(mat3_apply(kLmsToRgb, oklab_to_lms(lab)));
    return {srgb::encode(lin[0]), srgb::encode(lin[1]), srgb::encode(lin[2])};
}

void xyz_to_oklab(std::span<const Triple> xyz, std::span<Triple> out) { map_rows(xyz, out, xyz_to_oklab_row); }

}  // namespace qv::color::oklab_xyz
