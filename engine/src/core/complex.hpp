// The engine's complex number: a plain pair of doubles with the operations
// written out, so that every kernel (dual and single polarisation, solver,
// Python mirrors, needle and mode kernels, the structure model) evaluates the
// same formula in the same order and gets the same bits whatever path called
// it. The layout is that of std::complex<double> and NumPy's complex128 (real
// part first), so arrays of either are read in place. The sign convention of
// a refractive index stored in it is written in core/optics.hpp.
//
// The dispersion models (materials/) compute their closed forms with
// std::complex<double> (`StdComplex`), whose library functions (exp, log,
// pow, sqrt) they rely on bit for bit; `to_complex` and `to_std` convert
// between the two without changing a bit.
//
// Why not std::complex: g++ without -ffast-math lowers complex `*` and `/` to
// __muldc3/__divdc3, which re-run a product whose parts came out NaN to
// recover infinities (Annex G), and scale divisions; the result then depends
// on whether the compiler could see through the operands. Here a product is
// always (ac - bd) + i(ad + bc), a reciprocal conj(z) scaled by 1/|z|^2 or
// twice by 1/|z| (see reciprocal_in_range and reciprocal), and a quotient u/v
// always (u * conj(v)) / (Re v^2 + Im v^2): NaN and infinity simply propagate.
//
// Magnitudes: |z| is a hypot of the parts, never overflowing or underflowing
// in the squares. Where both parts lie in [2^-500, 2^500] it is evaluated as
// sqrt(Re^2 + Im^2) inline (within one ulp of the correctly rounded value;
// the libm call costs more than the whole interface step around it), outside
// that range by std::hypot; when one part is zero it is the other part's
// absolute value, exactly. Every kernel uses this one function, so a value is
// the same whichever path computed it.
#pragma once

#include <cmath>
#include <complex>
#include <type_traits>

