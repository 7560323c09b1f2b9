#include "interpolate/kernels.hpp"

#include <cmath>
#include <limits>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "interpolate/knot_search.hpp"

namespace qv::interpolate {

namespace detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

void linear_values(std::span<const double> targets, const SignalData& sig, std::span<double> out, bool sorted,
                   Extrap extrap) {
    const auto x = sig.x, y = sig.y;
    Cursor cursor;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (below(x, t) || above(x, t)) {
            out[k] = extrapolate(x, y, t, extrap, {});
            continue;
        }
        const std::size_t i = sorted ? cursor.locate(x, t) : halving_interval(x, t);
        const double s = (t - x[i]) / (x[i + 1] - x[i]);
        out[k] = s * y[i + 1] + (1.0 - s) * y[i];
    }
}

// The slope of the segment holding the target; at or beyond an end the end
// segment's slope, whatever the extrapolation mode (the curve continues along
// it or is clamped, but its derivative is reported as the data's own).
void linear_derivatives(std::span<const double> targets, const SignalData& sig, std::span<double> out) {
    const auto x = sig.x, y = sig.y;
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        std::size_t i;
        if (std::isnan(t)) {
            out[k] = kNaN;  // no segment holds a NaN target
            continue;
        }
        if (t <= x[0]) i = 0;
        else if (t >= x[n - 1]) i = n - 2;
        else i = halving_interval(x, t);
        out[k] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
    }
}

void hermite_values(std::span<const double> targets, const SignalData& sig, std::span<double> out, bool sorted,
                    Extrap extrap) {
    const auto x = sig.x, y = sig.y, m = sig.slopes;
    const std::size_t n = x.size();
    const EndSlopes tangent{true, m[0], m[n - 1]};
    Cursor cursor;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (below(x, t) || above(x, t)) {
            out[k] = extrapolate(x, y, t, extrap, tangent);
            continue;
        }
        const std::size_t i = sorted ? cursor.locate(x, t) : halving_interval(x, t);
        const double h = x[i + 1] - x[i];
        const double s = (t - x[i]) / h;
        const double s2 = s * s, s3 = s * s2;
        out[k] = (2.0 * s3 - 3.0 * s2 + 1.0) * y[i] + (s3 - 2.0 * s2 + s) * h * m[i] +
                 (3.0 * s2 - 2.0 * s3) * y[i + 1] + (s3 - s2) * h * m[i + 1];
    }
}

// Inside, the derivative of the cubic on the interval found by halving; at or
// beyond an end the end knot's slope in every extrapolation mode.
void hermite_derivatives(std::span<const double> targets, const SignalData& sig, std::span<double> out) {
    const auto x = sig.x, y = sig.y, m = sig.slopes;
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (t <= x[0]) {
            out[k] = m[0];
            continue;
        }
        if (t >= x[n - 1]) {
            out[k] = m[n - 1];
            continue;
        }
        const std::size_t i = halving_interval(x, t);
        const double h = x[i + 1] - x[i];
        const double s = (t - x[i]) / h;
        const double s2 = s * s;
        out[k] = ((6.0 * s2 - 6.0 * s) * y[i] + (3.0 * s2 - 4.0 * s + 1.0) * h * m[i] -
                  (6.0 * s2 - 6.0 * s) * y[i + 1] + (3.0 * s2 - 2.0 * s) * h * m[i + 1]) /
                 h;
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

}  // namespace detail

void run_kernel(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                std::span<double> out, std::size_t deriv, bool sorted, Extrap extrap) {
    detail::check_signal(sig, targets, out);
    switch (method) {
        case Method::Linear:
            if (deriv != 0) detail::linear_derivatives(targets, sig, out);
            else detail::linear_values(targets, sig, out, sorted, extrap);
            return;
        case Method::Pchip:
        case Method::Makima:
            check(sig.slopes.size() == sig.x.size(), "hermite slopes missing");
            if (deriv != 0) detail::hermite_derivatives(targets, sig, out);
            else detail::hermite_values(targets, sig, out, sorted, extrap);
            return;
        case Method::Sprague:
            if (deriv != 0) finite_diff(method, robust, targets, sig, out, sorted, extrap);
            else if (sorted) eval_sprague_sorted(targets, sig.x, sig.y, out, extrap);
            else eval_sprague_general(targets, sig.x, sig.y, out, robust, extrap);
            return;
        case Method::FloaterHormann:
            check(sig.weights.size() == sig.x.size(), "Floater-Hormann weights missing");
            if (deriv != 0) finite_diff(method, robust, targets, sig, out, sorted, extrap);
            else detail::floater_hormann_values(targets, sig, out, extrap);
            return;
    }
}

void finite_diff(Method method, bool robust, std::span<const double> targets, const SignalData& sig,
                 std::span<double> out, bool sorted, Extrap extrap) {
    detail::check_signal(sig, targets, out);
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

}  // namespace qv::interpolate
