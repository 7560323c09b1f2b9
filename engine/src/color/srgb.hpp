// sRGB (IEC 61966-2-1): the transfer functions, the gamut clip and the
// 4-decimal linear-sRGB <-> XYZ matrices. Encoded values are on [0, 1];
// linear RGB and XYZ are relative (white Y = 1).
//
// The two matrices are the 4-decimal forms as published, used as given: they
// are not exact inverses of each other and the forward matrix's white (its
// row sums, 0.9505 / 1 / 1.089) is not the D65 white of common.hpp.
#pragma once

#include "color/common.hpp"

namespace qv::color::srgb {

inline constexpr Mat3 kToXyz{{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
inline constexpr Mat3 kFromXyz{{{3.2406, -1.5372, -0.4986}, {-0.9689, 1.8758, 0.0415}, {0.0557, -0.204, 1.057}}};

// Encoded -> linear. The linear segment is taken at the threshold itself and
// for every negative value, so no finite input gives NaN.
inline double decode(double c) {
    if (c <= 0.04045) return c / 12.92;
    return std::pow((c + 0.055) / 1.055, 2.4);
}

// Linear -> encoded; 0.4166666666666667 is the float64 nearest 1/2.4.
inline double encode(double v) {
    if (v <= 0.0031308) return v * 12.92;
    return 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

// Clamp to [0, 1], lower bound first; NaN passes unchanged (a NaN input is
// reported in the output, not repaired).
inline double clip(double v) {
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
    return v;
}

inline Triple clip(const Triple& t) { return {clip(t[0]), clip(t[1]), clip(t[2])}; }

// Encoded sRGB -> XYZ, clipping the encoded input first when `clip_input`.
inline Triple to_xyz(const Triple& rgb, bool clip_input) {
    Triple c = clip_input ? clip(rgb) : rgb;
    return mat3_apply(kToXyz, {decode(c[0]), decode(c[1]), decode(c[2])});
}

// XYZ -> encoded sRGB, clipping the linear values first when `clip_linear`.
inline Triple from_xyz(const Triple& xyz, bool clip_linear) {
    Triple lin = mat3_apply(kFromXyz, xyz);
    if (clip_linear) lin = clip(lin);
    return {encode(lin[0]), encode(lin[1]), encode(lin[2])};
}

}  // namespace qv::color::srgb
