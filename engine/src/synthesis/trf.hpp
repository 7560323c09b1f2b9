// The "trf" backend: the trust-region reflective method for bound-constrained
// least squares (M. A. Branch, T. F. Coleman, Y. Li, "A subspace, interior,
// and conjugate gradient method for large-scale bound-constrained
// minimization problems", SIAM J. Sci. Comput. 21(1), 1999), with
//  - the Coleman-Li scaling v (distance to the bound the anti-gradient points
//    at), so the scaled variables x_h = x / sqrt(v) see bounds as far away;
//  - an exact trust-region subproblem, min |J_h p + f|^2 + |diag_h^1/2 p|^2
//    over |p| <= Delta, by More's iteration on the Levenberg-Marquardt
//    parameter (J. J. More, "The Levenberg-Marquardt algorithm:
//    implementation and theory", Lecture Notes in Math. 630, 1978);
//  - the best of three steps: the subproblem step cut at the first bound,
//    its reflection off that bound, and the scaled anti-gradient.
// Iterates stay strictly inside the box: a component that would reach a
// bound is placed one representable double inside it. Every bound must be
// finite (the scaling measures the distance to it). The cost is reported as
// the plain sum of squares.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/lsq_problem.hpp"

namespace qv::synthesis {

// Runs the loop; lb, ub and x0 have one length, every bound is finite and
// lb <= x0 <= ub (run_optimizer checks this first). Reads max_iterations,
// max_evals, ftol, xtol and gtol of the configuration.
Result<ThicknessReport> trust_region_reflective(const LsqProblem& problem, const LmConfig& config);

namespace detail {

// x moved into the box: with rstep != 0 a component within
// rstep * max(1, |bound|) of a bound is put that far inside it; with rstep = 0
// a component on or beyond a bound is put one double inside. A component that
// would leave the box then (lb = ub, or a box narrower than the offset) takes
// the box's midpoint.
void make_strictly_feasible(std::span<const double> x, std::span<const double> lb, std::span<const double> ub,
                            double rstep, std::span<double> out);

// Coleman-Li scaling: v = distance to the bound the anti-gradient points at
// (1 where there is none), dv its sign pattern (-1 upper, +1 lower, 0 none).
void cl_scaling_vector(std::span<const double> x, std::span<const double> g, std::span<const double> lb,
                       std::span<const double> ub, std::span<double> v, std::span<double> dv);

// The largest t with lb <= x + t s <= ub, and a flag per component that sets
// that t (s != 0 and its own limit equals it). +inf when s is 0.
double step_size_to_bound(std::span<const double> x, std::span<const double> s, std::span<const double> lb,
                          std::span<const double> ub, std::span<unsigned char> hits);

}  // namespace detail

}  // namespace qv::synthesis
