#include "synthesis/trf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "synthesis/damped_step.hpp"
#include "synthesis/dense_ops.hpp"
#include "synthesis/fd_jacobian.hpp"
#include "synthesis/tall_skinny_qr.hpp"
#include "synthesis/triangular_solve.hpp"

namespace qv::synthesis {

namespace detail {

void make_strictly_feasible(std::span<const double> x, std::span<const double> lb, std::span<const double> ub,
                            double rstep, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i], lo = lb[i], hi = ub[i];
        bool lower, upper = false;
        if (rstep != 0.0) {
            lower = std::isfinite(lo) && xi - lo <= std::min(hi - xi, rstep * std::max(1.0, std::fabs(lo)));
            if (!lower)
                upper = std::isfinite(hi) && hi - xi <= std::min(xi - lo, rstep * std::max(1.0, std::fabs(hi)));
        } else {
            lower = xi <= lo;
            if (!lower) upper = xi >= hi;
        }
        double y = xi;
        if (lower)
            y = rstep != 0.0 ? lo + rstep * std::max(1.0, std::fabs(lo)) : std::nextafter(lo, hi);
        else if (upper)
            y = rstep != 0.0 ? hi - rstep * std::max(1.0, std::fabs(hi)) : std::nextafter(hi, lo);
        if (y < lo || y > hi) y = 0.5 * (lo + hi);
        out[i] = y;
    }
}

void cl_scaling_vector(std::span<const double> x, std::span<const double> g, std::span<const double> lb,
                       std::span<const double> ub, std::span<double> v, std::span<double> dv) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        v[i] = 1.0;
        dv[i] = 0.0;
        if (g[i] < 0.0 && std::isfinite(ub[i])) {
            v[i] = ub[i] - x[i];
            dv[i] = -1.0;
        } else if (g[i] > 0.0 && std::isfinite(lb[i])) {
            v[i] = x[i] - lb[i];
            dv[i] = 1.0;
        }
    }
}

double step_size_to_bound(std::span<const double> x, std::span<const double> s, std::span<const double> lb,
                          std::span<const double> ub, std::span<unsigned char> hits) {
    const double inf = std::numeric_limits<double>::infinity();
    double best = inf;
    auto limit = [&](std::size_t i) {
        if (s[i] == 0.0) return inf;  // NaN counts as a direction
        return std::max((lb[i] - x[i]) / s[i], (ub[i] - x[i]) / s[i]);
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = limit(i);
        if (t < best) best = t;  // NaN limits are ignored
    }
    if (!hits.empty())
        for (std::size_t i = 0; i < x.size(); ++i) hits[i] = s[i] != 0.0 && limit(i) == best;
    return best;
}

namespace {

// Machine epsilon of doubles (2^-52): the rank test of the subproblem's factor
// calls a diagonal entry below m * eps * (largest entry) zero.
constexpr double kEps = 2.220446049250313e-16;
// More's iteration: at most this many factorisations per subproblem, and
// |p| within 1% of Delta is close enough (the step is rescaled to Delta
// afterwards anyway).
constexpr int kMorePasses = 10;
constexpr double kMoreRtol = 0.01;

// Work lists of one run, sized once.
struct Work {
    std::size_t m = 0, n = 0;
    vec<double> rfac, qtf;
    vec<double> d, diag_h, g_h, v, dv, colsq, aug_diag;
    vec<double> p_h, p, step, step_h, x_try, x_new, f_new, x_cand, f_cand;
    vec<double> sub_q, neg_qtf, ones;            // subproblem
    vec<double> r_h, r, x_on, ag_h, ag, jv, ju;  // step selection
    vec<unsigned char> hits;
    vec<double> sums;  // the column sums' parts
    DampedStepWork damped;
    TsqrWork tsqr;
    const vec<double>* jac = nullptr;  // the run's J: J_h = J diag(d) is never stored

