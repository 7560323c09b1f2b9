// Conventions shared by every dispersion model and mixing rule, and the
// evaluation driver that maps a per-wavelength function over a grid.
//
// Units: vacuum wavelengths in nm; photon energy E [eV] = kHcEvNm / wavelength_nm
// (core/constants.hpp). Index: the convention of core/optics.hpp; N = sqrt(eps)
// is the principal root of `principal_sqrt` (n >= 0, k with the sign of Im eps).
// The closed forms compute with std::complex<double> (`StdComplex` of
// core/complex.hpp), whose library functions they rely on.
// Models never validate parameters, clamp n or k, or replace non-finite
// values: a NaN or infinity in the inputs flows into the result, and callers
// that need finite indices check for them.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <span>

#include "core/complex.hpp"
#include "core/constants.hpp"
#include "core/internal_error.hpp"
#include "core/pool.hpp"

namespace qv::materials {

using Nk = qv::StdComplex;

// Every model converts wavelength to energy with this one division.

// From this many points on, element-wise work runs on the worker pool; below
// it the pool's hand-off costs more than it saves.
inline constexpr std::size_t PARALLEL_FROM = 4096;

inline double energy_ev(double wavelength_nm) { return kHcEvNm / wavelength_nm; }

// Principal square root with the sign conventions the models rely on:
//   Im z = +-0: sqrt of a non-negative real part is real (the zero keeps its
//     sign); a negative real part (sign bit set, -0 included) gives a purely
//     imaginary root whose sign follows the sign bit of the zero imaginary
//     part, so (-4, +0) -> (0, 2) and (-4, -0) -> (0, -2);
//   Re z = +-0, Im z != 0: the exact form (s, +-s) with s = sqrt(|y| / 2);
//   otherwise (NaN included) the polar form sqrt(|z|) (cos(arg/2), sin(arg/2)).
// The result has n >= 0 and k with the sign of Im z, so a passive
// permittivity gives k >= 0.
inline Nk principal_sqrt(Nk z) {
    const double x = z.real();
    const double y = z.imag();
    if (y == 0.0) {
        if (!std::signbit(x)) return {std::sqrt(x), y};
        const double s = std::sqrt(-x);
        return {0.0, std::signbit(y) ? -s : s};
    }
    if (x == 0.0) {
        const double s = std::sqrt(std::fabs(y) * 0.5);
        return {s, y > 0.0 ? s : -s};
    }
    const double r = std::hypot(x, y);
    const double half_arg = std::atan2(y, x) * 0.5;
    const double m = std::sqrt(r);
    return {m * std::cos(half_arg), m * std::sin(half_arg)};
}

// Urbach absorption tail below a band gap at lambda_g_nm:
//   k = alpha0 * lambda[m] * exp((E - Eg) / Eu) / (4 pi)   for E < Eg, else 0,
// alpha0 the absorption coefficient at the gap (1/m), Eu the Urbach energy
// (eV). The tail stops at the gap (k = 0 at E = Eg exactly): above it the
// band-to-band absorption belongs to another model.
class UrbachTail {
public:
    UrbachTail(double alpha0_per_m, double eu_ev, double lambda_g_nm)
        : alpha0_(alpha0_per_m), eu_(eu_ev), eg_(kHcEvNm / lambda_g_nm) {}

    double k(double wavelength_nm) const {
        const double e = kHcEvNm / wavelength_nm;
        if (!(eg_ > e)) return 0.0;  // at or above the gap, or NaN
        return ((wavelength_nm * 1e-9) * (std::exp((e - eg_) / eu_) * alpha0_)) / kFourPi;
    }

private:
    double alpha0_, eu_, eg_;
};

// A row-major table of model parameters, one row per oscillator or term.
// Columns beyond those a model reads are ignored; a table with rows but too
// few columns is a caller's broken precondition (an index outside the row).
class OscTable {
public:
    OscTable() = default;
    OscTable(std::span<const double> values, std::size_t rows, std::size_t cols);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    double operator()(std::size_t r, std::size_t c) const { return values_[r * cols_ + c]; }

    // Internal error (index outside the row) when the table has rows but
    // fewer than `needed` columns.
    void require_columns(std::size_t needed) const {
        if (rows_ > 0 && cols_ < needed) throw_index_error(needed - 1, cols_);
    }

private:
    std::span<const double> values_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// One thread's time for a point of a model or a mixing rule, roughly (a few
// dozen floating-point operations and a square root, a logarithm or an
// arctangent or two): a map goes to the pool, from PARALLEL_FROM points on,
// as its work pays.
inline constexpr double kNsPerPoint = 40.0;

// The work of an element-wise map of n points.
inline pool::Work map_work(std::size_t n) {
    return pool::Work{n >= PARALLEL_FROM ? static_cast<double>(n) * kNsPerPoint : 0.0};
}

// Evaluates `nk_at(wavelength_nm)` for every wavelength into `out` (same
// length): in index order on the calling thread below PARALLEL_FROM points,
// on the worker pool from there on where its work pays. Each element is computed by the same
// function from its own wavelength only, so both paths give the same bits.
template <class Fn>
void map_nk(std::span<const double> wavelength_nm, std::span<Nk> out, Fn&& nk_at) {
    check(out.size() == wavelength_nm.size(), "map_nk: output length differs from the grid");
    pool::for_chunks(wavelength_nm.size(), map_work(wavelength_nm.size()), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = nk_at(wavelength_nm[i]);
    });
}

// The same split for any element-wise map of n inputs to n outputs.
template <class Fn>
void map_each(std::size_t n, Fn&& at) {
    pool::for_chunks(n, map_work(n), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) at(i);
    });
}

}  // namespace qv::materials
