/*
 * Checks a least-squares problem's bounds and start point against the rules of the backend the
 * configuration names, then runs that backend. The builtin loop accepts infinite bounds, while the
 * trust-region-reflective one needs finite bounds.
 */
#include "synthesis/lsq_driver.hpp"

#include <cmath>

#include "core/format.hpp"
#include "synthesis/lm_loop.hpp"
#include "synthesis/trf.hpp"

namespace qv::synthesis {

namespace {

// Any NaN among the three makes a comparison false, so a NaN start point or bound fails the check.
bool within(double lo, double x, double hi) { return lo <= x && x <= hi; }  // false with a NaN

// No separate lb > ub test: with lb = 2 and ub = 1 no x0 can satisfy within, so the x0 error is
// returned instead.
Status check_builtin(const LsqProblem& p) {
    const std::size_t n = p.x0.size();
    if (p.lb.size() != n || p.ub.size() != n) return Error("levenberg_marquardt: bound length mismatch");
    for (std::size_t i = 0; i < n; ++i)
        if (!within(p.lb[i], p.x0[i], p.ub[i]))
            return Error(format("levenberg_marquardt: x0[{}]={} outside [{}, {}]", i, p.x0[i], p.lb[i], p.ub[i]));
    return {};
}

Status check_trf(const LsqProblem& p) {
    const std::size_t n = p.x0.size();
    if (p.lb.size() != n || p.ub.size() != n) return Error("trust_region_reflective: bound length mismatch");
    for (std::size_t i = 0; i < n; ++i) {
        const double lo = p.lb[i], hi = p.ub[i], x = p.x0[i];
        // Tested before the start point, which would also fail here, so an inverted box gets its
        // own message.
        if (lo > hi) return Error(format("trust_region_reflective: lb[{}] > ub[{}]", i, i));
        if (!within(lo, x, hi))
            return Error(format("trust_region_reflective: x0[{}]={} outside [{}, {}]", i, x, lo, hi));
        // Infinite bounds pass within, e.g. lb = -inf, x0 = 0, so finiteness needs this separate
        // test.
        if (!std::isfinite(lo) || !std::isfinite(hi))
            return Error(format("trust_region_reflective: bound {} is not finite ([{}, {}]) — the Coleman-Li "
                                "scaling is a distance to the bound, so an infinite one has nothing to measure",
                                i, lo, hi));
    }
    return {};
}

}  // namespace

Result<ThicknessReport> run_optimizer(const LsqProblem& problem, const LmConfig& config) {
    switch (config.optimizer) {
        case OptimizerBackend::Builtin:
            QV_TRY(check_builtin(problem));
            return levenberg_marquardt(problem, config);
        case OptimizerBackend::Trf:
            QV_TRY(check_trf(problem));
            return trust_region_reflective(problem, config);
        case OptimizerBackend::MinpackLm:
        case OptimizerBackend::ArgminGaussNewton:
        case OptimizerBackend::ArgminTrustRegion:
            return Error(backend_unavailable(config.optimizer));
    }
    // Reached only for a code outside the five enumerators, since every case returns.
    throw InternalError("run_optimizer: unknown backend code");
}

}  // namespace qv::synthesis
