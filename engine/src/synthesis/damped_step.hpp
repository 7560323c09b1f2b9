// The damped least-squares step on a QR factor (MINPACK's qrsolv): h solving
// min |[R; root_damping D] h + [qtr; 0]| for the n x n factor R of J, with
// the damping rows rotated into a copy of R instead of a fresh QR of the
// stacked matrix. Both loops solve their damped systems with it; the
// Levenberg-Marquardt loop falls back on the normal equations
// (normal_equations.hpp) where the factor is missing or singular.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis::detail {

// Scratch of the damped step, sized once per run for n parameters.
struct DampedStepWork {
    vec<double> s, rhs;  // n x n factor of the damped system; its right-hand side and the damping rows in flight
    void resize(std::size_t n);
};

// h solving min |[R; root_damping D] h + [qtr; 0]| for the n x n factor R
// (the first n entries of qtr are read): the damping rows are rotated into a
// copy of R with Givens rotations, about n^3 / 6 rotated pairs instead of a
// fresh QR of the 2n x n stack, and nothing of J is touched again. The
// stacked system's triangular factor (S with S^T S = R^T R + damping^2 D^2)
// is left in the first n x n entries of work.s for a caller that needs it.
// Fails as back_substitute does on a singular S.
Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double root_damping, DampedStepWork& work, std::span<double> h);

}  // namespace qv::synthesis::detail
