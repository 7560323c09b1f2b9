#include "synthesis/householder_qr.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/constants.hpp"

namespace qv::synthesis {

namespace {

// A pivot at or below kTiny would turn the solution into an overflow or a
// division by zero; the callers treat the failure as "no usable step".
bool usable_pivot(double p) { return std::isfinite(p) && std::fabs(p) >= kTiny; }

void check_sizes(std::size_t have, std::size_t need, const char* what) {
    if (have < need) throw InternalError(what);
}

}  // namespace

Status householder_qr_in_place(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols) {
    if (rows < cols) return Error("householder_qr: fewer rows than columns");
    check_sizes(a.size(), rows * cols, "householder_qr: matrix smaller than rows x cols");
    check_sizes(b.size(), rows, "householder_qr: right-hand side shorter than rows");
    double* m = a.data();
    for (std::size_t k = 0; k < cols; ++k) {
        double s = 0.0;
        for (std::size_t i = k; i < rows; ++i) s += m[i * cols + k] * m[i * cols + k];
        if (!(s > 0.0) || !std::isfinite(s)) return Error("householder_qr: degenerate or non-finite column");
        const double akk = m[k * cols + k];
        const double alpha = akk >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        // The reflector v is column k itself below the diagonal and vk on it;
        // the column is overwritten only after the later columns are updated.
        const double vk = akk - alpha;
        double w = vk * vk;
        for (std::size_t i = k + 1; i < rows; ++i) w += m[i * cols + k] * m[i * cols + k];
        if (w > 0.0) {
            // Later columns in blocks, walking the rows in order so that the
            // row-major matrix is read contiguously; every column's dot
            // product still sums over i = k, k+1, ... in that order.
            constexpr std::size_t kBlock = 64;
            double t[kBlock];
            for (std::size_t j0 = k + 1; j0 < cols; j0 += kBlock) {
                const std::size_t nb = std::min(kBlock, cols - j0);
                const double* rowk = m + k * cols + j0;
                for (std::size_t c = 0; c < nb; ++c) t[c] = vk * rowk[c];
                for (std::size_t i = k + 1; i < rows; ++i) {
                    const double vi = m[i * cols + k];
                    const double* row = m + i * cols + j0;
                    for (std::size_t c = 0; c < nb; ++c) t[c] += vi * row[c];
                }
                for (std::size_t c = 0; c < nb; ++c) t[c] = 2.0 * t[c] / w;
                double* rowk_w = m + k * cols + j0;
                for (std::size_t c = 0; c < nb; ++c) rowk_w[c] -= t[c] * vk;
                for (std::size_t i = k + 1; i < rows; ++i) {
                    const double vi = m[i * cols + k];
                    double* row = m + i * cols + j0;
                    for (std::size_t c = 0; c < nb; ++c) row[c] -= t[c] * vi;
                }
            }
            double dot = vk * b[k];
            for (std::size_t i = k + 1; i < rows; ++i) dot += m[i * cols + k] * b[i];
            const double tb = 2.0 * dot / w;
            b[k] -= tb * vk;
            for (std::size_t i = k + 1; i < rows; ++i) b[i] -= tb * m[i * cols + k];
        }
        m[k * cols + k] = alpha;
        for (std::size_t i = k + 1; i < rows; ++i) m[i * cols + k] = 0.0;
    }
    return {};
}

Status back_substitute(std::span<const double> r, std::span<const double> c, std::size_t n, std::span<double> out) {
    check_sizes(r.size(), n * n, "back_substitute: factor smaller than n x n");
    check_sizes(c.size(), n, "back_substitute: right-hand side shorter than n");
    check_sizes(out.size(), n, "back_substitute: output shorter than n");
    for (std::size_t i = n; i-- > 0;) {
        double t = c[i];
        for (std::size_t j = i + 1; j < n; ++j) t -= r[i * n + j] * out[j];
        const double p = r[i * n + i];
        if (!usable_pivot(p)) return Error("back_substitute: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

Status forward_substitute_transpose(std::span<const double> r, std::span<const double> c, std::size_t n,
                                    std::span<double> out) {
    check_sizes(r.size(), n * n, "forward_substitute_transpose: factor smaller than n x n");
    check_sizes(c.size(), n, "forward_substitute_transpose: right-hand side shorter than n");
    check_sizes(out.size(), n, "forward_substitute_transpose: output shorter than n");
    for (std::size_t i = 0; i < n; ++i) {
        double t = c[i];
        for (std::size_t j = 0; j < i; ++j) t -= r[j * n + i] * out[j];
        const double p = r[i * n + i];
        if (!usable_pivot(p)) return Error("forward_substitute_transpose: singular triangular factor");
        out[i] = t / p;
    }
    return {};
}

namespace detail {

void DampedStepWork::resize(std::size_t n) {
    // Sizes that cannot be allocated fail here, as an allocation, before any work.
    s.assign(size_mul(2, n, n), 0.0);
    rhs.assign(size_mul(2, n), 0.0);
    a.assign(size_mul(n, n), 0.0);
    l.assign(n * n, 0.0);
    y.assign(n, 0.0);
}

void extract_r(std::span<const double> a, std::size_t n, std::span<double> r) {
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = 0; c < n; ++c) r[k * n + c] = c >= k ? a[k * n + c] : 0.0;
}

Status solve_damped_step(std::span<const double> r, std::span<const double> qtr, std::span<const double> d,
                         double root_damping, DampedStepWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> s(work.s.data(), 2 * n * n);
    std::span<double> rhs(work.rhs.data(), 2 * n);
    std::fill(s.begin(), s.end(), 0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t c = k; c < n; ++c) s[k * n + c] = r[k * n + c];
    for (std::size_t j = 0; j < n; ++j) s[(n + j) * n + j] = root_damping * d[j];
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
        if (p <= kTiny || !std::isfinite(p)) {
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

}  // namespace detail

}  // namespace qv::synthesis
