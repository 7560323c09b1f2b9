// Row conversions between CIE XYZ and its derived spaces: xyY, CIELAB and its
// cylindrical form LCh(ab), CIELUV, CIE 1960 UCS with its (u, v)
// chromaticity, CIE 1964 U*V*W*, and the (u', v') / (u, v) chromaticities
// back to xy (CIE 015:2018). Each is a pure function of one row.
//
// Every denominator is tested against the 1e-12 guard of common.hpp and only
// there; any other division by zero or power of a negative number flows into
// the row as an IEEE infinity or NaN, never an error.
#pragma once

#include "color/common.hpp"

namespace qv::color {

Triple lab_to_xyz_row(const Triple& lab, const Triple& white);
Triple xyz_to_xyy_row(const Triple& xyz);
Triple xyy_to_xyz_row(const Triple& xyy);
// Hue in degrees in [0, 360] (a hue just below 0 rounds to 360 after the shift).
Triple lab_to_lch_row(const Triple& lab);
Triple lch_to_lab_row(const Triple& lch);

// CIE 1976 (u', v') of a white: (4 X / d, 9 Y / d), or (0, 0) when the
// denominator is not usable.
Pair white_uv_prime(const Triple& white);
// CIELUV against a white given by its Y and its (u', v').
Triple xyz_to_luv_row(const Triple& xyz, double white_y, const Pair& white_uvp);
Triple luv_to_xyz_row(const Triple& luv, double white_y, const Pair& white_uvp);

Triple xyz_to_ucs_row(const Triple& xyz);
Triple ucs_to_xyz_row(const Triple& ucs);
// CIE 1960 (u, v) = (4 X / d, 6 Y / d), v formed as two thirds of 9 Y / d.
Pair xyz_to_ucs_uv_row(const Triple& xyz);
Pair ucs_uv_to_xy_row(const Pair& uv);
Pair luv_uv_to_xy_row(const Pair& uvp);

// U*V*W*: the white enters only through its 1960 (u, v); Y is read and
// written on the Y = 1 scale through the factor 100 of the 1964 definition.
Triple xyz_to_uvw_row(const Triple& xyz, const Pair& white_uv);
Triple uvw_to_xyz_row(const Triple& uvw, const Pair& white_uv);

}  // namespace qv::color
