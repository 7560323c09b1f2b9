// Sprague interpolation: the Lagrange polynomial through six consecutive
// knots, the window sliding with the target so that three knots lie at or
// below it and three above (moved inward at the ends of the table). This is
// the six-point scheme of Sprague (1880) that CIE 167 recommends for
// spectral data on uniform grids; here it runs on any strictly increasing
// knots.
#include <array>

#include "core/internal_error.hpp"
#include "interpolate/kernels.hpp"
#include "interpolate/knot_search.hpp"

namespace qv::interpolate {

namespace {

// The knot search shared with the other kernels (knot_search.hpp).
using detail::halving_interval;
using detail::below;
using detail::above;
using detail::extrapolate;


constexpr std::size_t kWindow = 6;

// First knot of the window for a target with p knots at or below it (p >= 1).
inline std::size_t window_start(std::size_t p, std::size_t n) {
    const std::size_t start = p > 3 ? p - 3 : 0;
    return start < n - kWindow ? start : n - kWindow;
}

// Barycentric weights lambda_k = 1 / prod_{j != k} (x_k - x_j) of a window,
// as successive divisions in window order.
inline std::array<double, kWindow> window_weights(std::span<const double> x, std::size_t start) {
    std::array<double, kWindow> lambda{};
    for (std::size_t k = 0; k < kWindow; ++k) {
        double l = 1.0;
        for (std::size_t j = 0; j < kWindow; ++j)
            if (j != k) l /= (x[start + k] - x[start + j]);
        lambda[k] = l;
    }
    return lambda;
}

// The barycentric form sum(q_k y_k) / sum(q_k), q_k = lambda_k / (t - x_k); a
// target on a window knot returns that knot's value.
inline double barycentric(std::span<const double> x, std::span<const double> y, std::size_t start,
                          const std::array<double, kWindow>& lambda, double t) {
    for (std::size_t k = 0; k < kWindow; ++k)
        if (t == x[start + k]) return y[start + k];
    double num = 0.0, den = 0.0;
    for (std::size_t k = 0; k < kWindow; ++k) {
        const double q = lambda[k] / (t - x[start + k]);
        num += q * y[start + k];
        den += q;
    }
    return den == 0.0 ? 0.0 : num / den;
}

// The Lagrange product form sum_k y_k prod_{j != k} (t - x_j) / (x_k - x_j).
inline double lagrange(std::span<const double> x, std::span<const double> y, std::size_t start, double t) {
    double value = 0.0;
    for (std::size_t k = 0; k < kWindow; ++k) {
        double basis = 1.0;
        for (std::size_t j = 0; j < kWindow; ++j)
            if (j != k) basis *= (t - x[start + j]) / (x[start + k] - x[start + j]);
        value += y[start + k] * basis;
    }
    return value;
}

inline void check_sprague(std::span<const double> targets, std::span<const double> x, std::span<const double> y,
                          std::span<double> out) {
    check(x.size() >= kWindow, "Sprague kernel: fewer than 6 knots");
    check(y.size() == x.size(), "Sprague kernel: signal length differs from the knots");
    check(out.size() == targets.size(), "Sprague kernel: output length differs from the targets");
}

}  // namespace

void eval_sprague_general(std::span<const double> targets, std::span<const double> x, std::span<const double> y,
                          std::span<double> out, bool robust, Extrap extrap) {
    check_sprague(targets, x, y, out);
    const std::size_t n = x.size();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (below(x, t) || above(x, t)) {
            out[k] = extrapolate(x, y, t, extrap, {});
            continue;
        }
        // Knots at or below t: the halving interval's left knot and those
        // before it, plus the last knot when t sits on it.
        const std::size_t lo = halving_interval(x, t);
        const std::size_t p = lo + 1 + (x[lo + 1] <= t ? 1 : 0);
        const std::size_t start = window_start(p, n);
        if (robust) out[k] = barycentric(x, y, start, window_weights(x, start), t);
        else out[k] = lagrange(x, y, start, t);
    }
}

void eval_sprague_sorted(std::span<const double> targets, std::span<const double> x, std::span<const double> y,
                         std::span<double> out, Extrap extrap) {
    check_sprague(targets, x, y, out);
    const std::size_t n = x.size();
    std::size_t p = 0;  // knots at or below the current target, only ever advanced
    std::size_t cached_start = n;  // no window yet
    std::array<double, kWindow> lambda{};
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const double t = targets[k];
        if (below(x, t) || above(x, t)) {
            out[k] = extrapolate(x, y, t, extrap, {});
            continue;
        }
        while (p < n && x[p] <= t) ++p;
        const std::size_t start = window_start(p > 0 ? p : 1, n);
        if (start != cached_start) {
            lambda = window_weights(x, start);
            cached_start = start;
        }
        out[k] = barycentric(x, y, start, lambda, t);
    }
}

}  // namespace qv::interpolate
