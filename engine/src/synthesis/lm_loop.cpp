#include "synthesis/lm_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "synthesis/dense_ops.hpp"
#include "synthesis/fd_jacobian.hpp"
#include "synthesis/householder_qr.hpp"

namespace qv::synthesis {

namespace detail {

namespace {

// Damping beyond this makes every step vanish against x: the loop has
// nowhere left to go and reports itself stalled.
constexpr double kLambdaCap = 1e18;
// Column scale floor: a column of J that is (nearly) zero still gets a
// positive scale, so the damped system stays definite.
constexpr double kColumnFloor = 1e-14;
// Pivots at or below this are treated as zero by the normal equations.
constexpr double kTinyPivot = 1e-300;
// Damping attempts per iteration before the loop gives up.
constexpr int kMaxAttempts = 40;

}  // namespace

void DampedStepWork::resize(std::size_t n) {
    // Sizes that cannot be allocated fail here, as an allocation, before any work.
    s.assign(size_mul(2, n, n), 0.0);
    rhs.assign(size_mul(2, n), 0.0);
    a.assign(size_mul(n, n), 0.0);
    l.assign(n * n, 0.0);
    y.assign(n, 0.0);
}

Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double lambda, DampedStepWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> s(work.s.data(), 2 * n * n);
    std::span<double> rhs(work.rhs.data(), 2 * n);
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = k; c < n; ++c) s[k * n + c] = r[k * n + c];
    const double sl = std::sqrt(lambda);
    for (std::size_t j = 0; j < n; ++j) s[(n + j) * n + j] = sl * d[j];
    for (std::size_t k = 0; k < n; ++k) rhs[k] = -qtr[k];
    for (std::size_t k = n; k < 2 * n; ++k) rhs[k] = 0.0;
    QV_TRY(householder_qr_in_place(s, rhs, 2 * n, n));
    return back_substitute(s.first(n * n), rhs.first(n), n, h);
}

Status normal_equation_step(std::span<const double> j, std::size_t m, std::size_t n, std::span<const double> g,
                            std::span<const double> d, double lambda, DampedStepWork& work, std::span<double> h) {
    std::span<double> a(work.a.data(), n * n), l(work.l.data(), n * n), y(work.y.data(), n);
    std::fill(a.begin(), a.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = j.data() + i * n;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p; q < n; ++q) a[p * n + q] += row[p] * row[q];
    }
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = p + 1; q < n; ++q) a[q * n + p] = a[p * n + q];
    for (std::size_t p = 0; p < n; ++p) a[p * n + p] += lambda * d[p] * d[p];

    bool cholesky = true;
    std::fill(l.begin(), l.end(), 0.0);
    for (std::size_t c = 0; c < n && cholesky; ++c) {
        double p = a[c * n + c];
        for (std::size_t k = 0; k < c; ++k) p -= l[c * n + k] * l[c * n + k];
        if (p <= kTinyPivot || !std::isfinite(p)) {
            cholesky = false;
            break;
        }
        l[c * n + c] = std::sqrt(p);
        for (std::size_t i = c + 1; i < n; ++i) {
            double t = a[i * n + c];
            for (std::size_t k = 0; k < c; ++k) t -= l[i * n + k] * l[c * n + k];
            l[i * n + c] = t / l[c * n + c];
        }
    }
    if (cholesky) {
        for (std::size_t i = 0; i < n; ++i) {
            double t = -g[i];
            for (std::size_t k = 0; k < i; ++k) t -= l[i * n + k] * y[k];
            y[i] = t / l[i * n + i];
        }
        for (std::size_t i = n; i-- > 0;) {
            double t = y[i];
            for (std::size_t k = i + 1; k < n; ++k) t -= l[k * n + i] * h[k];
            h[i] = t / l[i * n + i];
        }
        return {};
    }

    // Gaussian elimination with partial pivoting on [A | -g].
    for (std::size_t i = 0; i < n; ++i) y[i] = -g[i];
    for (std::size_t v = 0; v < n; ++v) {
        std::size_t piv = v;
        double best = std::fabs(a[v * n + v]);
        for (std::size_t i = v + 1; i < n; ++i)
            if (std::fabs(a[i * n + v]) > best) {
                best = std::fabs(a[i * n + v]);
                piv = i;
            }
        if (!(best >= kTinyPivot)) return Error("singular normal-equation system");
        if (piv != v) {
            for (std::size_t c = 0; c < n; ++c) std::swap(a[piv * n + c], a[v * n + c]);
            std::swap(y[piv], y[v]);
        }
        for (std::size_t i = v + 1; i < n; ++i) {
            const double f = a[i * n + v] / a[v * n + v];
            if (f == 0.0) continue;
            for (std::size_t c = v; c < n; ++c) a[i * n + c] -= f * a[v * n + c];
            y[i] -= f * y[v];
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        double t = y[i];
        for (std::size_t c = i + 1; c < n; ++c) t -= a[i * n + c] * h[c];
        h[i] = t / a[i * n + i];
    }
    return {};
}

}  // namespace detail

