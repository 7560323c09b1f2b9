// TEMPORARY until the non-uniform derivative lands with the solve.
#pragma once
#include <span>
#include "core/alloc.hpp"
#include "core/internal_error.hpp"
namespace qv::smatrix {
// Derivative of y over x at every sample: one-sided differences at the two ends, three-point
// weights inside; fewer than two samples give all zeros, and x must hold at least as many values
// as y.
inline qv::vec<double> grad_nonuniform(std::span<const double> y, std::span<const double> x) {
    const std::size_t n = y.size();
    qv::vec<double> g(n, 0.0);
    if (n < 2) return g;
    qv::check(x.size() >= n, "abscissa shorter than ordinates");
    g[0] = (y[1] - y[0]) / (x[1] - x[0]);
    g[n - 1] = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        double h1 = x[i] - x[i - 1], h2 = x[i + 1] - x[i];
        // Weights for uneven spacing, exact for a quadratic: x = 0, 1, 3 with y = x^2 = 0, 1, 9
        // gives h1 = 1, h2 = 2 and g[1] = 1.5 + 0.5 - 0 = 2.
        g[i] = h1 * y[i + 1] / (h2 * (h1 + h2)) + (h2 - h1) * y[i] / (h1 * h2) - h2 * y[i - 1] / (h1 * (h1 + h2));
    }
    return g;
}
}  // namespace qv::smatrix
