#include "interpolate/kernels.hpp"

#include <cmath>
#include <limits>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "interpolate/knot_search.hpp"

namespace qv::interpolate {

namespace {

// The knot search shared with the other kernels (knot_search.hpp).
using detail::halving_interval;
using detail::ForwardSearch;
using detail::below;
using detail::above;
using detail::EndSlopes;
using detail::extrapolate;


constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Interval markers of a Placement for targets that no interval holds.
constexpr std::size_t kBelow = static_cast<std::size_t>(-1);
constexpr std::size_t kAbove = static_cast<std::size_t>(-2);
constexpr std::size_t kNanTarget = static_cast<std::size_t>(-3);

enum class Family { Linear, Hermite };

// Moving cursor over sorted targets: stays on interval i while t <= x_{i+1},
// so a target on an interior knot belongs to the interval on its left (the
// value is the same on either side). A target left of the cursor's interval
// (a false "sorted" hint) is evaluated on that interval, continued.
struct Cursor {
    std::size_t i = 0;
    std::size_t locate(std::span<const double> x, double t) {
        const std::size_t last = x.size() - 2;
        while (i < last && x[i + 1] < t) ++i;
        return i;
    }
};

// The linear and Hermite methods split the work at one target into two
// steps: where the target falls and its basis weights (the same for every
// signal), then the combination with one signal's values and slopes. One
// signal runs both steps per target; several signals share the first step
// through a TargetPlan. Either way each value comes from the same operations.

// Hermite basis on an interval of length h at s = (t - x_i) / h, value form:
//   value = c0 y_i + c1 m_i + c2 y_{i+1} + c3 m_{i+1}
// with c0 = 2s^3 - 3s^2 + 1, c1 = (s^3 - 2s^2 + s) h, c2 = 3s^2 - 2s^3,
// c3 = (s^3 - s^2) h; derivative form:
//   deriv = (c0 y_i + c1 m_i - c0 y_{i+1} + c3 m_{i+1}) / c2
// with c0 = 6s^2 - 6s, c1 = (3s^2 - 4s + 1) h, c2 = h, c3 = (3s^2 - 2s) h.
template <bool Deriv>
[[gnu::always_inline]] inline Placement hermite_place(std::span<const double> x, std::size_t i, double t) {
    const double h = x[i + 1] - x[i];
    const double s = (t - x[i]) / h;
    const double s2 = s * s;
    if constexpr (Deriv) {
        return {i, 6.0 * s2 - 6.0 * s, (3.0 * s2 - 4.0 * s + 1.0) * h, h, (3.0 * s2 - 2.0 * s) * h};
    } else {
        const double s3 = s * s2;
        return {i, 2.0 * s3 - 3.0 * s2 + 1.0, (s3 - 2.0 * s2 + s) * h, 3.0 * s2 - 2.0 * s3, (s3 - s2) * h};
    }
}

// Step one for one target.
template <Family F, bool Deriv>
struct Placer {
    std::span<const double> x;
    bool sorted;
    Cursor cursor{};
    ForwardSearch forward{};

    // The halving interval of a derivative; walked to when the targets are
    // sorted (same answer, amortised constant time).
    std::size_t derivative_interval(double t) {
        return sorted ? forward.locate(x, t) : halving_interval(x, t);
    }