Result<ThicknessReport> levenberg_marquardt(const LsqProblem& problem, const LmConfig& config) {
    using detail::kColumnFloor;
    using detail::kLambdaCap;
    using detail::kMaxAttempts;
    const std::size_t n = problem.x0.size();
    const auto& lb = problem.lb;
    const auto& ub = problem.ub;

    ThicknessReport rep;
    rep.backend = OptimizerBackend::Builtin;
    rep.x.resize(n);
    vec<double>& x = rep.x;
    for (std::size_t j = 0; j < n; ++j) x[j] = std::min(std::max(problem.x0[j], lb[j]), ub[j]);

    vec<double> r;
    QV_TRY(problem.residual(x, r));
    const std::size_t m = r.size();
    rep.evals = 1;
    double cost = detail::sum_squares(r);
    rep.cost = cost;
    if (config.max_iterations == 0) {
        rep.termination = LmTermination::MaxIterations;
        return rep;
    }

    // Work lists of the run, sized once.
    const std::size_t mn = size_mul(m, n);
    vec<double> jac, g(n), colsq(n), d(n), work(mn), qtr_full(m), rfac(size_mul(n, n)), h(n), trial(n), dx(n), jdx(m),
        r_trial;
    jac.reserve(mn);
    r_trial.reserve(m);
    detail::DampedStepWork step_work;
    step_work.resize(n);
    FdJacobian fd;

    double lambda = config.lambda_init;
    double nu = 2.0;
    double rho = std::numeric_limits<double>::quiet_NaN();

    auto finish = [&](LmTermination t) {
        rep.cost = cost;
        rep.gain_ratio = rho;
        rep.termination = t;
        return rep;
    };

    for (;;) {
        // Jacobian at x.
        QV_ASSIGN_OR_RETURN(JacobianOutcome jo, obtain_jacobian(problem, fd, x, jac));
        if (jo.analytic) {
            if (jo.rows != m || jac.size() != mn)
                return Error(format("levenberg_marquardt: analytic jacobian is {}x{} where the residual vector is {} long",
                                    jo.rows, jo.rows == 0 ? std::size_t{0} : jac.size() / jo.rows, m));
            ++rep.analytic_jacobians;
        } else {
            rep.evals += jo.probes;
            if (jac.size() != mn) return Error("levenberg_marquardt: inconsistent residual length");
        }

        detail::jt_times(jac, r, m, n, g);
        for (std::size_t c = 0; c < n; ++c) colsq[c] = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t c = 0; c < n; ++c) colsq[c] += jac[i * n + c] * jac[i * n + c];
        for (std::size_t c = 0; c < n; ++c) d[c] = std::sqrt(std::max(colsq[c], kColumnFloor));

        // Gradient tests on the current point.
        double gmax = 0.0;
        for (double v : g) gmax = std::max(gmax, std::fabs(v));
        if (config.gtol > gmax) return finish(LmTermination::Gradient);
        if (config.gtol_scale_invariant) {
            double s = 0.0;
            if (cost > 0.0) {
                const double root_cost = std::sqrt(cost);
                for (std::size_t c = 0; c < n; ++c)
                    if (colsq[c] > 0.0) s = std::max(s, std::fabs(g[c]) / (std::sqrt(colsq[c]) * root_cost));
            }
            if (config.gtol >= s) return finish(LmTermination::Gradient);
        }

        // One factorisation of J for every attempt of this iteration.
        std::copy(jac.begin(), jac.end(), work.begin());
        std::copy(r.begin(), r.end(), qtr_full.begin());
        const bool has_factor = householder_qr_in_place(work, qtr_full, m, n).ok();
        if (has_factor)
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t c = 0; c < n; ++c) rfac[k * n + c] = c >= k ? work[k * n + c] : 0.0;

        bool accepted = false;
        for (int attempt = 0; !accepted; ++attempt) {
            if (attempt == kMaxAttempts || rep.evals >= config.max_evals) return finish(LmTermination::Stalled);

            bool solved = has_factor &&
                          detail::solve_damped_step(rfac, std::span<const double>(qtr_full).first(n), d, lambda,
                                                    step_work, h)
                              .ok();
            if (!solved) solved = detail::normal_equation_step(jac, m, n, g, d, lambda, step_work, h).ok();
            if (!solved) {
                lambda *= config.lambda_up;
                if (lambda > kLambdaCap) return finish(LmTermination::Stalled);
                continue;
            }

            bool moved = false;
            for (std::size_t j = 0; j < n; ++j) {
                if (x[j] <= lb[j] && h[j] < 0.0) h[j] = 0.0;
                if (x[j] >= ub[j] && h[j] > 0.0) h[j] = 0.0;
                trial[j] = std::min(std::max(x[j] + h[j], lb[j]), ub[j]);
                dx[j] = trial[j] - x[j];
                moved = moved || dx[j] != 0.0;
            }
            if (!moved) {
                if (lambda > kLambdaCap) return finish(LmTermination::Stalled);
                lambda *= config.lambda_up;
                continue;
            }

            detail::mat_vec(jac, dx, m, n, jdx);
            const double pred = -2.0 * detail::dot(g, dx) - detail::sum_squares(jdx);

            const Status st = problem.residual(trial, r_trial);
            ++rep.evals;
            if (!st.ok()) {
                lambda *= config.lambda_up;
                continue;
            }
            // The loop's lists are sized for m residuals: a function that
            // changes its length cannot be continued safely.
            if (r_trial.size() != m) return Error("levenberg_marquardt: inconsistent residual length");
            const double new_cost = detail::sum_squares(r_trial);

            if (!(new_cost < cost)) {
                if (config.damping == LmDamping::GainRatio) {
                    lambda *= nu;
                    nu *= 2.0;
                } else {
                    lambda *= config.lambda_up;
                }
                if (lambda > kLambdaCap) return finish(LmTermination::Stalled);
                continue;
            }

            accepted = true;
            const double actual = cost - new_cost;
            const double denom = std::max(std::fabs(cost), 1e-300);
            double step_rho = std::numeric_limits<double>::quiet_NaN();
            if (pred > 0.0) {
                step_rho = actual / pred;
                if (config.damping == LmDamping::GainRatio) {
                    const double t = 2.0 * step_rho - 1.0;
                    lambda *= std::max(1.0 / 3.0, 1.0 - t * t * t);
                    nu = 2.0;
                } else {
                    lambda /= config.lambda_down;
                }
            } else {
                lambda /= config.lambda_down;
            }
            rho = step_rho;

            std::optional<LmTermination> stop;
            const double pred_rel = pred / denom;
            if (actual / denom < config.ftol && 0.0 <= pred_rel && pred_rel < config.ftol)
                stop = LmTermination::Cost;
            else if (detail::norm2(dx) <= config.xtol * (config.xtol + detail::norm2(trial)))
                stop = LmTermination::Step;
            else if (rep.evals >= config.max_evals)
                stop = LmTermination::MaxIterations;

            std::swap(x, trial);
            std::swap(r, r_trial);
            cost = new_cost;
            if (stop) return finish(*stop);
            ++rep.iterations;
            if (rep.iterations == config.max_iterations) return finish(LmTermination::MaxIterations);
        }
    }
}

}  // namespace qv::synthesis
