// Sine and cosine of a film's phase, written once as arithmetic on a value
// type T (double, or a vector of doubles in the lane kernel), so that every
// lane gives exactly the bits of the scalar evaluation and the phase factors
// of a film do not depend on the path that computed them.
//
// Method: x = n pi/2 + y with n = round(x 2/pi); pi/2 is split into three
// doubles, the first two of 33 significant bits, so that n P1 and n P2 are
// exact for |n| < 2^20 and y comes out as a double-double y0 + y1 good to
// about 1e-31 absolute. The sine and cosine of y in [-pi/4, pi/4] are the
// classic minimax polynomials (error below one ulp); the quadrant n mod 4
// swaps and negates them. |x| below 2^-27 gives (x, 1) exactly; |x| beyond
// kPhaseReducedMax, and non-finite x, go to the C library.
//
// Provenance: the polynomial coefficients and the kernel's evaluation order
// are those of fdlibm's __kernel_sin and __kernel_cos, whose notice reads:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunSoft, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely
//   granted, provided that this notice is preserved.
#pragma once

#include <cmath>

namespace qv::smatrix::detail {

// Phases up to this size (about 8e5 rad, a film some 50 mm thick in the
// visible) are reduced here; n then stays below 2^19.
inline constexpr double kPhaseReducedMax = 0x1p19;
inline constexpr double kPhaseTiny = 0x1p-27;

inline constexpr double kTwoOverPi = 6.36619772367581382433e-01;
inline constexpr double kPio2_1 = 0x1.921fb544p+0;         // first 33 bits of pi/2
inline constexpr double kPio2_2 = 0x1.0b4611a6p-34;        // next 33 bits
inline constexpr double kPio2_3 = 0x1.3198a2e037073p-69;   // pi/2 - kPio2_1 - kPio2_2

// Reduction of x by the whole number n (a double, |n| < 2^20): y0 + y1 with
// |y1| <= ulp(y0)/2. The first difference is exact (n kPio2_1 has at most 53
// significant bits and lies within pi/4 of x), the second is carried as an
// exact sum and error (Knuth's two-sum), the last product is a tail.
// Both templates are always inlined: the lane kernel instantiates them for its
// AVX2 vector type in a file compiled for AVX2, while their definitions here
// are compiled without it. An out-of-line call (as at -O0) would pass the
// vectors under the non-AVX calling convention and read garbage; inlined
// into the AVX2 caller, they are compiled for it.
template <class T>
[[gnu::always_inline]] inline void reduce_half_pi(T x, T n, T& y0, T& y1) {
    const T a = x - n * kPio2_1;
    const T w = n * kPio2_2;
    const T s = a - w;
    const T bb = s - a;
    const T err = (a - (s - bb)) - (w + bb);
    const T lo = err - n * kPio2_3;
    y0 = s + lo;
    const T b2 = y0 - s;
    y1 = (s - (y0 - b2)) + (lo - b2);
}

// sin(y0 + y1) and cos(y0 + y1) for |y0| <= pi/4 (slightly beyond is fine).
template <class T>
[[gnu::always_inline]] inline void sincos_kernel(T x, T y, T& sin_out, T& cos_out) {
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    const T z = x * x;
    const T w = z * z;
    // sin: x + x^3 (S1 + ...), with the tail y folded in to first order.
    const T rs = (S2 + z * (S3 + z * S4)) + (z * w) * (S5 + z * S6);
    const T v = z * x;
    sin_out = x - (((z * (0.5 * y - v * rs)) - y) - v * S1);
    // cos: 1 - z/2 + z^2 (C1 + ...), with 1 - z/2 split to keep its rounding.
    const T rc = z * (C1 + z * (C2 + z * C3)) + (w * w) * (C4 + z * (C5 + z * C6));
    const T hz = 0.5 * z;
    const T one_minus = 1.0 - hz;
    cos_out = one_minus + (((1.0 - one_minus) - hz) + (z * rc - x * y));
}

// The scalar form (the lane kernel mirrors it with vector selects).
inline void phase_sincos(double x, double& sin_out, double& cos_out) {
    const double ax = std::fabs(x);
    if (ax < kPhaseTiny) {
        sin_out = x;
        cos_out = 1.0;
        return;
    }
    if (!(ax <= kPhaseReducedMax)) {
        sin_out = std::sin(x);
        cos_out = std::cos(x);
        return;
    }
    const double n = std::nearbyint(x * kTwoOverPi);
    double y0, y1, ks, kc;
    reduce_half_pi(x, n, y0, y1);
    sincos_kernel(y0, y1, ks, kc);
    // Quadrant n mod 4 (exact in doubles).
    const double q = n - 4.0 * std::floor(n * 0.25);
    const bool swap = q == 1.0 || q == 3.0;
    double s = swap ? kc : ks, c = swap ? ks : kc;
    if (q >= 2.0) s = -s;
    if (q == 1.0 || q == 2.0) c = -c;
    sin_out = s;
    cos_out = c;
}

}  // namespace qv::smatrix::detail