    void allocate(std::size_t m_, std::size_t n_) {
        m = m_;
        n = n_;
        // Sizes that cannot be allocated fail here, as an allocation, before any work.
        tsqr.resize(m, n, true);
        rfac.resize(size_mul(n, n));
        for (auto* w : {&qtf, &d, &diag_h, &g_h, &v, &dv, &colsq, &aug_diag, &p_h, &p, &step, &step_h, &x_try, &x_new, &x_cand,
                        &sub_q, &neg_qtf, &r_h, &r, &x_on, &ag_h, &ag})
            w->resize(n);
        ones.assign(n, 1.0);
        f_new.reserve(m);
        f_cand.reserve(m);
        damped.resize(n);
        jv.resize(m);
        ju.resize(m);
        hits.resize(n);
    }
};

// 0.5 (|J_h s|^2 + sum diag_h s^2) + g_h . s
double model_value(Work& w, std::span<const double> s) {
    mat_vec_scaled(*w.jac, w.d, s, w.m, w.n, w.jv);
    double q = dot(w.jv, w.jv);
    double ds = 0.0;
    for (std::size_t i = 0; i < w.n; ++i) ds += s[i] * w.diag_h[i] * s[i];
    q += ds;
    return 0.5 * q + dot(s, w.g_h);
}

struct Quad1d {
    double a, b, c;
};

// The model along s0 + t s: a t^2 + b t + c.
Quad1d model_along(Work& w, std::span<const double> s, std::span<const double> s0) {
    mat_vec_scaled(*w.jac, w.d, s, w.m, w.n, w.jv);
    double a = dot(w.jv, w.jv);
    double ds = 0.0;
    for (std::size_t i = 0; i < w.n; ++i) ds += s[i] * w.diag_h[i] * s[i];
    a += ds;
    a *= 0.5;
    double b = dot(w.g_h, s);
    double c = 0.0;
    if (!s0.empty()) {
        mat_vec_scaled(*w.jac, w.d, s0, w.m, w.n, w.ju);
        b += dot(w.ju, w.jv);
        c = 0.5 * dot(w.ju, w.ju) + dot(w.g_h, s0);
        double d0s = 0.0, d00 = 0.0;
        for (std::size_t i = 0; i < w.n; ++i) {
            d0s += s0[i] * w.diag_h[i] * s[i];
            d00 += s0[i] * w.diag_h[i] * s0[i];
        }
        b += d0s;
        c += 0.5 * d00;
    }
    return {a, b, c};
}

// Minimiser of the quadratic over [lo, hi]: the first of lo, hi and the
// interior vertex with the smallest value.
std::pair<double, double> minimize_1d(const Quad1d& q, double lo, double hi) {
    double ts[3] = {lo, hi, 0.0};
    int k = 2;
    if (q.a != 0.0) {
        const double ext = -0.5 * q.b / q.a;
        if (lo < ext && ext < hi) ts[k++] = ext;
    }
    double best_t = ts[0], best_y = ts[0] * (q.a * ts[0] + q.b) + q.c;
    for (int i = 1; i < k; ++i) {
        const double y = ts[i] * (q.a * ts[i] + q.b) + q.c;
        if (y < best_y) {
            best_y = y;
            best_t = ts[i];
        }
    }
    return {best_t, best_y};
}

double pick_alpha(double lower, double upper) {
    const double floor = 0.001 * upper;
    const double root = std::sqrt(lower * upper);
    return root > floor ? root : floor;  // the floor when the root is NaN
}

// The trust-region subproblem on the factor R (n x n) and qtf: p_h (into
// w.p_h) with |p_h| = Delta unless the Gauss-Newton step lies inside, and
// the Levenberg-Marquardt parameter that gives it.
Result<double> solve_lsq_trust_region(Work& w, std::size_t m, double gnorm, double delta, double alpha0) {
    const std::size_t n = w.n;
    std::span<double> p(w.p_h), q(w.sub_q);
    double upper = gnorm / delta;
    double lower;
    double alpha;

    double dmin = std::numeric_limits<double>::infinity(), dmax = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(w.rfac[i * n + i]);
        dmin = std::min(dmin, a);
        dmax = std::max(dmax, a);
    }
    const bool full_rank = m >= n && dmin > static_cast<double>(m) * kEps * dmax;
    for (std::size_t i = 0; i < n; ++i) w.neg_qtf[i] = -w.qtf[i];
    if (full_rank) {
        QV_TRY(back_substitute(w.rfac, w.neg_qtf, n, p));
        const double pn = norm2(p);
        if (delta >= pn) return 0.0;
        QV_TRY(forward_substitute_transpose(w.rfac, p, n, q));
        const double dphi = -sum_squares(q) / pn;
        lower = dphi == 0.0 ? 0.0 : -(pn - delta) / dphi;
        alpha = alpha0;
    } else {
        lower = 0.0;
        alpha = alpha0 == 0.0 ? pick_alpha(lower, upper) : alpha0;
    }

