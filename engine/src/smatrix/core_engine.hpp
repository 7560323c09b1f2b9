// The per-point work of a solve: the stack at one (angle, wavelength) point,
// split into coherent blocks at its incoherent layers, each block solved by
// the coherent-block kernel and the blocks cascaded as intensities; plus the
// dispersion channels (group delay and higher orders) of a row of phases.
#pragma once

#include <cstddef>
#include <span>

#include "core/complex.hpp"
#include "smatrix/request_mask.hpp"
#include "smatrix/solver.hpp"

namespace qv::smatrix {

// One (angle, wavelength) point. Amplitudes are those of the first coherent
// block (the whole stack in mode 2 or without incoherent layers); the four
// intensities are those of the whole stack from the ambient.
//   intensity level: the eight amplitudes NaN, cross terms 0;
//   amplitude level: amplitudes of a polarisation not computed 0, cross
//   terms 0 unless a cross output is requested;
//   intensities of a polarisation not computed NaN.
struct OpticalState {
    Complex rs, rp, ts, tp;      // front reflection / transmission of the first block
    Complex rbs, rbp, tbs, tbp;  // the same from the block's exit medium
    Complex cross_r, cross_t;    // conj(s) * p cross terms (mode 1: cascaded)
    double Rs, Rp, Ts, Tp;
};

// Point p = angle index * n_wavs + wavelength index. Never fails; allocates
// nothing.
OpticalState solve_point(const Solver& solver, std::size_t p, const PointNeeds& needs);
// Points p0 .. p0 + count - 1, set up once and solved kBlockBatch at a time;
// each state is exactly what solve_point gives for that point, every field
// written (out may be unfilled storage).
void solve_points(const Solver& solver, std::size_t p0, std::size_t count, const PointNeeds& needs,
                  OpticalState* out);

// Single-pass intensity attenuation exp(-2 max(0, Im(n q) k0 d)) of an
// incoherent layer (q its direction cosine at kx).
double incoherent_attenuation(Complex n, Complex n_inv, double d_nm, double lam_nm, Complex kx);

// Group delay (fs), GDD (fs^2), TOD (fs^3) and FOD (fs^4) of one row of a
// phase array (an angle's phases over the angular frequencies omega, rad/fs,
// one per column): the unwrapped phase differentiated four times in turn with
// grad_nonuniform. Every output row and `work` (the unwrapped phase) hold
// phase.size() values; omega at least as many when there are two or more.
struct DispersionRow {
    std::span<double> gd, gdd, tod, fod;
};
void dispersion_row(std::span<const double> phase, std::span<const double> omega, const DispersionRow& out,
                    std::span<double> work);
// Phase arrays of at least this many entries are worked on the pool, a row a
// task.
inline constexpr std::size_t kDispersionParallelPoints = 4096;

}  // namespace qv::smatrix
