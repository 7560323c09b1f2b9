// Bradford chromatic adaptation (Lam 1985; CIE 160:2004 uses the same cone
// matrix) of XYZ rows from one reference white to another: cone responses
// rho, gamma, beta = M_B . XYZ are scaled by the ratio of the destination to
// the source white's responses, then taken back to XYZ by M_B^-1.
//
// Whites may be on any scale; only the ratios enter the transform.
#pragma once

#include <span>

#include "color/common.hpp"

namespace qv::color::bradford {

inline constexpr Mat3 kCone{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
// The inverse as a stored constant (its last digits differ from an inverse
// computed afresh; the stored one is the reference).
inline constexpr Mat3 kConeInv{{{0.9869929054667121, -0.1470542564209901, 0.15996265166373122},
                                {0.43230526972339445, 0.5183602715367774, 0.049291228212855594},
                                {-0.008528664575177328, 0.04004282165408486, 0.96848669578755}}};

// Cone ratios rho_d / rho_s', ... where a source response within 1e-12 of
// zero is floored to +1e-12: a degenerate source white gives large but finite
// ratios instead of a division by zero.
Triple cone_ratios(const Triple& src_white, const Triple& dst_white);

// Adapts every row of `xyz` into `out` (which must have exactly as many rows).
// Whites that agree in every component within 1e-5 |dst| + 1e-8 (a NaN
// comparison counts as agreement) copy the rows unchanged. With
// `clip_negative`, output components below -1e-6 become +0.0 (tiny negatives
// from rounding stay).
void adapt(std::span<const Triple> xyz, const Triple& src_white, const Triple& dst_white, bool clip_negative,
           std::span<Triple> out);

// The transform in the row-vector convention: adapted = xyz . M, i.e. the
// transpose of the column-form M_B^-1 . D . M_B. No equal-white short cut.
Mat3 transform_matrix(const Triple& src_white, const Triple& dst_white);

}  // namespace qv::color::bradford
