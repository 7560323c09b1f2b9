#include "synthesis/lm_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "synthesis/damped_step.hpp"
#include "synthesis/dense_ops.hpp"
#include "synthesis/fd_jacobian.hpp"
#include "synthesis/normal_equations.hpp"
#include "synthesis/tall_skinny_qr.hpp"

namespace qv::synthesis {

namespace {

using detail::dot;
using detail::mat_vec;
using detail::norm2;
using detail::sum_squares;

// Damping beyond this makes every step vanish against x: the loop has
// nowhere left to go and reports itself stalled.
constexpr double kLambdaCap = 1e18;
// Column scale floor: a column of J that is (nearly) zero still gets a
// positive scale, so the damped system stays definite.
constexpr double kColumnFloor = 1e-14;
// Damping attempts per iteration before the loop gives up.
constexpr int kMaxAttempts = 40;

// One run: the point, its residuals and the work lists, sized once.
struct LmRun {
    const LsqProblem& problem;
    const LmConfig& config;
    std::size_t m = 0, n = 0;
    ThicknessReport rep;
    vec<double> r, jac, g, colsq, d, qtr, rfac, h, trial, dx, jdx, r_trial;
    vec<double> sums;  // the column sums' parts
    TsqrWork tsqr;
    detail::DampedStepWork step_work;
    detail::NormalEquationWork normal_work;
    FdJacobian fd;
    double cost = 0.0;
    double lambda = 0.0;
    double nu = 2.0;
    double rho = std::numeric_limits<double>::quiet_NaN();
    bool has_factor = false;
    bool has_normal_matrix = false;  // J^T J of this J in normal_work.gram

    LmRun(const LsqProblem& p, const LmConfig& c) : problem(p), config(c), n(p.x0.size()), lambda(c.lambda_init) {}

    void allocate() {
        const std::size_t mn = size_mul(m, n);
        for (auto* v : {&g, &colsq, &d, &qtr, &h, &trial, &dx}) v->resize(n);
        tsqr.resize(m, n, false);
        sums.resize(detail::column_sums_scratch(m, n));
        rfac.resize(size_mul(n, n));
        jdx.resize(m);
        jac.reserve(mn);
        r_trial.reserve(m);
        step_work.resize(n);
        normal_work.resize(n);
    }

