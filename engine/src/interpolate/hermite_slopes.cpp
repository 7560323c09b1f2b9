#include "interpolate/hermite_slopes.hpp"

#include <cmath>

#include "core/pool.hpp"

namespace qv::interpolate {

namespace {

// Sign of a value by its sign bit: +0 counts as positive and -0 as negative.
// A NaN has no sign and compares unequal to every sign.
inline bool same_sign(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    return std::signbit(a) == std::signbit(b);
}

// End slope of PCHIP from the end interval (h0, d0) and its neighbour
// (h1, d1): the three-point estimate, set to 0 when it points against the end
// secant and limited to 3*d0 when the data turn, so that the end segment stays
// monotone.
inline double pchip_edge(double h0, double h1, double d0, double d1) {
    if (std::isnan(d0)) return 0.0;
    const double s = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
    if (!same_sign(s, d0)) return 0.0;
    if (!same_sign(d0, d1) && std::fabs(s) > 3.0 * std::fabs(d0)) return 3.0 * d0;
    return s;
}

// Secants of one row: h[k] = x[k+1] - x[k], d[k] = (y[k+1] - y[k]) / h[k].
inline void secants(std::span<const double> x, std::span<const double> y, double* h, double* d) {
    const std::size_t n = x.size();
    for (std::size_t k = 0; k + 1 < n; ++k) {
        h[k] = x[k + 1] - x[k];
        d[k] = (y[k + 1] - y[k]) / h[k];
    }
}

void pchip_row(std::span<const double> x, std::span<const double> y, double* h, double* d, std::span<double> m) {
    const std::size_t n = x.size();
    secants(x, y, h, d);
    if (n == 2) {
        m[0] = d[0];
        m[1] = d[0];
        return;
    }
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const double dl = d[k - 1], dr = d[k];
        if (dl * dr > 0.0) {
            // Weighted harmonic mean of the two secants (Fritsch-Butland
            // weights by the neighbouring interval lengths).
            const double w1 = 2.0 * h[k] + h[k - 1];
            const double w2 = 2.0 * h[k - 1] + h[k];
            m[k] = (w1 + w2) * dl * dr / (dl * w2 + dr * w1);
        }  // else the knot is an extremum or on a flat run: the slope stays 0
    }
    m[0] = pchip_edge(h[0], h[1], d[0], d[1]);
    m[n - 1] = pchip_edge(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
}

// e holds the secants extended by two on each side: e[k + 2] = d_k for
// k = -2 .. n, so it has n + 3 entries.
void makima_row(std::span<const double> x, std::span<const double> y, double* h, double* e, std::span<double> m) {
    const std::size_t n = x.size();
    double* d = e + 2;
    secants(x, y, h, d);
    if (n == 2) {
        m[0] = d[0];
        m[1] = d[0];
        return;
    }
    // Linear continuation of the secants past both ends.
    e[1] = 2.0 * d[0] - d[1];
    e[0] = 2.0 * e[1] - d[0];
    e[n + 1] = 2.0 * d[n - 2] - d[n - 3];
    e[n + 2] = 2.0 * e[n + 1] - d[n - 2];
    for (std::size_t i = 0; i < n; ++i) {
        // Knot i sits between secants d_{i-1} = e[i+1] and d_i = e[i+2].
        const double dm2 = e[i], dm1 = e[i + 1], d0 = e[i + 2], dp1 = e[i + 3];
        const double wa = std::fabs(dp1 - d0) + std::fabs(dp1 + d0) / 2.0;
        const double wb = std::fabs(dm1 - dm2) + std::fabs(dm1 + dm2) / 2.0;
        const double wsum = wa + wb;
        if (wsum != 0.0) {
            m[i] = (wa * dm1 + wb * d0) / wsum;
        } else {
            m[i] = (dm1 + d0) / 2.0;  // on a flat run every weight vanishes
        }
    }
}

// Runs `row_fn(x, y_row, scratch_a, scratch_b, slope_row)` over the rows, a
// single row being the smallest piece of work; scratch is per chunk.
template <class RowFn>
Signals slopes_by_row(std::span<const double> x, const Signals& y, std::size_t scratch_b_len, RowFn row_fn) {
    const std::size_t n = x.size();
    check(n >= 2, "hermite slopes: fewer than 2 knots");
    check(y.cols == n, "hermite slopes: y row length differs from x");
    Signals m = Signals::zeros(y.rows, n);
    // One row is one piece; a single signal runs on the calling thread.
    qv::pool::for_chunks(y.rows, 2, [&](std::size_t b, std::size_t e) {
        qv::vec<double> scratch_a(n - 1), scratch_b(scratch_b_len);
        for (std::size_t s = b; s < e; ++s) row_fn(x, y.row(s), scratch_a.data(), scratch_b.data(), m.row(s));
    });
    return m;
}

}  // namespace

Signals calc_pchip_slopes(std::span<const double> x, const Signals& y) {
    return slopes_by_row(x, y, x.size() - 1, pchip_row);
}

Signals calc_makima_slopes(std::span<const double> x, const Signals& y) {
    return slopes_by_row(x, y, x.size() + 3, makima_row);
}

}  // namespace qv::interpolate