    [[gnu::always_inline]] Placement place(double t) {
        const std::size_t n = x.size();
        if constexpr (F == Family::Linear && Deriv) {
            // The segment holding t, the one to the right on an interior
            // knot; at or beyond an end the end segment.
            if (std::isnan(t)) return {kNanTarget, 0, 0, 0, 0};
            if (t <= x[0]) return {0, 0, 0, 0, 0};
            if (t >= x[n - 1]) return {n - 2, 0, 0, 0, 0};
            return {derivative_interval(t), 0, 0, 0, 0};
        } else if constexpr (F == Family::Hermite && Deriv) {
            // At or beyond an end, the end knot's slope.
            if (t <= x[0]) return {kBelow, 0, 0, 0, 0};
            if (t >= x[n - 1]) return {kAbove, 0, 0, 0, 0};
            return hermite_place<true>(x, derivative_interval(t), t);
        } else {
            if (below(x, t)) return {kBelow, 0, 0, 0, 0};
            if (above(x, t)) return {kAbove, 0, 0, 0, 0};
            const std::size_t i = sorted ? cursor.locate(x, t) : halving_interval(x, t);
            if constexpr (F == Family::Linear) {
                const double s = (t - x[i]) / (x[i + 1] - x[i]);
                return {i, s, 1.0 - s, 0, 0};
            } else {
                return hermite_place<false>(x, i, t);
            }
        }
    }
};

// Step two: one signal's value at a placed target.
template <Family F, bool Deriv>
[[gnu::always_inline]] inline double combine(const Placement& p, double t, const SignalData& sig, Extrap extrap) {
    const auto x = sig.x, y = sig.y, m = sig.slopes;
    const std::size_t n = x.size(), i = p.i;
    if constexpr (F == Family::Linear && Deriv) {
        if (i == kNanTarget) return kNaN;
        return (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
    } else if constexpr (F == Family::Hermite && Deriv) {
        if (i == kBelow) return m[0];
        if (i == kAbove) return m[n - 1];
        return (p.c0 * y[i] + p.c1 * m[i] - p.c0 * y[i + 1] + p.c3 * m[i + 1]) / p.c2;
    } else {
        if (i == kBelow || i == kAbove) {
            // The Hermite methods continue along the end tangent.
            EndSlopes tangent;
            if constexpr (F == Family::Hermite) tangent = {true, m[0], m[n - 1]};
            return extrapolate(x, y, t, extrap, tangent);
        }
        if constexpr (F == Family::Linear) return p.c0 * y[i + 1] + p.c1 * y[i];
        else return p.c0 * y[i] + p.c1 * m[i] + p.c2 * y[i + 1] + p.c3 * m[i + 1];
    }
}

template <Family F, bool Deriv>
void placed_kernel(std::span<const double> targets, const SignalData& sig, std::span<double> out, bool sorted,
                   Extrap extrap) {
    Placer<F, Deriv> placer{sig.x, sorted};
    for (std::size_t k = 0; k < targets.size(); ++k)
        out[k] = combine<F, Deriv>(placer.place(targets[k]), targets[k], sig, extrap);
}

template <Family F, bool Deriv>
void place_all(std::span<const double> targets, std::span<const double> x, bool sorted, std::span<Placement> out) {
    Placer<F, Deriv> placer{x, sorted};
    for (std::size_t k = 0; k < targets.size(); ++k) out[k] = placer.place(targets[k]);
}

template <Family F, bool Deriv>
void combine_all(std::span<const Placement> plan, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, Extrap extrap) {
    for (std::size_t k = 0; k < targets.size(); ++k) out[k] = combine<F, Deriv>(plan[k], targets[k], sig, extrap);
}

// Calls fn.template operator()<F, Deriv>() for the method's family.
template <class Fn>
void with_family(Method method, std::size_t deriv, Fn&& fn) {
    const bool d = deriv != 0;
    if (method == Method::Linear) {
        if (d) fn.template operator()<Family::Linear, true>();
        else fn.template operator()<Family::Linear, false>();
    } else if (is_hermite(method)) {
        if (d) fn.template operator()<Family::Hermite, true>();
        else fn.template operator()<Family::Hermite, false>();
    } else {
        throw InternalError("target plan: method without a shared placement");
    }
}

// Barycentric rational interpolation over all knots; a target on a knot
// returns that knot's value exactly.
void floater_hormann_values(std::span<const double> targets, const SignalData& sig, std::span<double> out,
                            Extrap extrap) {
    const auto x = sig.x, y = sig.y, w = sig.weights;
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (below(x, t) || above(x, t)) {
            out[k] = extrapolate(x, y, t, extrap, {});
            continue;
        }
        double num = 0.0, den = 0.0;
        bool on_knot = false;
        for (std::size_t j = 0; j < n; ++j) {
            const double dt = t - x[j];
            if (dt == 0.0) {
                out[k] = y[j];
                on_knot = true;
                break;
            }
            const double q = w[j] / dt;
            num += q * y[j];
            den += q;
        }
        if (!on_knot) out[k] = den == 0.0 ? 0.0 : num / den;
    }
}

void check_signal(const SignalData& sig, std::span<const double> targets, std::span<double> out) {
    check(sig.x.size() >= 2, "interpolation kernel: fewer than 2 knots");
    check(sig.y.size() == sig.x.size(), "interpolation kernel: signal length differs from the knots");
    check(out.size() == targets.size(), "interpolation kernel: output length differs from the targets");
}

}  // namespace

void run_kernel(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                std::span<double> out, std::size_t deriv, bool sorted, Extrap extrap) {
    check_signal(sig, targets, out);
    switch (method) {
        case Method::Linear:
        case Method::Pchip:
        case Method::Makima:
            if (method != Method::Linear) check(sig.slopes.size() == sig.x.size(), "hermite slopes missing");
            with_family(method, deriv, [&]<Family F, bool D>() {
                placed_kernel<F, D>(targets, sig, out, sorted, extrap);
            });
            return;
        case Method::Sprague:
            if (deriv != 0) finite_diff(method, robust, targets, sig, out, sorted, extrap);
            else if (sorted) eval_sprague_sorted(targets, sig.x, sig.y, out, extrap);
            else eval_sprague_general(targets, sig.x, sig.y, out, robust, extrap);
            return;
        case Method::FloaterHormann:
            check(sig.weights.size() == sig.x.size(), "Floater-Hormann weights missing");
            if (deriv != 0) finite_diff(method, robust, targets, sig, out, sorted, extrap);
            else floater_hormann_values(targets, sig, out, extrap);
            return;
    }
}

void finite_diff(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, bool sorted, Extrap extrap) {
    check_signal(sig, targets, out);
    // The step scales with the knot range (at least 1) so that it stays far
    // above rounding of the targets yet small against the curve's features;
    // `range > 1` is false for a NaN range, which then gets the unit scale.
    const double range = std::fabs(sig.x.back() - sig.x.front());
    const double h = (range > 1.0 ? range : 1.0) * 1e-6;
    const std::size_t m = targets.size();
    qv::vec<double> shifted_up(m), shifted_down(m), f_up(m), f_down(m);
    for (std::size_t i = 0; i < m; ++i) {
        shifted_up[i] = targets[i] + h;
        shifted_down[i] = targets[i] - h;
    }
    run_kernel(method, robust, shifted_up, sig, f_up, 0, sorted, extrap);
    run_kernel(method, robust, shifted_down, sig, f_down, 0, sorted, extrap);
    const double inv_2h = 1.0 / (2.0 * h);
    for (std::size_t i = 0; i < m; ++i) out[i] = (f_up[i] - f_down[i]) * inv_2h;
}

bool has_target_plan(Method method) { return method == Method::Linear || is_hermite(method); }

TargetPlan plan_targets(Method method, std::span<const double> targets, std::span<const double> x,
                        std::size_t deriv, bool sorted) {
    check(x.size() >= 2, "target plan: fewer than 2 knots");
    TargetPlan plan;
    plan.method = method;
    plan.deriv = deriv;
    plan.placements.resize(targets.size());
    with_family(method, deriv, [&]<Family F, bool D>() {
        place_all<F, D>(targets, x, sorted, plan.placements);
    });
    return plan;
}

void run_planned(const TargetPlan& plan, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, Extrap extrap) {
    check_signal(sig, targets, out);
    check(plan.placements.size() == targets.size(), "target plan: length differs from the targets");
    if (plan.method != Method::Linear) check(sig.slopes.size() == sig.x.size(), "hermite slopes missing");
    with_family(plan.method, plan.deriv, [&]<Family F, bool D>() {
        combine_all<F, D>(plan.placements, targets, sig, out, extrap);
    });
}

}  // namespace qv::interpolate