    for (int pass = 0; pass < kMorePasses; ++pass) {
        if (alpha < lower || alpha > upper) alpha = pick_alpha(lower, upper);
        QV_TRY(solve_damped_step(w.rfac, w.qtf, w.ones, std::sqrt(std::max(alpha, 0.0)), w.damped, p));
        QV_TRY(forward_substitute_transpose(std::span<const double>(w.damped.s).first(n * n), p, n, q));
        const double pn2 = sum_squares(p);
        const double pn = std::sqrt(pn2);
        const double phi = pn - delta;
        const double dphi = pn2 > 0.0 ? -sum_squares(q) / pn : 0.0;
        if (dphi == 0.0) break;
        const double alpha_new = alpha - (phi + delta) * (phi / dphi) / delta;
        if (std::fabs(phi) < kMoreRtol * delta) {
            alpha = alpha_new;
            break;
        }
        if (phi < 0.0) upper = alpha;
        lower = std::max(lower, alpha - phi / dphi);
        alpha = alpha_new;
    }
    const double pn2 = sum_squares(p);
    if (pn2 > 0.0) {
        const double scale = delta / std::sqrt(pn2);
        for (double& e : p) e *= scale;
    }
    return alpha;
}

// Chooses among the subproblem step (cut at the first bound and pulled back
// by theta), its reflection off that bound, and the scaled anti-gradient;
// writes the step to w.step / w.step_h and returns its predicted reduction.
double select_step(Work& w, std::span<const double> x, std::span<const double> lb, std::span<const double> ub,
                   double delta, double theta) {
    const std::size_t n = w.n;
    const double inf = std::numeric_limits<double>::infinity();
    auto take = [&](std::span<const double> s, std::span<const double> s_h, double value) {
        std::copy(s.begin(), s.end(), w.step.begin());
        std::copy(s_h.begin(), s_h.end(), w.step_h.begin());
        return -value;
    };

    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = x[i] + w.p[i];
        inside = inside && lb[i] <= t && t <= ub[i];
    }
    if (inside) return take(w.p, w.p_h, model_value(w, w.p_h));

    const double p_stride = step_size_to_bound(x, w.p, lb, ub, w.hits);
    for (std::size_t i = 0; i < n; ++i) {
        w.r_h[i] = w.hits[i] ? -w.p_h[i] : w.p_h[i];
        w.r[i] = w.d[i] * w.r_h[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
        w.p[i] *= p_stride;
        w.p_h[i] *= p_stride;
        w.x_on[i] = x[i] + w.p[i];
    }

    // Where the reflected ray leaves the trust region.
    bool available = true;
    double to_tr = 0.0;
    {
        const double a = sum_squares(w.r_h), b = dot(w.p_h, w.r_h), c = sum_squares(w.p_h) - delta * delta;
        const double disc = b * b - a * c;
        if (a == 0.0 || c > 0.0 || disc < 0.0) {
            available = false;
        } else {
            const double qq = -(b + std::copysign(std::sqrt(disc), b));
            const double t1 = qq / a, t2 = c / qq;
            to_tr = t1 < t2 ? t2 : t1;
        }
    }
    double r_value = inf;
    if (available) {
        const double to_bound = step_size_to_bound(w.x_on, w.r, lb, ub, {});
        const double r_stride = to_tr < to_bound ? to_tr : to_bound;
        double low = 0.0, high = -1.0;
        if (r_stride > 0.0) {
            low = (1.0 - theta) * p_stride / r_stride;
            high = r_stride == to_bound ? theta * to_bound : to_tr;
        } else {
            available = false;
        }
        if (available && low <= high) {
            const Quad1d q = model_along(w, w.r_h, w.p_h);
            const auto [t, y] = minimize_1d(q, low, high);
            for (std::size_t i = 0; i < n; ++i) {
                w.r_h[i] = w.p_h[i] + t * w.r_h[i];
                w.r[i] = w.d[i] * w.r_h[i];
            }
            r_value = y;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        w.p[i] *= theta;
        w.p_h[i] *= theta;
    }
    const double p_value = model_value(w, w.p_h);

    double ag_value = inf;
    const double gnorm_h = norm2(w.g_h);
    for (std::size_t i = 0; i < n; ++i) {
        w.ag_h[i] = -w.g_h[i];
        w.ag[i] = w.d[i] * w.ag_h[i];
    }
    if (gnorm_h > 0.0) {
        const double to_tr_ag = delta / gnorm_h;
        const double to_bound = step_size_to_bound(x, w.ag, lb, ub, {});
        const double stride = to_bound < to_tr_ag ? theta * to_bound : to_tr_ag;
        const Quad1d q = model_along(w, w.ag_h, {});
        const auto [t, y] = minimize_1d(q, 0.0, stride);
        for (std::size_t i = 0; i < n; ++i) {
            w.ag_h[i] *= t;
            w.ag[i] *= t;
        }
        ag_value = y;
    }

    if (p_value < r_value && p_value < ag_value) return take(w.p, w.p_h, p_value);
    if (r_value < p_value && r_value < ag_value) return take(w.r, w.r_h, r_value);
    return take(w.ag, w.ag_h, ag_value);
}

bool all_finite(std::span<const double> v) {
    for (double e : v)
        if (!std::isfinite(e)) return false;
    return true;
}

// One run: the point, its residuals, J and the gradient, the radius and the
// Levenberg-Marquardt parameter carried between subproblems, and the best
// trial point of the current iteration.
struct TrfRun {
    const LsqProblem& problem;
    const LmConfig& config;
    std::size_t m = 0, n = 0;
    ThicknessReport rep;
    vec<double> f, jac, g;
    FdJacobian fd;
    Work w;
    double cost = 0.0;
    double delta = 1.0;
    double alpha = 0.0;
    double ratio = std::numeric_limits<double>::quiet_NaN();
    bool has_cand = false;
    double cost_cand = 0.0;

    TrfRun(const LsqProblem& p, const LmConfig& c) : problem(p), config(c), n(p.x0.size()) {}

    ThicknessReport finish(LmTermination t) {
        rep.cost = 2.0 * cost;
        rep.gain_ratio = ratio;
        rep.termination = t;
        return std::move(rep);
    }
};

// J at x and the gradient J^T f.
Status fill_jacobian(TrfRun& run) {
    QV_TRY(fetch_jacobian(run.problem, run.fd, run.rep.x, run.m, run.jac, run.rep, LsqLoop::TrustRegionReflective));
    column_sums(run.jac, {}, run.f, run.m, run.n, run.g, {}, run.w.sums);
    return {};
}

// The first radius: |x| in the scaled variables, or 1 where that is zero or
// not finite.
void initial_radius(TrfRun& run) {
    Work& w = run.w;
    const vec<double>& x = run.rep.x;
    cl_scaling_vector(x, run.g, run.problem.lb, run.problem.ub, w.v, w.dv);
    double s = 0.0;
    for (std::size_t j = 0; j < run.n; ++j)
        if (w.v[j] > 0.0) s += x[j] * x[j] / w.v[j];
    run.delta = std::sqrt(s);
    if (!(s > 0.0) || std::isinf(run.delta)) run.delta = 1.0;
}

// The start point strictly inside the box, its residuals, cost and J, the
// work lists and the first radius.
Status start(TrfRun& run) {
    const LsqProblem& problem = run.problem;
    ThicknessReport& rep = run.rep;
    rep.backend = OptimizerBackend::Trf;
    rep.x.resize(run.n);
    // A start on a bound would give a zero scaling there and a step of zero
    // length in that component: move it a relative 1e-10 inside.
    make_strictly_feasible(problem.x0, problem.lb, problem.ub, 1e-10, rep.x);
    QV_TRY(problem.residual(rep.x, run.f));
    if (run.f.empty()) return Error("trust_region_reflective: empty residual vector");
    run.m = run.f.size();
    rep.evals = 1;
    run.cost = 0.5 * sum_squares(run.f);
    run.jac.reserve(size_mul(run.m, run.n));
    run.g.resize(run.n);
    run.w.sums.resize(column_sums_scratch(run.m, run.n));
    QV_TRY(fill_jacobian(run));
    run.w.allocate(run.m, run.n);
    run.w.jac = &run.jac;
    initial_radius(run);
    return {};
}

// The Coleman-Li scaling at x and the largest scaled gradient component.
double scaled_gradient_norm(TrfRun& run) {
    Work& w = run.w;
    cl_scaling_vector(run.rep.x, run.g, run.problem.lb, run.problem.ub, w.v, w.dv);
    double g_norm = 0.0;
    for (std::size_t j = 0; j < run.n; ++j) g_norm = std::max(g_norm, std::fabs(run.g[j] * w.v[j]));
    return g_norm;
}

// The scaling J_h = J diag(d), with d = sqrt(v) (J_h is formed entry by
// entry where it is used), and the scaled gradient and diagonal.
void scale_jacobian(TrfRun& run) {
    Work& w = run.w;
    for (std::size_t j = 0; j < run.n; ++j) {
        w.d[j] = std::sqrt(w.v[j]);
        w.diag_h[j] = run.g[j] * w.dv[j];
        w.g_h[j] = w.d[j] * run.g[j];
    }
}

// The QR of [J_h; diag(diag_h)^1/2] with right-hand side [f; 0]: R and Q^T f
// for every subproblem of the iteration, by the tall-skinny QR of J with
// the scaling applied as its blocks are copied and the diagonal rows after
// the last block (no scaled or augmented copy of J). A column that is zero in
// both parts gets a unit entry, so the factorisation does not stop on a
// parameter the residuals ignore. False when the factorisation fails.
bool factor_augmented(TrfRun& run) {
    Work& w = run.w;
    // Only whether a column's square sum is zero is read, which no order of
    // the additions changes.
    column_sums(run.jac, w.d, {}, run.m, run.n, {}, w.colsq, w.sums);
    for (std::size_t j = 0; j < run.n; ++j)
        w.aug_diag[j] = w.colsq[j] + w.diag_h[j] <= 0.0 ? 1.0 : std::sqrt(std::max(w.diag_h[j], 0.0));
    return tall_skinny_qr(run.jac, run.f, run.m, run.n, w.d, w.aug_diag, w.tsqr, w.rfac, w.qtf).ok();
}

// The residuals at x + step, moved strictly inside the box.
Status evaluate_trial(TrfRun& run) {
    Work& w = run.w;
    for (std::size_t j = 0; j < run.n; ++j) w.x_try[j] = run.rep.x[j] + w.step[j];
    make_strictly_feasible(w.x_try, run.problem.lb, run.problem.ub, 0.0, w.x_new);
    QV_TRY(run.problem.residual(w.x_new, w.f_new));
    if (w.f_new.size() != run.m)
        return Error(format("trust_region_reflective: residual length changed from {} to {}", run.m, w.f_new.size()));
    ++run.rep.evals;
    return {};
}

// The achieved reduction over the predicted one (1 when both are zero).
double gain_ratio(double actual, double pred) {
    if (pred > 0.0) return actual / pred;
    if (pred == 0.0 && actual == 0.0) return 1.0;
    return 0.0;
}

// The usual radius rule: shrink to a quarter of the step when the model
// predicted badly, double when it predicted well and the step was held back
// by the radius.
double update_tr_radius(double delta, double ratio, double step_h_norm) {
    if (ratio < 0.25) return 0.25 * step_h_norm;
    if (ratio > 0.75 && step_h_norm > 0.95 * delta) return 2.0 * delta;
    return delta;
}

// The stopping tests of a trial step: a small reduction the model foresaw,
// or a small step against x.
std::optional<LmTermination> check_termination(const TrfRun& run, double actual, double ftol_cost) {
    if (actual < ftol_cost && run.ratio > 0.25) return LmTermination::Cost;
    if (norm2(run.w.step) < run.config.xtol * (run.config.xtol + norm2(run.rep.x))) return LmTermination::Step;
    return std::nullopt;
}

// Keeps the trial point as the iteration's candidate when it lowered the cost.
void keep_candidate(TrfRun& run, double actual, double cost_new) {
    if (!(actual > 0.0)) return;
    std::swap(run.w.x_cand, run.w.x_new);
    std::swap(run.w.f_cand, run.w.f_new);
    run.cost_cand = cost_new;
    run.has_cand = true;
}

using Stop = std::optional<LmTermination>;

// Subproblem, step and trial point, shrinking the radius, until a step
// lowers the cost, a stopping test holds or the budget runs out; a stop, or
// none to go on with another iteration.
Result<Stop> search_step(TrfRun& run, double g_norm) {
    Work& w = run.w;
    const LmConfig& config = run.config;
    const double gnorm_h = norm2(w.g_h);
    // Steps that reach a bound are pulled back by this factor so that the
    // iterate stays strictly inside: at least 0.5% short, more while the
    // scaled gradient is large.
    const double theta = std::max(0.995, 1.0 - g_norm);
    const double ftol_cost = config.ftol * run.cost;
    for (;;) {
        Result<double> sub = solve_lsq_trust_region(w, run.m, gnorm_h, run.delta, run.alpha);
        if (!sub.ok()) return Stop{LmTermination::Stalled};
        run.alpha = *sub;
        for (std::size_t j = 0; j < run.n; ++j) w.p[j] = w.d[j] * w.p_h[j];
        const double pred = select_step(w, run.rep.x, run.problem.lb, run.problem.ub, run.delta, theta);
        QV_TRY(evaluate_trial(run));
        const double step_h_norm = norm2(w.step_h);

        if (!all_finite(w.f_new)) {
            run.delta = 0.25 * step_h_norm;
            if (run.delta <= 0.0) return Stop{LmTermination::Stalled};
            if (run.rep.evals < config.max_evals) continue;
            return Stop{};
        }

        const double cost_new = 0.5 * sum_squares(w.f_new);
        const double actual = run.cost - cost_new;
        run.ratio = gain_ratio(actual, pred);
        const double delta_new = update_tr_radius(run.delta, run.ratio, step_h_norm);
        const std::optional<LmTermination> code = check_termination(run, actual, ftol_cost);
        keep_candidate(run, actual, cost_new);
        if (code) return code;

        if (delta_new > 0.0) run.alpha = run.alpha * run.delta / delta_new;
        run.delta = delta_new;
        if (!(delta_new > 0.0) || std::isinf(delta_new)) return Stop{LmTermination::Stalled};
        if (actual > 0.0 || run.rep.evals >= config.max_evals) return Stop{};
    }
}

// Moves to the iteration's candidate, if any, and takes J there.
Status accept_candidate(TrfRun& run) {
    if (!run.has_cand) return {};
    std::swap(run.rep.x, run.w.x_cand);
    std::swap(run.f, run.w.f_cand);
    run.cost = run.cost_cand;
    return fill_jacobian(run);
}

}  // namespace

}  // namespace detail

Result<ThicknessReport> trust_region_reflective(const LsqProblem& problem, const LmConfig& config) {
    using namespace detail;
    TrfRun run(problem, config);
    QV_TRY(start(run));
    ThicknessReport& rep = run.rep;

    for (;;) {
        const double g_norm = scaled_gradient_norm(run);
        if (config.gtol > g_norm) return run.finish(LmTermination::Gradient);
        if (rep.evals >= config.max_evals || rep.iterations >= config.max_iterations)
            return run.finish(LmTermination::MaxIterations);
        scale_jacobian(run);
        if (!factor_augmented(run)) return run.finish(LmTermination::Stalled);
        run.has_cand = false;
        QV_ASSIGN_OR_RETURN(const std::optional<LmTermination> code, search_step(run, g_norm));
        QV_TRY(accept_candidate(run));
        ++rep.iterations;
        if (code) return run.finish(*code);
    }
}

}  // namespace qv::synthesis
