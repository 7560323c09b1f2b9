// The builtin backend: a bounded Levenberg-Marquardt loop with Marquardt
// scaling. Each iteration solves
//   (J^T J + lambda D^2) h = -J^T r,   D = diag(column norms of J),
// through one Householder QR of J and a small 2n x n QR per damping attempt,
// with the damped normal equations (Cholesky, then Gaussian elimination) as
// the fallback. Bounds act by veto and clamp: a step component pushing
// through a bound the point already sits on is dropped and the trial point is
// clamped into the box, so a parameter may end exactly on a bound, which is
// how a film that wants removing shows itself.
//
// The damping follows Nielsen's gain-ratio rule (lambda *= max(1/3,
// 1 - (2 rho - 1)^3) on success, lambda *= nu, nu *= 2 on failure;
// H. B. Nielsen, "Damping parameter in Marquardt's method", IMM-REP-1999-05)
// or a fixed ladder. Cost is the plain sum of squares.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/lsq_problem.hpp"

namespace qv::synthesis {

// Runs the loop from x0 clamped into [lb, ub]; lb, ub and x0 must have one
// length (run_optimizer checks this and the start point first).
Result<ThicknessReport> levenberg_marquardt(const LsqProblem& problem, const LmConfig& config);

namespace detail {

// Scratch of the two step solvers, sized once per run for n parameters.
struct DampedStepWork {
    vec<double> s, rhs;  // 2n x n system and its right-hand side
    vec<double> a, l;    // n x n normal matrix and its Cholesky factor
    vec<double> y;       // n
    void resize(std::size_t n);
};

// h solving min |[R; sqrt(lambda) D] h + [qtr; 0]| for the n x n factor R.
Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double lambda, DampedStepWork& work, std::span<double> h);

// h solving (J^T J + lambda D^2) h = -g by Cholesky, or by Gaussian
// elimination with partial pivoting when Cholesky meets a pivot <= 1e-300;
// fails with "singular normal-equation system".
Status normal_equation_step(std::span<const double> j, std::size_t m, std::size_t n, std::span<const double> g,
                            std::span<const double> d, double lambda, DampedStepWork& work, std::span<double> h);

}  // namespace detail

}  // namespace qv::synthesis
