// Evaluation of one signal at a run of targets, per method: values or first
// derivatives inside the knot range, and the extrapolation rules outside it.
// The kernels only read their inputs and write `out` (one entry per target),
// so any number of them may run at once on disjoint outputs.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "interpolate/method.hpp"

namespace qv::interpolate {

// One signal and the data its method precomputed.
struct SignalData {
    std::span<const double> x;        // n strictly increasing knots
    std::span<const double> y;        // the signal at the knots
    std::span<const double> slopes;   // its Hermite slopes (pchip, makima), else empty
    std::span<const double> weights;  // the Floater-Hormann weights, else empty
};

// Values (deriv == 0) or first derivatives (any other deriv) of `sig` at the
// targets. With `sorted` the targets are taken as non-decreasing: the linear
// and Hermite methods then locate them by a cursor that only moves forward,
// and Sprague reuses its window weights from target to target.
void run_kernel(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                std::span<double> out, std::size_t deriv, bool sorted, Extrap extrap);

// First derivatives by the central difference (f(t + h) - f(t - h)) / (2h)
// with h = max(|x_{n-1} - x_0|, 1) * 1e-6, the values taken from run_kernel
// with the same method and extrapolation (used by Sprague and
// Floater-Hormann, whose derivatives have no cheap closed form).
void finite_diff(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, bool sorted, Extrap extrap);

// Sprague values (six-point Lagrange interpolation on the window of three
// knots at or below the target and three above it, shifted inward at the
// ends) at targets in any order: the Lagrange product form, or with `robust`
// the barycentric form, which loses less to cancellation far from the knots.
void eval_sprague_general(std::span<const double> targets, std::span<const double> x, std::span<const double> y,
                          std::span<double> out, bool robust, Extrap extrap);

// Sprague values at non-decreasing targets: barycentric form, with the window
// weights recomputed only when the window moves.
void eval_sprague_sorted(std::span<const double> targets, std::span<const double> x, std::span<const double> y,
                         std::span<double> out, Extrap extrap);

// Several signals on the same targets (linear and Hermite methods): where
// each target falls among the knots and its basis weights are the same for
// every signal, so they are found once. A Placement holds the knot interval
// (or a marker for a target beyond an end) and four weights whose meaning
// depends on the method; run_planned then gives exactly the values run_kernel
// gives for the same targets, sorted flag and derivative order.
struct Placement {
    std::size_t i;
    double c0, c1, c2, c3;
};

struct TargetPlan {
    Method method = Method::Linear;
    std::size_t deriv = 0;
    qv::vec<Placement> placements;  // one per target
};

bool has_target_plan(Method method);

TargetPlan plan_targets(Method method, std::span<const double> targets, std::span<const double> x,
                        std::size_t deriv, bool sorted);

void run_planned(const TargetPlan& plan, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, Extrap extrap);

}  // namespace qv::interpolate
