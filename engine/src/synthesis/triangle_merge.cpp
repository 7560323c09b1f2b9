#include "synthesis/triangle_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/pool.hpp"
#include "synthesis/householder_lanes.hpp"
#include "synthesis/householder_qr.hpp"

namespace qv::synthesis::detail {

// A panel of a merge of two triangles (merge_triangles): reflector j, for
// column k0 + j, is vk[j] in row k0 + j of the top triangle and column
// k0 + j of the bottom one's rows 0 .. k0 + j (zero below); w[j] = |v_j|^2
// (0 for a column left as it was). The top parts of two reflectors lie in
// different rows, so only their bottom parts meet in the Gram matrix
// g[j * kPanel + p] = v_j . v_p (p < j), the sum over rows 0 .. k0 + p.
struct MergePanel {
    const double* v;  // the bottom triangle's row 0, column k0
    std::size_t stride, k0, nb;
    double vk[kPanel], w[kPanel], g[kPanel * kPanel];
};

namespace {

// The passes of a merge panel on its group of kPanelColumns columns (a0, b0:
// the top and bottom triangles' row 0 at column k0), every column's
// arithmetic its own in the lanes. Bottom row i goes into partial sum i % 4
// of a dot product or a square sum, as Sum4 adds them.

// Bottom row i's squares added to its partial sum.
[[gnu::always_inline]] inline void add_square(Sum4& sq, const double* b0, std::size_t stride, std::size_t i) {
    Columns row;
    load_columns(row, b0 + i * stride);
    sq.s[i % 4] += row * row;
}

// The square sums of bottom rows 0 .. end - 1, started afresh.
[[gnu::always_inline]] inline void square_rows(Sum4& sq, const double* b0, std::size_t stride, std::size_t end) {
    sq = Sum4();
    sum_rows4(sq, 0, end, [&](std::size_t i, Columns& sum) {
        Columns row;
        load_columns(row, b0 + i * stride);
        sum += row * row;
    });
}

// Reflection j of the panel (column k = k0 + j; vk, w) applied to the
// group's columns after j (`live`): t from the dot products, vk times the
// top row plus the bottom rows 0 .. k in four partial sums; then the top row
// and the bottom rows updated, the square sums of the updated bottom rows
// gathered into sq in the same pass.
[[gnu::always_inline]] inline void merge_reflect(double* a0, double* b0, std::size_t stride, std::size_t k,
                                                 std::size_t j, double vk, double w, const Lanes& live, Sum4& sq) {
    Columns t;
    {
        Sum4 dot;
        sum_rows4(dot, 0, k + 1, [&](std::size_t i, Columns& sum) {
            Columns row;
            load_columns(row, b0 + i * stride);
            sum += b0[i * stride + j] * row;
        });
        Columns top, total;
        load_columns(top, a0 + k * stride);
        dot.total(total);
        t = 2.0 * (vk * top + total) / w;
    }
    Columns row;
    reflect_row(a0 + k * stride, t, vk, live, row);
    sq = Sum4();
    sum_rows4(sq, 0, k + 1, [&](std::size_t i, Columns& sum) {
        double* x = b0 + i * stride;
        Columns updated;
        reflect_row(x, t, x[j], live, updated);
        sum += updated * updated;
    });
}

// The panel's Gram matrix: gp[p], lane j, v_j . v_p over rows 0 .. k0 + p
// (the rows of v_p).
[[gnu::always_inline]] inline void merge_gram(const double* b0, std::size_t stride, MergePanel& pn) {
    const std::size_t k0 = pn.k0;
    Columns gp[kPanel];
#pragma GCC unroll 8
    for (std::size_t p = 0; p < kPanel; ++p) gp[p] = Columns{} * 0.0;
    for (std::size_t i = 0; i < k0; ++i) {
        Columns row;
        load_columns(row, b0 + i * stride);
#pragma GCC unroll 8
        for (std::size_t p = 0; p < kPanel; ++p) gp[p] += b0[i * stride + p] * row;
    }
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kPanel; ++q) {
        Columns row;
        load_columns(row, b0 + (k0 + q) * stride);
#pragma GCC unroll 8
        for (std::size_t p = q; p < kPanel; ++p) gp[p] += b0[(k0 + q) * stride + p] * row;
    }
    store_gram(pn, gp);
}

// The reflections of a merge panel found one by one, each applied to the
// later columns of the panel's group of kPanelColumns (the columns of the
// panel after it, and the right-hand side and the padding where the last
// panel is short): the columns as one value per row (merge_reflect). The
// square sum of the next column's bottom rows 0 .. k0 + j + 1 is gathered
// the same way in the update's pass. Then, where columns follow the group,
// the panel's Gram matrix. False where a square sum is not finite.
[[gnu::always_inline]] inline bool merge_panel_body(double* ra, double* rb, std::size_t stride, std::size_t n,
                                                    MergePanel& pn) {
    const std::size_t k0 = pn.k0, nb = pn.nb;
    double* a0 = ra + k0;
    double* b0 = rb + k0;
    Lanes lane;
    number_lanes(lane);
    Sum4 sq;
    square_rows(sq, b0, stride, k0 + 1);
    for (std::size_t j = 0; j < nb; ++j) {
        const std::size_t k = k0 + j;
        pn.vk[j] = 0.0;
        pn.w[j] = 0.0;
        Columns tails;
        sq.total(tails);
        const double tail = tails[j];
        const double akk = ra[k * stride + k];
        const double s = akk * akk + tail;
        if (!std::isfinite(s)) return false;
        const bool next = j + 1 < nb;
        if (!(tail > 0.0)) {  // nothing below: the row is left as the top has it
            if (next) square_rows(sq, b0, stride, k + 2);
            continue;
        }
        const double alpha = akk >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        const double vk = akk - alpha, w = vk * vk + tail;
        if (!std::isfinite(w)) return false;  // as in find_reflector
        pn.vk[j] = vk;
        pn.w[j] = w;
        merge_reflect(a0, b0, stride, k, j, vk, w, lane > static_cast<long long>(j), sq);
        if (next) add_square(sq, b0, stride, k + 1);
        ra[k * stride + k] = alpha;
    }
    if (k0 + kPanelColumns > n) return true;  // the right-hand side was in the panel's group
    merge_gram(b0, stride, pn);
    return true;
}

// A whole merge panel's reflections applied to the groups of columns in
// [c0, c1) (whole groups after the panel's): as panel_chunk_full, the dot
// products v_j . x in one pass (vk_j times the top row k0 + j first, then
// the bottom rows 0 .. k0 + j in order), the coefficients, and the
// subtractions in a second pass, reflector by reflector in order on every
// row. A top row meets only its own reflector and a bottom row past k0 only
// the reflectors that reach it, so no term is formed that a reflection
// would not form. Every column's arithmetic is its own: the bits are those
// of any width and any split of the groups.
[[gnu::always_inline]] inline void merge_apply_body(const MergePanel& pn, double* ra, double* rb, std::size_t c0,
                                                    std::size_t c1) {
    const std::size_t k0 = pn.k0, stride = pn.stride;
    const double* v = pn.v;
    for (std::size_t j0 = c0; j0 < c1; j0 += kPanelColumns) {
        Columns t[kPanel];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kPanel; ++j) {
            Columns row;
            load_columns(row, ra + (k0 + j) * stride + j0);
            t[j] = pn.vk[j] * row;
        }
        for (std::size_t i = 0; i < k0; ++i) gather_row(t, v + i * stride, rb + i * stride + j0, 0);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < kPanel; ++q) gather_row(t, v + (k0 + q) * stride, rb + (k0 + q) * stride + j0, q);
        panel_coefficients(pn, t);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < kPanel; ++j) {
            double* out = ra + (k0 + j) * stride + j0;
            Columns row;
            load_columns(row, out);
            row -= pn.vk[j] * t[j];
            std::memcpy(out, &row, sizeof row);
        }
        for (std::size_t i = 0; i < k0; ++i) apply_row(t, v + i * stride, rb + i * stride + j0, 0);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < kPanel; ++q) apply_row(t, v + (k0 + q) * stride, rb + (k0 + q) * stride + j0, q);
    }
}

