#include "synthesis/trf.hpp"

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
    vec<double> jh, aug, aug_rhs, rfac, qtf;
    vec<double> d, diag_h, g_h, v, dv;
    vec<double> p_h, p, step, step_h, x_try, x_new, f_new, x_cand, f_cand;
    vec<double> sub, sub_rhs, sub_q, neg_qtf;     // subproblem
    vec<double> r_h, r, x_on, ag_h, ag, jv, ju;  // step selection
    vec<unsigned char> hits;

    Work(std::size_t m_, std::size_t n_) : m(m_), n(n_) {
        // Sizes that cannot be allocated fail here, as an allocation, before any work.
        jh.resize(size_mul(m, n));
        aug.resize(size_mul(size_add(m, n), n));
        aug_rhs.resize(m + n);
        rfac.resize(size_mul(n, n));
        for (auto* w : {&qtf, &d, &diag_h, &g_h, &v, &dv, &p_h, &p, &step, &step_h, &x_try, &x_new, &x_cand,
                        &sub_q, &neg_qtf, &r_h, &r, &x_on, &ag_h, &ag})
            w->resize(n);
        f_new.reserve(m);
        f_cand.reserve(m);
        sub.resize(size_mul(2, n, n));
        sub_rhs.resize(2 * n);
        jv.resize(m);
        ju.resize(m);
        hits.resize(n);
    }
};

// 0.5 (|J_h s|^2 + sum diag_h s^2) + g_h . s
double model_value(Work& w, std::span<const double> s) {
    mat_vec(w.jh, s, w.m, w.n, w.jv);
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
    mat_vec(w.jh, s, w.m, w.n, w.jv);
    double a = dot(w.jv, w.jv);
    double ds = 0.0;
    for (std::size_t i = 0; i < w.n; ++i) ds += s[i] * w.diag_h[i] * s[i];
    a += ds;
    a *= 0.5;
    double b = dot(w.g_h, s);
    double c = 0.0;
    if (!s0.empty()) {
        mat_vec(w.jh, s0, w.m, w.n, w.ju);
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
        std::span<double> s(w.sub), rhs(w.sub_rhs);
        std::fill(s.begin(), s.end(), 0.0);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t c = k; c < n; ++c) s[k * n + c] = w.rfac[k * n + c];
        const double sa = std::sqrt(std::max(alpha, 0.0));
        for (std::size_t j = 0; j < n; ++j) s[(n + j) * n + j] = sa;
        for (std::size_t k = 0; k < n; ++k) rhs[k] = w.neg_qtf[k];
        for (std::size_t k = n; k < 2 * n; ++k) rhs[k] = 0.0;
        QV_TRY(householder_qr_in_place(s, rhs, 2 * n, n));
        QV_TRY(back_substitute(s.first(n * n), rhs.first(n), n, p));
        QV_TRY(forward_substitute_transpose(s.first(n * n), p, n, q));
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

}  // namespace

}  // namespace detail

