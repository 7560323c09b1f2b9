#include "synthesis/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/checked.hpp"
#include "core/constants.hpp"

namespace qv::synthesis::detail {

namespace {

// The lower Cholesky factor L (L L^T = A) of the n x n matrix a into l, zeros
// above the diagonal. False at a pivot <= kTiny or not finite, where the
// square root would fail or its inverse overflow.
bool cholesky(std::span<const double> a, std::size_t n, std::span<double> l) {
    std::fill(l.begin(), l.end(), 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        double p = a[c * n + c];
        for (std::size_t k = 0; k < c; ++k) p -= l[c * n + k] * l[c * n + k];
        if (p <= kTiny || !std::isfinite(p)) return false;
        l[c * n + c] = std::sqrt(p);
        for (std::size_t i = c + 1; i < n; ++i) {
            double t = a[i * n + c];
            for (std::size_t k = 0; k < c; ++k) t -= l[i * n + k] * l[c * n + k];
            l[i * n + c] = t / l[c * n + c];
        }
    }
    return true;
}

// h from L L^T h = -g: L y = -g forward, then L^T h = y backward.
void cholesky_solve(std::span<const double> l, std::span<const double> g, std::size_t n, std::span<double> y,
                    std::span<double> h) {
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
}

// Gaussian elimination with partial pivoting on [A | -g] (a and y
// overwritten), then back substitution into h. Fails where the largest
// candidate pivot of a column is below kTiny.
Status eliminate(std::span<double> a, std::span<const double> g, std::size_t n, std::span<double> y,
                 std::span<double> h) {
    for (std::size_t i = 0; i < n; ++i) y[i] = -g[i];
    for (std::size_t v = 0; v < n; ++v) {
        std::size_t piv = v;
        double best = std::fabs(a[v * n + v]);
        for (std::size_t i = v + 1; i < n; ++i)
            if (std::fabs(a[i * n + v]) > best) {
                best = std::fabs(a[i * n + v]);
                piv = i;
            }
        if (!(best >= kTiny)) return Error("singular normal-equation system");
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

}  // namespace

void NormalEquationWork::resize(std::size_t n) {
    // Sizes that cannot be allocated fail here, as an allocation, before any work.
    a.assign(size_mul(n, n), 0.0);
    gram.assign(n * n, 0.0);
    l.assign(n * n, 0.0);
    y.assign(n, 0.0);
}

void normal_matrix(std::span<const double> j, std::size_t m, std::size_t n, NormalEquationWork& work) {
    std::span<double> a(work.gram.data(), n * n);
    std::fill(a.begin(), a.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = j.data() + i * n;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p; q < n; ++q) a[p * n + q] += row[p] * row[q];
    }
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = p + 1; q < n; ++q) a[q * n + p] = a[p * n + q];
}

Status normal_equation_step(std::span<const double> g, std::span<const double> d, double lambda,
                            NormalEquationWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> a(work.a.data(), n * n), l(work.l.data(), n * n), y(work.y.data(), n);
    std::copy(work.gram.begin(), work.gram.begin() + static_cast<std::ptrdiff_t>(n * n), a.begin());
    for (std::size_t p = 0; p < n; ++p) a[p * n + p] += lambda * d[p] * d[p];
    if (cholesky(a, n, l)) {
        cholesky_solve(l, g, n, y, h);
        return {};
    }
    return eliminate(a, g, n, y, h);
}

}  // namespace qv::synthesis::detail
