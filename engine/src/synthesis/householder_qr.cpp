#include "synthesis/householder_qr.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/pool.hpp"

namespace qv::synthesis {

namespace {

// A pivot at or below kTiny would turn the solution into an overflow or a
// division by zero; the callers treat the failure as "no usable step".
bool usable_pivot(double p) { return std::isfinite(p) && std::fabs(p) >= kTiny; }

void check_sizes(std::size_t have, std::size_t need, const char* what) {
    if (have < need) throw InternalError(what);
}

// Entries of one reflection's update (rows at and below the pivot times
// later columns) per part split off for the pool: below that the dispatch
// costs about what it saves.
constexpr std::size_t kPartWork = std::size_t{1} << 16;
// Columns of a part are a multiple of this, so that the parts' inner loops
// run whole vector lanes and two parts share few cache lines of a row.
constexpr std::size_t kPartColumns = 32;

// How many parts the `later` columns of a reflection over `rows` rows go in:
// 1 (the calling thread alone) for small updates, at most one per thread.
std::size_t column_parts(std::size_t rows, std::size_t later) {
    const std::size_t by_lanes = later / kPartColumns;
    const std::size_t by_work = rows * later / kPartWork;
    const std::size_t threads = static_cast<std::size_t>(pool::concurrency());
    return std::max<std::size_t>(1, std::min({by_lanes, by_work, threads}));
}

// Reflects columns [c0, c1) of the rows x cols matrix m with the reflector of
// column k (vk on the diagonal, the column below it; w = |v|^2). The columns
// go in blocks, walking the rows in order so that the row-major matrix is
// read contiguously and the inner loops run in vector lanes; every column's
// dot product sums over i = k, k+1, ... in that order on every path.
// Compiled for AVX-512F, AVX2 and the baseline, the widest the CPU has taken
// at load time: the lanes hold separate columns and contraction is off, so
// every column sees the same multiplies and adds, rounded alike, at any width.
[[gnu::target_clones("avx512f", "avx2", "default")]] void reflect_columns(double* m, std::size_t rows,
                                                                          std::size_t cols, std::size_t k, double vk,
                                                                          double w, std::size_t c0, std::size_t c1) {
    constexpr std::size_t kBlock = 64;
    double t[kBlock];
    for (std::size_t j0 = c0; j0 < c1; j0 += kBlock) {
        const std::size_t nb = std::min(kBlock, c1 - j0);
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
            const std::size_t later = cols - k - 1;
            const std::size_t parts = column_parts(rows - k, later);
            if (parts > 1) {
                // Each later column is reflected on its own (its dot product
                // sums over i = k, k+1, ... whatever the split), so the
                // pool's parts give the serial bits.
                const std::size_t share = (later + parts - 1) / parts;
                const std::size_t width = (share + kPartColumns - 1) / kPartColumns * kPartColumns;
                pool::for_each(parts, 0, [&](std::size_t p) {
                    const std::size_t c0 = k + 1 + p * width;
                    if (c0 < cols) reflect_columns(m, rows, cols, k, vk, w, c0, std::min(cols, c0 + width));
                });
            } else {
                reflect_columns(m, rows, cols, k, vk, w, k + 1, cols);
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
    s.assign(size_mul(n, n), 0.0);
    rhs.assign(size_mul(2, n), 0.0);
    a.assign(size_mul(n, n), 0.0);
    gram.assign(n * n, 0.0);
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
    std::span<double> s(work.s.data(), n * n);
    std::span<double> z(work.rhs.data(), n), row(work.rhs.data() + n, n);
    extract_r(r, n, s);
    for (std::size_t k = 0; k < n; ++k) z[k] = -qtr[k];
    // The damping rows one at a time, each rotated into the factor (as
    // MINPACK's qrsolv does): row j is zero left of column j, and the
    // rotation against row k of the factor clears its entry k and fills
    // only entries right of k. Its right-hand side starts at zero.
    for (std::size_t j = 0; j < n; ++j) {
        const double dj = root_damping * d[j];
        if (dj == 0.0) continue;
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(j), row.end(), 0.0);
        row[j] = dj;
        double extra = 0.0;
        for (std::size_t k = j; k < n; ++k) {
            const double b = row[k];
            if (b == 0.0) continue;
            double* sk = s.data() + k * n;
            const double a = sk[k];
            double cs, sn;
            if (std::fabs(a) < std::fabs(b)) {
                const double cotan = a / b;
                sn = 0.5 / std::sqrt(0.25 + 0.25 * cotan * cotan);
                cs = sn * cotan;
            } else {
                const double tan = b / a;
                cs = 0.5 / std::sqrt(0.25 + 0.25 * tan * tan);
                sn = cs * tan;
            }
            sk[k] = cs * a + sn * b;
            const double zk = z[k];
            z[k] = cs * zk + sn * extra;
            extra = cs * extra - sn * zk;
            for (std::size_t c = k + 1; c < n; ++c) {
                const double u = sk[c], v = row[c];
                sk[c] = cs * u + sn * v;
                row[c] = cs * v - sn * u;
            }
        }
    }
    return back_substitute(s, z, n, h);
}

void normal_matrix(std::span<const double> j, std::size_t m, std::size_t n, DampedStepWork& work) {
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
                            DampedStepWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> a(work.a.data(), n * n), l(work.l.data(), n * n), y(work.y.data(), n);
    std::copy(work.gram.begin(), work.gram.begin() + static_cast<std::ptrdiff_t>(n * n), a.begin());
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