Result<ThicknessReport> trust_region_reflective(const LsqProblem& problem, const LmConfig& config) {
    using namespace detail;
    const std::size_t n = problem.x0.size();
    const auto& lb = problem.lb;
    const auto& ub = problem.ub;

    ThicknessReport rep;
    rep.backend = OptimizerBackend::Trf;
    rep.x.resize(n);
    vec<double>& x = rep.x;
    // A start on a bound would give a zero scaling there and a step of zero
    // length in that component: move it a relative 1e-10 inside.
    make_strictly_feasible(problem.x0, lb, ub, 1e-10, x);

    vec<double> f;
    QV_TRY(problem.residual(x, f));
    if (f.empty()) return Error("trust_region_reflective: empty residual vector");
    const std::size_t m = f.size();
    rep.evals = 1;
    double cost = 0.5 * sum_squares(f);

    const std::size_t mn = size_mul(m, n);
    vec<double> jac, g(n);
    jac.reserve(mn);
    FdJacobian fd;
    auto fill = [&]() -> Status {
        QV_ASSIGN_OR_RETURN(JacobianOutcome jo, obtain_jacobian(problem, fd, x, jac));
        if (jo.analytic) {
            if (jo.rows != m || jac.size() != mn)
                return Error(format(
                    "trust_region_reflective: analytic jacobian is {} rows where the residual vector is {} long",
                    jo.rows, m));
            ++rep.analytic_jacobians;
        } else {
            rep.evals += jo.probes;
            if (jac.size() != mn)
                return Error(format("trust_region_reflective: residual length changed from {} to {}", m, jo.rows));
        }
        jt_times(jac, f, m, n, g);
        return {};
    };
    QV_TRY(fill());

    Work w(m, n);
    cl_scaling_vector(x, g, lb, ub, w.v, w.dv);
    double delta;
    {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            if (w.v[j] > 0.0) s += x[j] * x[j] / w.v[j];
        delta = std::sqrt(s);
        if (!(s > 0.0) || std::isinf(delta)) delta = 1.0;
    }
    double alpha = 0.0;
    double ratio = std::numeric_limits<double>::quiet_NaN();

    auto finish = [&](LmTermination t) {
        rep.cost = 2.0 * cost;
        rep.gain_ratio = ratio;
        rep.termination = t;
        return rep;
    };

    for (;;) {
        cl_scaling_vector(x, g, lb, ub, w.v, w.dv);
        double g_norm = 0.0;
        for (std::size_t j = 0; j < n; ++j) g_norm = std::max(g_norm, std::fabs(g[j] * w.v[j]));
        if (config.gtol > g_norm) return finish(LmTermination::Gradient);
        if (rep.evals >= config.max_evals || rep.iterations >= config.max_iterations)
            return finish(LmTermination::MaxIterations);

        for (std::size_t j = 0; j < n; ++j) {
            w.d[j] = std::sqrt(w.v[j]);
            w.diag_h[j] = g[j] * w.dv[j];
            w.g_h[j] = w.d[j] * g[j];
        }
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) w.jh[i * n + j] = jac[i * n + j] * w.d[j];

        // [J_h; diag(diag_h)^1/2] with right-hand side [f; 0]. A column that
        // is zero in both parts gets a unit entry, so the factorisation does
        // not stop on a parameter the residuals ignore.
        std::copy(w.jh.begin(), w.jh.end(), w.aug.begin());
        std::fill(w.aug.begin() + static_cast<std::ptrdiff_t>(mn), w.aug.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            double colsq = 0.0;
            for (std::size_t i = 0; i < m; ++i) colsq += w.jh[i * n + j] * w.jh[i * n + j];
            w.aug[(m + j) * n + j] = colsq + w.diag_h[j] <= 0.0 ? 1.0 : std::sqrt(std::max(w.diag_h[j], 0.0));
        }
        std::copy(f.begin(), f.end(), w.aug_rhs.begin());
        std::fill(w.aug_rhs.begin() + static_cast<std::ptrdiff_t>(m), w.aug_rhs.end(), 0.0);
        if (!householder_qr_in_place(w.aug, w.aug_rhs, m + n, n).ok()) return finish(LmTermination::Stalled);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t c = 0; c < n; ++c) w.rfac[k * n + c] = c >= k ? w.aug[k * n + c] : 0.0;
            w.qtf[k] = w.aug_rhs[k];
        }

        const double gnorm_h = norm2(w.g_h);
        // Steps that reach a bound are pulled back by this factor so that the
        // iterate stays strictly inside: at least 0.5% short, more while the
        // scaled gradient is large.
        const double theta = std::max(0.995, 1.0 - g_norm);
        const double ftol_cost = config.ftol * cost;
        bool has_cand = false;
        double cost_cand = 0.0;
        std::optional<LmTermination> code;

        for (;;) {
            Result<double> sub = solve_lsq_trust_region(w, m, gnorm_h, delta, alpha);
            if (!sub.ok()) {
                code = LmTermination::Stalled;
                break;
            }
            alpha = *sub;
            for (std::size_t j = 0; j < n; ++j) w.p[j] = w.d[j] * w.p_h[j];
            const double pred = select_step(w, x, lb, ub, delta, theta);

            for (std::size_t j = 0; j < n; ++j) w.x_try[j] = x[j] + w.step[j];
            make_strictly_feasible(w.x_try, lb, ub, 0.0, w.x_new);
            QV_TRY(problem.residual(w.x_new, w.f_new));
            if (w.f_new.size() != m)
                return Error(
                    format("trust_region_reflective: residual length changed from {} to {}", m, w.f_new.size()));
            ++rep.evals;
            const double step_h_norm = norm2(w.step_h);

            if (!all_finite(w.f_new)) {
                delta = 0.25 * step_h_norm;
                if (delta <= 0.0) {
                    code = LmTermination::Stalled;
                    break;
                }
                if (rep.evals < config.max_evals) continue;
                break;
            }

            const double cost_new = 0.5 * sum_squares(w.f_new);
            const double actual = cost - cost_new;
            if (pred > 0.0)
                ratio = actual / pred;
            else if (pred == 0.0 && actual == 0.0)
                ratio = 1.0;
            else
                ratio = 0.0;
            // The usual radius rule: shrink to a quarter of the step when the
            // model predicted badly, double when it predicted well and the
            // step was held back by the radius.
            double delta_new = delta;
            if (ratio < 0.25)
                delta_new = 0.25 * step_h_norm;
            else if (ratio > 0.75 && step_h_norm > 0.95 * delta)
                delta_new = 2.0 * delta;

            const double step_norm = norm2(w.step);
            if (actual < ftol_cost && ratio > 0.25)
                code = LmTermination::Cost;
            else if (step_norm < config.xtol * (config.xtol + norm2(x)))
                code = LmTermination::Step;

            if (actual > 0.0) {
                std::swap(w.x_cand, w.x_new);
                std::swap(w.f_cand, w.f_new);
                cost_cand = cost_new;
                has_cand = true;
            }
            if (code) break;

            if (delta_new > 0.0) alpha = alpha * delta / delta_new;
            delta = delta_new;
            if (!(delta_new > 0.0) || std::isinf(delta_new)) {
                code = LmTermination::Stalled;
                break;
            }
            if (actual > 0.0 || rep.evals >= config.max_evals) break;
        }

        if (has_cand) {
            std::swap(x, w.x_cand);
            std::swap(f, w.f_cand);
            cost = cost_cand;
            QV_TRY(fill());
        }
        ++rep.iterations;
        if (code) return finish(*code);
    }
}

}  // namespace qv::synthesis
