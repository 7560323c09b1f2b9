#include "synthesis/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/internal_error.hpp"
#include "synthesis/householder_lanes.hpp"

namespace qv::synthesis::detail {

namespace {

// Rows [i0, i0 + V * kPanelColumns) of column c of the Cholesky factor
// before the division by its pivot: a_ic - L_i0 L_c0 - L_i1 L_c1 - ... in
// that order (a is symmetric: its row c is its column c), the rows held in
// registers over the whole sum.
template <std::size_t V>
[[gnu::always_inline]] inline void column_rows(const double* a, const double* l, std::size_t n, std::size_t c,
                                               std::size_t i0, double* col) {
    Columns acc[V];
    for (std::size_t v = 0; v < V; ++v) load_columns(acc[v], a + c * n + i0 + v * kPanelColumns);
    for (std::size_t k = 0; k < c; ++k) {
        const double* src = l + k * n + i0;
        const double lck = l[k * n + c];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < V; ++v) {
            Columns x;
            load_columns(x, src + v * kPanelColumns);
            acc[v] -= x * lck;
        }
    }
    for (std::size_t v = 0; v < V; ++v) std::memcpy(col + i0 + v * kPanelColumns, &acc[v], sizeof(Columns));
}

// The lower Cholesky factor L (L L^T = A) of the n x n matrix a into l,
// stored by columns (l[k * n + i] = L_ik, zeros above the diagonal). Each
// entry is a_ic - L_i0 L_c0 - L_i1 L_c1 - ... in that order, the rows of a
// column side by side, so every entry sees the same operations whatever the
// vector width (a group of rows near the end of a column may be computed
// twice, alike). False at a pivot <= kTiny or not finite, where the square
// root would fail or its inverse overflow.
[[gnu::always_inline]] inline bool cholesky_body(const double* a, std::size_t n, double* l) {
    constexpr std::size_t kBlock = 4 * kPanelColumns;
    for (std::size_t c = 0; c < n; ++c) {
        double* col = l + c * n;
        std::fill(col, col + c, 0.0);
        std::size_t i = c;
        for (; i + kBlock <= n; i += kBlock) column_rows<4>(a, l, n, c, i, col);
        for (; i + kPanelColumns <= n; i += kPanelColumns) column_rows<1>(a, l, n, c, i, col);
        // The rows left: the column's last group again where it has one,
        // else one by one.
        if (i < n && n - c >= kPanelColumns) column_rows<1>(a, l, n, c, n - kPanelColumns, col);
        for (; i < n && n - c < kPanelColumns; ++i) {
            double t = a[c * n + i];
            for (std::size_t k = 0; k < c; ++k) t -= l[k * n + i] * l[k * n + c];
            col[i] = t;
        }
        const double p = col[c];
        if (p <= kTiny || !std::isfinite(p)) return false;
        const double root = std::sqrt(p);
        col[c] = root;
        for (std::size_t r = c + 1; r < n; ++r) col[r] /= root;
    }
    return true;
}

// h from L L^T h = -g (l by columns, as cholesky_body leaves it): L y = -g
// forward, each y_i = (-g_i - L_i0 y_0 - L_i1 y_1 - ...) / L_ii with the
// column of y_k subtracted from the rows below it in turn; then L^T h = y
// backward along the columns of L.
[[gnu::always_inline]] inline void cholesky_solve_body(const double* __restrict l, const double* g, std::size_t n,
                                                       double* __restrict y, double* __restrict h) {
    for (std::size_t i = 0; i < n; ++i) y[i] = -g[i];
    for (std::size_t k = 0; k < n; ++k) {
        const double* __restrict col = l + k * n;
        const double yk = y[k] / col[k];
        y[k] = yk;
        for (std::size_t i = k + 1; i < n; ++i) y[i] -= col[i] * yk;
    }
    for (std::size_t i = n; i-- > 0;) {
        const double* col = l + i * n;
        double t = y[i];
        for (std::size_t k = i + 1; k < n; ++k) t -= col[k] * h[k];
        h[i] = t / col[i];
    }
}

// Rows [p0, p0 + P) of J^T J in the columns [q0, q0 + kPanelColumns): each
// entry 0 + J_0p J_0q + J_1p J_1q + ... in order of the rows of J, the
// tile's entries held in registers over the whole pass.
template <std::size_t P>
[[gnu::always_inline]] inline void gram_tile(const double* j, std::size_t m, std::size_t n, std::size_t p0,
                                             std::size_t q0, double* a) {
    Columns acc[P];
    for (auto& v : acc) v = Columns{} * 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = j + i * n;
        Columns x;
        load_columns(x, row + q0);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < P; ++r) acc[r] += row[p0 + r] * x;
    }
    for (std::size_t r = 0; r < P; ++r) std::memcpy(a + (p0 + r) * n + q0, &acc[r], sizeof(Columns));
}

