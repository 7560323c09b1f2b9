// Central-difference Jacobian of a residual function, for runs whose
// Jacobian source declines:
//   J[i][j] = (r_i(x + h_j e_j) - r_i(x - h_j e_j)) / (2 h_j),
//   h_j = cbrt(eps) * max(|x_j|, 1)   (eps of 64-bit floats; h_j = cbrt(eps) for a NaN x_j),
// the step that balances the O(h^2) truncation error of the central formula
// against the O(eps / h) rounding error of the difference. The step is not
// rounded to a representable (x + h) - x and probes may leave the box.
//
// Column 0 runs on the calling thread and fixes m; columns 1..n-1 run on the
// worker pool, each on its own copy of x and its own residual lists, and are
// written to their own column of J, so the result does not depend on the
// number of threads.
#pragma once

#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/lsq_problem.hpp"

namespace qv::synthesis {

// Keeps the probe points and residual lists of every column between the
// Jacobians of one run, so that only the first Jacobian allocates.
class FdJacobian {
public:
    // Resizes J to m x n and fills it at x; returns the number of residual
    // evaluations (2n). Fails with the first error of a residual evaluation,
    // or "levenberg_marquardt: inconsistent residual length" when two probes
    // return lists of different lengths; J is then incomplete.
    Result<std::uint64_t> build(ResidualFn residual, std::span<const double> x, vec<double>& jac);

private:
    struct Column {
        vec<double> x, plus, minus;
    };
    vec<Column> columns_;
};

// One Jacobian with a workspace of its own.
Result<std::uint64_t> build_jacobian(ResidualFn residual, std::span<const double> x, vec<double>& jac);

}  // namespace qv::synthesis

namespace qv::synthesis {

// A Jacobian for the least-squares loops at x: from the problem's source, or
// by central differences when the source declines. The loops check `rows`
// and the size of J against their residual count themselves.
struct JacobianOutcome {
    bool analytic = false;     // filled by the source
    std::size_t rows = 0;      // rows the source reported
    std::uint64_t probes = 0;  // residual evaluations of the differences
};
Result<JacobianOutcome> obtain_jacobian(const LsqProblem& problem, FdJacobian& fd, std::span<const double> x,
                                        vec<double>& jac);

// The loop that asks for a Jacobian: a J of the wrong size is refused in its
// own words.
enum class LsqLoop : std::uint8_t { LevenbergMarquardt, TrustRegionReflective };

// J (m x n for the n entries of x) at x through obtain_jacobian, counted in
// the report (one analytic fill, or the residual probes of the differences),
// with its size checked against the m residuals of the run.
Status fetch_jacobian(const LsqProblem& problem, FdJacobian& fd, std::span<const double> x, std::size_t m,
                      vec<double>& jac, ThicknessReport& rep, LsqLoop loop);

}  // namespace qv::synthesis