namespace qv {

struct Complex {
    double re = 0.0;
    double im = 0.0;
};

using StdComplex = std::complex<double>;
static_assert(sizeof(Complex) == sizeof(StdComplex) && alignof(Complex) == alignof(StdComplex) &&
                  std::is_trivially_copyable_v<Complex> && std::is_standard_layout_v<Complex>,
              "Complex must share the layout of std::complex<double> and complex128");

inline constexpr Complex to_complex(StdComplex z) { return {z.real(), z.imag()}; }
inline constexpr StdComplex to_std(Complex z) { return {z.re, z.im}; }

inline constexpr Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline constexpr Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline constexpr Complex operator-(Complex a) { return {-a.re, -a.im}; }
inline constexpr Complex operator*(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline constexpr Complex operator*(double s, Complex a) { return {s * a.re, s * a.im}; }
inline constexpr Complex operator*(Complex a, double s) { return {a.re * s, a.im * s}; }
// A real number minus / plus a complex one: the imaginary part is carried
// over (negated for the difference), never formed as 0 - Im.
inline constexpr Complex operator-(double a, Complex b) { return {a - b.re, -b.im}; }
inline constexpr Complex operator+(double a, Complex b) { return {a + b.re, b.im}; }

inline constexpr Complex conj(Complex a) { return {a.re, -a.im}; }
// |z|^2 as Re^2 + Im^2.
inline constexpr double norm(Complex a) { return a.re * a.re + a.im * a.im; }
// z^2 as (Re^2 - Im^2) + i 2 Re Im.
inline constexpr Complex square(Complex a) { return {a.re * a.re - a.im * a.im, 2.0 * a.re * a.im}; }

inline double magnitude(Complex a) {
    const double x = std::fabs(a.re), y = std::fabs(a.im);
    if (y == 0.0) return x;
    if (x == 0.0) return y;
    constexpr double lo = 0x1p-500, hi = 0x1p500;
    if (x >= lo && x <= hi && y >= lo && y <= hi) return std::sqrt(x * x + y * y);
    return std::hypot(x, y);
}

// 1/z as conj(z) / |z| / |z|, given h = |z|: scaled by 1/|z| twice, never by
// 1/|z|^2 (which would overflow for |z| < 1e-154). Where |z| lies in
// [2^-1000, 2^1000] the factor q = 1/|z| is one division and the parts are
// (Re q) q and (-Im q) q, within two ulps of the quotients; outside that range
// (where q would overflow or lose bits) the parts are divided by |z| twice.
// For a real z this is exactly 1/Re z (Re/|Re| is +-1), taken directly.
inline constexpr double kReciprocalLo = 0x1p-1000, kReciprocalHi = 0x1p1000;
inline Complex reciprocal(Complex z, double h) {
    if (z.im == 0.0 && h > 0.0 && h < INFINITY) return {1.0 / z.re, -z.im};
    if (h >= kReciprocalLo && h <= kReciprocalHi) {
        const double q = 1.0 / h;
        return {(z.re * q) * q, (-z.im * q) * q};
    }
    return {z.re / h / h, -z.im / h / h};
}
inline Complex reciprocal(Complex z) { return reciprocal(z, magnitude(z)); }

// 1/z as conj(z) q with q = 1/|z|^2, one division and no square root, where
// |z|^2 lies in [2^-600, 2^600] (no underflow or overflow in the squares;
// |z| >= 2^-300 there). Returns false, leaving `out` alone, elsewhere (and
// for NaN), where callers take the magnitude form.
inline bool reciprocal_in_range(Complex z, Complex& out) {
    const double nz = norm(z);
    if (!(nz >= 0x1p-600 && nz <= 0x1p600)) return false;
    const double q = 1.0 / nz;
    out = {z.re * q, -z.im * q};
    return true;
}

// The reciprocal of a refractive index as every kernel uses it (an index of
// exactly 0 gives NaN parts).
inline Complex inverse_index(Complex n) { return reciprocal(n); }

// u / v as (u * conj(v)) / (Re v^2 + Im v^2).
inline Complex divide(Complex u, Complex v) {
    Complex p = u * conj(v);
    double d = norm(v);
    return {p.re / d, p.im / d};
}

// Principal square root (branch cut on the negative real axis, sqrt(0) = 0),
// turned into the root with Im >= 0 when its imaginary part is negative: the
// forward-wave branch of a direction cosine (the field decays, or at least
// does not grow, into the medium).
inline Complex sqrt_upper(Complex z) {
    double u = z.re, v = z.im;
    if (u == 0.0 && v == 0.0) return {0.0, 0.0};
    // A non-negative real argument well inside the range: the general formula
    // below reduces to exactly (sqrt(u), v); skip the hypot.
    if (v == 0.0 && u > 0.0 && u < 1e300) return {std::sqrt(u), v};
    double h = magnitude(z);
    double a, b;
    if (u >= 0.0) {
        a = std::sqrt((u + h) / 2.0);
        b = v / (2.0 * a);
    } else {
        b = std::copysign(std::sqrt((h - u) / 2.0), v);
        a = v / (2.0 * b);
    }
    if (b < 0.0) return {-a, -b};
    return {a, b};
}

// e^z with the Annex G conventions for infinite and NaN parts: a zero
// imaginary part is kept (exp(NaN + 0i) = NaN + 0i, exp(+inf + 0i) = inf + 0i);
// exp(+inf + iy) with non-finite y is inf + NaN i; exp(-inf + iy) with
// non-finite y is 0.
inline Complex exp(Complex z) {
    if (z.im == 0.0) return {std::exp(z.re), z.im};
    if (std::isinf(z.re) && !std::isfinite(z.im)) {
        if (z.re > 0.0) return {INFINITY, NAN};
        return {0.0, 0.0};
    }
    double e = std::exp(z.re);
    return {e * std::cos(z.im), e * std::sin(z.im)};
}

// sin(a + ib) = sin a cosh b + i cos a sinh b.
inline Complex sin(Complex z) {
    return {std::sin(z.re) * std::cosh(z.im), std::cos(z.re) * std::sinh(z.im)};
}

// cos(a + ib) = cos a cosh b - i sin a sinh b.
inline Complex cos(Complex z) {
    return {std::cos(z.re) * std::cosh(z.im), -(std::sin(z.re) * std::sinh(z.im))};
}

// arg z in [-pi, pi].
inline double arg(Complex z) { return std::atan2(z.im, z.re); }

}  // namespace qv
