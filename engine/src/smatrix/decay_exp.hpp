// The decay factor exp(x) of a film's single pass (x = -|Im kz d| <= 0) and
// of the pieces of a host layer around a needle (x of either sign), written
// once as arithmetic on a value type T (double, or a vector of doubles in the
// lane kernels), so that every lane gives exactly the bits of the scalar
// evaluation, as phase_sincos.hpp does for the phase.
//
// Method: x = k ln2 + r with k = round(x / ln2) and |r| <= ln2/2, ln2 split
// into a head of 32 significant bits (k ln2_hi is exact for |k| < 2^21) and a
// tail; exp(r) by the classic rational form 1 - ((lo - r c / (2 - c)) - hi)
// with c = r - r^2 (P1 + ... + r^8 P5) (error below one ulp); the result is
// that times 2^k, formed exactly from the exponent bits. x outside
// [kDecayExpMin, kDecayExpMax] (results near the ends of the normal doubles)
// and NaN go to the C library.
//
// Provenance: the split of ln2, the polynomial coefficients and the
// evaluation order are those of fdlibm's e_exp.c, whose notice reads:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunSoft, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely
//   granted, provided that this notice is preserved.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qv::smatrix::detail {

// Outside these exponents (2^k would leave [2^-1021, 2^1021]) the library
// takes over.
inline constexpr double kDecayExpMin = -708.0;
inline constexpr double kDecayExpMax = 708.0;

inline constexpr double kInvLn2 = 1.44269504088896338700e+00;
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42fee00000
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef35793c76

// exp(x) / 2^k for kDecayExpMin <= x <= kDecayExpMax and k = round(x / ln2) (a whole
// number held as a double). Always inlined, and the result through a
// reference (see phase_sincos.hpp: the lane kernel instantiates it for its
// vector type in a file compiled for AVX).
template <class T>
[[gnu::always_inline]] inline void decay_exp_reduced(T x, T k, T& out) {
    constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                     P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                     P5 = 4.13813679705723846039e-08;
    const T hi = x - k * kLn2Hi;
    const T lo = k * kLn2Lo;
    const T r = hi - lo;
    const T t = r * r;
    const T c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    out = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
}

// 2^k for a whole number k in [-1021, 1021], exactly, from the exponent bits.
inline double pow2_whole(double k) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + 1023) << 52);
}

// The scalar form (the lane kernels mirror it with vector selects).
inline double decay_exp(double x) {
    if (!(x >= kDecayExpMin && x <= kDecayExpMax)) return std::exp(x);
    const double k = std::nearbyint(x * kInvLn2);
    double y;
    decay_exp_reduced(x, k, y);
    return y * pow2_whole(k);
}

}  // namespace qv::smatrix::detail
