// The builtin backend: a bounded Levenberg-Marquardt loop with Marquardt
// scaling. Each iteration solves
//   (J^T J + lambda D^2) h = -J^T r,   D = diag(column norms of J),
// through one Householder QR of J, the damping rotated into its factor per
// damping attempt, with the damped normal equations (Cholesky, then Gaussian
// elimination) as the fallback. Bounds act by veto and clamp: a step component pushing
// through a bound the point already sits on is dropped and the trial point is
// clamped into the box, so a parameter may end exactly on a bound, which is
// how a film that wants removing shows itself.
//
// The damping follows Nielsen's gain-ratio rule (lambda *= max(1/3,
// 1 - (2 rho - 1)^3) on success, lambda *= nu, nu *= 2 on failure;
// H. B. Nielsen, "Damping parameter in Marquardt's method", IMM-REP-1999-05)
// or a fixed ladder. Cost is the plain sum of squares.
#pragma once

#include "core/result.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/lsq_problem.hpp"

namespace qv::synthesis {

// Runs the loop from x0 clamped into [lb, ub]; lb, ub and x0 must have one
// length (run_optimizer checks this and the start point first).
Result<ThicknessReport> levenberg_marquardt(const LsqProblem& problem, const LmConfig& config);

}  // namespace qv::synthesis