    ThicknessReport finish(LmTermination t) {
        rep.cost = cost;
        rep.gain_ratio = rho;
        rep.termination = t;
        return std::move(rep);
    }
};

// The start point clamped into the box, its residuals and their cost.
Status start(LmRun& run) {
    const LsqProblem& problem = run.problem;
    ThicknessReport& rep = run.rep;
    rep.backend = OptimizerBackend::Builtin;
    rep.x.resize(run.n);
    for (std::size_t j = 0; j < run.n; ++j) rep.x[j] = std::min(std::max(problem.x0[j], problem.lb[j]), problem.ub[j]);
    QV_TRY(problem.residual(rep.x, run.r));
    run.m = run.r.size();
    rep.evals = 1;
    run.cost = sum_squares(run.r);
    return {};
}

// The gradient J^T r = R^T (Q^T r) and J's column square sums (those of R:
// Q keeps lengths) from the factor: n^2 / 2 operations each, no pass over J.
void sums_from_factor(LmRun& run) {
    const std::size_t n = run.n;
    const double* r = run.rfac.data();
    for (std::size_t c = 0; c < n; ++c) {
        double g = 0.0, sq = 0.0;
        for (std::size_t k = 0; k <= c; ++k) {
            const double v = r[k * n + c];
            g += v * run.qtr[k];
            sq += v * v;
        }
        run.g[c] = g;
        run.colsq[c] = sq;
    }
}

// J at x, its QR (one for every damping attempt of the iteration: R and the
// head of Q^T r, J left as it is), the gradient J^T r and the column scales D
// of Marquardt's damping: from the factor, or from J itself where the QR
// refuses it.
Status fill_jacobian(LmRun& run) {
    QV_TRY(fetch_jacobian(run.problem, run.fd, run.rep.x, run.m, run.jac, run.rep, LsqLoop::LevenbergMarquardt));
    const std::size_t m = run.m, n = run.n;
    run.has_factor = tall_skinny_qr(run.jac, run.r, m, n, {}, {}, run.tsqr, run.rfac, run.qtr).ok();
    if (run.has_factor)
        sums_from_factor(run);
    else
        detail::column_sums(run.jac, {}, run.r, m, n, run.g, run.colsq, run.sums);
    for (std::size_t c = 0; c < n; ++c) run.d[c] = std::sqrt(std::max(run.colsq[c], kColumnFloor));
    run.has_normal_matrix = false;
    return {};
}

// The gradient tests on the current point: the largest component, and with
// gtol_scale_invariant each component against its column norm and |r|.
bool gradient_converged(const LmRun& run) {
    const LmConfig& config = run.config;
    double gmax = 0.0;
    for (double v : run.g) gmax = std::max(gmax, std::fabs(v));
    if (config.gtol > gmax) return true;
    if (!config.gtol_scale_invariant) return false;
    double s = 0.0;
    if (run.cost > 0.0) {
        const double root_cost = std::sqrt(run.cost);
        for (std::size_t c = 0; c < run.n; ++c)
            if (run.colsq[c] > 0.0) s = std::max(s, std::fabs(run.g[c]) / (std::sqrt(run.colsq[c]) * root_cost));
    }
    return config.gtol >= s;
}

// h of the damped system: on the factor, or by the normal equations (J^T J
// formed once per J).
bool solve_step(LmRun& run) {
    const bool on_factor =
        run.has_factor &&
        detail::solve_damped_step(run.rfac, run.qtr, run.d, std::sqrt(run.lambda), run.step_work, run.h).ok();
    if (on_factor) return true;
    if (!run.has_normal_matrix) {
        detail::normal_matrix(run.jac, run.m, run.n, run.normal_work);
        run.has_normal_matrix = true;
    }
    return detail::normal_equation_step(run.g, run.d, run.lambda, run.normal_work, run.h).ok();
}

// The trial point: a component pushing through a bound x already sits on is
// dropped, the rest clamped into the box. False when nothing moves.
bool take_step(LmRun& run) {
    const vec<double>& x = run.rep.x;
    const auto& lb = run.problem.lb;
    const auto& ub = run.problem.ub;
    bool moved = false;
    for (std::size_t j = 0; j < run.n; ++j) {
        if (x[j] <= lb[j] && run.h[j] < 0.0) run.h[j] = 0.0;
        if (x[j] >= ub[j] && run.h[j] > 0.0) run.h[j] = 0.0;
        run.trial[j] = std::min(std::max(x[j] + run.h[j], lb[j]), ub[j]);
        run.dx[j] = run.trial[j] - x[j];
        moved = moved || run.dx[j] != 0.0;
    }
    return moved;
}

// The reduction of the cost the linear model predicts for the step dx:
// |J dx| is |R dx| where J has a factor (n^2 / 2 operations, no pass over J).
double predicted_reduction(LmRun& run) {
    const std::size_t n = run.n;
    double model = 0.0;
    if (run.has_factor) {
        for (std::size_t k = 0; k < n; ++k) {
            const double* row = run.rfac.data() + k * n;
            double s = 0.0;
            for (std::size_t c = k; c < n; ++c) s += row[c] * run.dx[c];
            model += s * s;
        }
    } else {
        mat_vec(run.jac, run.dx, run.m, n, run.jdx);
        model = sum_squares(run.jdx);
    }
    return -2.0 * dot(run.g, run.dx) - model;
}

// The residuals at the trial point: false when the function fails there.
Result<bool> evaluate_trial(LmRun& run) {
    const Status st = run.problem.residual(run.trial, run.r_trial);
    ++run.rep.evals;
    if (!st.ok()) return false;
    // The loop's lists are sized for m residuals: a function that
    // changes its length cannot be continued safely.
    if (run.r_trial.size() != run.m) return Error("levenberg_marquardt: inconsistent residual length");
    return true;
}

// A step that did not lower the cost: Nielsen's doubling, or the ladder.
void step_rejected(LmRun& run) {
    if (run.config.damping == LmDamping::GainRatio) {
        run.lambda *= run.nu;
        run.nu *= 2.0;
    } else {
        run.lambda *= run.config.lambda_up;
    }
}

// A step that lowered the cost: the damping eased by the gain ratio (or the
// ladder), which the report keeps.
void step_accepted(LmRun& run, double pred, double actual) {
    double step_rho = std::numeric_limits<double>::quiet_NaN();
    if (pred > 0.0) {
        step_rho = actual / pred;
        if (run.config.damping == LmDamping::GainRatio) {
            const double t = 2.0 * step_rho - 1.0;
            run.lambda *= std::max(1.0 / 3.0, 1.0 - t * t * t);
            run.nu = 2.0;
        } else {
            run.lambda /= run.config.lambda_down;
        }
    } else {
        run.lambda /= run.config.lambda_down;
    }
    run.rho = step_rho;
}

// The stopping tests of an accepted step, before x moves: the relative
// reduction (actual and predicted), the step against x, the budget.
std::optional<LmTermination> check_termination(const LmRun& run, double pred, double actual) {
    const LmConfig& config = run.config;
    const double denom = std::max(std::fabs(run.cost), kTiny);
    const double pred_rel = pred / denom;
    if (actual / denom < config.ftol && 0.0 <= pred_rel && pred_rel < config.ftol) return LmTermination::Cost;
    if (norm2(run.dx) <= config.xtol * (config.xtol + norm2(run.trial))) return LmTermination::Step;
    if (run.rep.evals >= config.max_evals) return LmTermination::MaxIterations;
    return std::nullopt;
}

}  // namespace

Result<ThicknessReport> levenberg_marquardt(const LsqProblem& problem, const LmConfig& config) {
    LmRun run(problem, config);
    QV_TRY(start(run));
    if (config.max_iterations == 0) return run.finish(LmTermination::MaxIterations);
    run.allocate();
    ThicknessReport& rep = run.rep;

    for (;;) {
        QV_TRY(fill_jacobian(run));
        if (gradient_converged(run)) return run.finish(LmTermination::Gradient);
        for (int attempt = 0;; ++attempt) {
            if (attempt == kMaxAttempts || rep.evals >= config.max_evals) return run.finish(LmTermination::Stalled);
            if (!solve_step(run)) {
                run.lambda *= config.lambda_up;
                if (run.lambda > kLambdaCap) return run.finish(LmTermination::Stalled);
                continue;
            }
            if (!take_step(run)) {
                // The cap is tested before the raise here (after it on the
                // other paths): a step the bounds veto whole gets one more
                // attempt with the damping past the cap.
                if (run.lambda > kLambdaCap) return run.finish(LmTermination::Stalled);
                run.lambda *= config.lambda_up;
                continue;
            }
            const double pred = predicted_reduction(run);
            QV_ASSIGN_OR_RETURN(const bool evaluated, evaluate_trial(run));
            if (!evaluated) {
                // Raised with no cap test, unlike the other rejections: a
                // residual function that fails at a trial point ends the run
                // through the attempt count or the evaluation budget, never as
                // a cap overrun. A cap test here would stall runs sooner and
                // change their results.
                run.lambda *= config.lambda_up;
                continue;
            }
            const double new_cost = sum_squares(run.r_trial);
            if (!(new_cost < run.cost)) {
                step_rejected(run);
                if (run.lambda > kLambdaCap) return run.finish(LmTermination::Stalled);
                continue;
            }
            const double actual = run.cost - new_cost;
            step_accepted(run, pred, actual);
            const std::optional<LmTermination> stop = check_termination(run, pred, actual);
            std::swap(rep.x, run.trial);
            std::swap(run.r, run.r_trial);
            run.cost = new_cost;
            if (stop) return run.finish(*stop);
            ++rep.iterations;
            if (rep.iterations == config.max_iterations) return run.finish(LmTermination::MaxIterations);
            break;
        }
    }
}

}  // namespace qv::synthesis