// The kernels compiled for each width: one body, the target's vector lanes.
[[gnu::target("avx512f")]] bool merge_panel_avx512(double* ra, double* rb, std::size_t stride, std::size_t n,
                                                   MergePanel& pn) {
    return merge_panel_body(ra, rb, stride, n, pn);
}
[[gnu::target("avx2")]] bool merge_panel_avx2(double* ra, double* rb, std::size_t stride, std::size_t n,
                                              MergePanel& pn) {
    return merge_panel_body(ra, rb, stride, n, pn);
}
bool merge_panel_baseline(double* ra, double* rb, std::size_t stride, std::size_t n, MergePanel& pn) {
    return merge_panel_body(ra, rb, stride, n, pn);
}
[[gnu::target("avx512f")]] void merge_apply_avx512(const MergePanel& pn, double* ra, double* rb, std::size_t c0,
                                                   std::size_t c1) {
    merge_apply_body(pn, ra, rb, c0, c1);
}
[[gnu::target("avx2")]] void merge_apply_avx2(const MergePanel& pn, double* ra, double* rb, std::size_t c0,
                                              std::size_t c1) {
    merge_apply_body(pn, ra, rb, c0, c1);
}
void merge_apply_baseline(const MergePanel& pn, double* ra, double* rb, std::size_t c0, std::size_t c1) {
    merge_apply_body(pn, ra, rb, c0, c1);
}

}  // namespace

MergeKernels merge_kernels() {
    return {widest<decltype(MergeKernels::panel)>(merge_panel_avx512, merge_panel_avx2, merge_panel_baseline),
            widest<decltype(MergeKernels::apply)>(merge_apply_avx512, merge_apply_avx2, merge_apply_baseline)};
}

Status merge_triangles(double* ra, double* rb, std::size_t n, std::size_t stride, std::size_t parts,
                       const MergeKernels& kernels) {
    for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
        MergePanel pn{rb + k0, stride, k0, std::min(kPanel, n - k0), {}, {}, {}};
        if (!kernels.panel(ra, rb, stride, n, pn)) return Error(kDegenerateColumn);
        const std::size_t c0 = k0 + kPanelColumns;
        if (c0 > n) continue;
        const std::size_t groups = (stride - c0) / kPanelColumns;
        const std::size_t runs = std::min(parts, groups);
        if (runs <= 1) {
            kernels.apply(pn, ra, rb, c0, stride);
            continue;
        }
        // A panel's update of the later groups: about n x nb x columns entries.
        const pool::Work work = update_work(n * pn.nb, stride - c0);
        pool::for_each(runs, work, [&](std::size_t p) {
            kernels.apply(pn, ra, rb, c0 + p * groups / runs * kPanelColumns,
                          c0 + (p + 1) * groups / runs * kPanelColumns);
        });
    }
    return {};
}

}  // namespace qv::synthesis::detail
