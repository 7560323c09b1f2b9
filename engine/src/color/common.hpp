// Shared vocabulary of the colorimetry engine: colour rows (triples and
// chromaticity pairs), 3 x 3 matrices, the reference whites, the CIELAB
// constants and the XYZ -> CIELAB formula that the Lab pipelines and the
// synthesis colour merit all rely on.
//
// XYZ is relative throughout: the reference white has Y = 1.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/constants.hpp"

namespace qv::color {

// One colour (X, Y, Z), (L, a, b), (R, G, B), ... and one chromaticity pair.
using Triple = std::array<double, 3>;
using Pair = std::array<double, 2>;
// Row-major 3 x 3 matrix.
using Mat3 = std::array<std::array<double, 3>, 3>;

// A batch of N colours is laid out as N consecutive triples (an (N, 3)
// C-ordered array), so a NumPy buffer can be viewed as std::span<Triple>.
static_assert(sizeof(Triple) == 3 * sizeof(double));
static_assert(sizeof(Pair) == 2 * sizeof(double));

// Reference whites on the Y = 1 scale. D65 and D50 are the standard
// chromaticities (0.3127, 0.3290) and (0.3457, 0.3585) brought to Y = 1; the
// decimals are the stored values, used as written (D50's Z is this literal,
// not the float64 quotient 0.2958 / 0.3585).
inline constexpr Triple kWhiteD65{0.9504559270516716, 1.0, 1.0890577507598784};
inline constexpr Triple kWhiteD50{0.9642956764295677, 1.0, 0.8251046025104605};

// CIELAB / CIELUV constants (CIE 015:2018, in their exact rational forms).
inline constexpr double kKappa = 903.2962962962963;      // 24389/27
inline constexpr double kEpsilon = 0.008856451679035631; // 216/24389, forward threshold on t = Y/Yw
inline constexpr double kDelta = 0.20689655172413793;    // 6/29, inverse threshold on f
inline constexpr double kThird = 0.3333333333333333;     // exponent of the forward cube root
// Every zero-denominator test of the colour formulas uses this guard.
inline constexpr double kGuard = 1e-12;
inline constexpr double kTwoThirds = 0.6666666666666666;

// Forward CIELAB compander f(t): the linear segment below epsilon keeps the
// cube root's infinite slope at 0 away; at t == epsilon the linear branch is
// taken. pow (not cbrt) is the cube root, so results match the reference
// formula to the last bit; negative t always takes the linear branch.
inline double lab_f(double t) {
    if (t <= kEpsilon) return (kKappa * t + 16.0) / 116.0;
    return std::pow(t, kThird);
}

// Inverse compander g(s); at s == delta the linear branch is taken.
inline double lab_g(double s) {
    if (s > kDelta) return s * s * s;
    return (116.0 * s - 16.0) / kKappa;
}

// Chromaticity denominator X + 15 Y + 3 Z, summed as 3 Z + (15 Y + X); a
// value is usable when it exceeds the guard (negative and NaN are not).
inline double uv_denominator(const Triple& xyz) { return 3.0 * xyz[2] + (15.0 * xyz[1] + xyz[0]); }

// XYZ -> CIELAB of one row against `white`. Plain divisions by the white: a
// zero white component gives an infinity or NaN, not an error.
inline Triple xyz_to_lab_row(const Triple& xyz, const Triple& white) {
    double fx = lab_f(xyz[0] / white[0]);
    double fy = lab_f(xyz[1] / white[1]);
    double fz = lab_f(xyz[2] / white[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

namespace common {

// XYZ -> CIELAB for min(xyz.size(), out.size()) rows.
void xyz_to_lab(std::span<const Triple> xyz, const Triple& white, std::span<Triple> out);

// (a . b)[i][j] = sum_k a[i][k] b[k][j].
Mat3 mat3_mul(const Mat3& a, const Mat3& b);

}  // namespace common

// m . v for a column vector v.
inline Triple mat3_apply(const Mat3& m, const Triple& v) {
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
            m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Applies a row function to every row of `in`, writing min(in, out) rows.
template <class In, class Out, class Fn>
void map_rows(std::span<const In> in, std::span<Out> out, Fn&& fn) {
    std::size_t n = in.size() < out.size() ? in.size() : out.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = fn(in[i]);
}

}  // namespace qv::color