// The upper triangle of J^T J (with a few entries left of the diagonal in
// the tiles that straddle it), then mirrored below.
[[gnu::always_inline]] inline void normal_matrix_body(const double* j, std::size_t m, std::size_t n, double* a) {
    constexpr std::size_t kRows = 4;
    const auto rows_from = [&]<std::size_t P>(std::size_t p0) {
        std::size_t q0 = p0;
        for (; q0 + kPanelColumns <= n; q0 += kPanelColumns) gram_tile<P>(j, m, n, p0, q0, a);
        for (std::size_t p = p0; p < p0 + P; ++p)
            for (std::size_t q = std::max(q0, p); q < n; ++q) {
                double s = 0.0;
                for (std::size_t i = 0; i < m; ++i) s += j[i * n + p] * j[i * n + q];
                a[p * n + q] = s;
            }
    };
    std::size_t p0 = 0;
    for (; p0 + kRows <= n; p0 += kRows) rows_from.template operator()<kRows>(p0);
    for (; p0 < n; ++p0) rows_from.template operator()<1>(p0);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = p + 1; q < n; ++q) a[q * n + p] = a[p * n + q];
}

// The kernels compiled for each width: one body, the target's vector lanes.
[[gnu::target("avx512f")]] bool cholesky_avx512(const double* a, std::size_t n, double* l) {
    return cholesky_body(a, n, l);
}
[[gnu::target("avx2")]] bool cholesky_avx2(const double* a, std::size_t n, double* l) { return cholesky_body(a, n, l); }
bool cholesky_baseline(const double* a, std::size_t n, double* l) { return cholesky_body(a, n, l); }
[[gnu::target("avx512f")]] void cholesky_solve_avx512(const double* l, const double* g, std::size_t n, double* y,
                                                      double* h) {
    cholesky_solve_body(l, g, n, y, h);
}
[[gnu::target("avx2")]] void cholesky_solve_avx2(const double* l, const double* g, std::size_t n, double* y,
                                                 double* h) {
    cholesky_solve_body(l, g, n, y, h);
}
void cholesky_solve_baseline(const double* l, const double* g, std::size_t n, double* y, double* h) {
    cholesky_solve_body(l, g, n, y, h);
}
[[gnu::target("avx512f")]] void normal_matrix_avx512(const double* j, std::size_t m, std::size_t n, double* a) {
    normal_matrix_body(j, m, n, a);
}
[[gnu::target("avx2")]] void normal_matrix_avx2(const double* j, std::size_t m, std::size_t n, double* a) {
    normal_matrix_body(j, m, n, a);
}
void normal_matrix_baseline(const double* j, std::size_t m, std::size_t n, double* a) {
    normal_matrix_body(j, m, n, a);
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
    check(j.size() >= size_mul(m, n) && work.gram.size() >= size_mul(n, n),
          "normal_matrix: lists shorter than their sizes");
    widest(normal_matrix_avx512, normal_matrix_avx2, normal_matrix_baseline)(j.data(), m, n, work.gram.data());
}

Status normal_equation_step(std::span<const double> g, std::span<const double> d, double lambda,
                            NormalEquationWork& work, std::span<double> h) {
    const std::size_t n = d.size();
    std::span<double> a(work.a.data(), n * n), l(work.l.data(), n * n), y(work.y.data(), n);
    std::copy(work.gram.begin(), work.gram.begin() + static_cast<std::ptrdiff_t>(n * n), a.begin());
    for (std::size_t p = 0; p < n; ++p) a[p * n + p] += lambda * d[p] * d[p];
    if (widest(cholesky_avx512, cholesky_avx2, cholesky_baseline)(a.data(), n, l.data())) {
        widest(cholesky_solve_avx512, cholesky_solve_avx2, cholesky_solve_baseline)(l.data(), g.data(), n, y.data(),
                                                                                     h.data());
        return {};
    }
    return eliminate(a, g, n, y, h);
}

}  // namespace qv::synthesis::detail
