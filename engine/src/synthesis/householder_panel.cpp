#include "synthesis/householder_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv::synthesis::detail {

namespace {

// One Householder reflection applied to columns [c0, c1): the reflector has
// vk in the pivot row and, below it, column k of the `tail_rows` rows that
// start at `tail` (row stride `stride`); w = |v|^2. The pivot row and the
// tail rows are reflected alike. The columns go in blocks, walking the rows
// in order so that the row-major rows are read contiguously and the inner
// loops run in vector lanes; every column's dot product sums the pivot row
// first, then the tail rows in order, on every path. The lanes hold separate
// columns and contraction is off, so every column sees the same multiplies
// and adds, rounded alike, at any width.
[[gnu::always_inline]] inline void reflect_body(double* pivot, double* tail, std::size_t tail_rows,
                                                std::size_t stride, std::size_t k, double vk, double w,
                                                std::size_t c0, std::size_t c1) {
    constexpr std::size_t kBlock = 64;
    double t[kBlock];
    for (std::size_t j0 = c0; j0 < c1; j0 += kBlock) {
        const std::size_t nb = std::min(kBlock, c1 - j0);
        const double* rowk = pivot + j0;
        for (std::size_t c = 0; c < nb; ++c) t[c] = vk * rowk[c];
        for (std::size_t i = 0; i < tail_rows; ++i) {
            const double vi = tail[i * stride + k];
            const double* row = tail + i * stride + j0;
            for (std::size_t c = 0; c < nb; ++c) t[c] += vi * row[c];
        }
        for (std::size_t c = 0; c < nb; ++c) t[c] = 2.0 * t[c] / w;
        double* rowk_w = pivot + j0;
        for (std::size_t c = 0; c < nb; ++c) rowk_w[c] -= t[c] * vk;
        for (std::size_t i = 0; i < tail_rows; ++i) {
            const double vi = tail[i * stride + k];
            double* row = tail + i * stride + j0;
            for (std::size_t c = 0; c < nb; ++c) row[c] -= t[c] * vi;
        }
    }
}

// A panel's column k (k0 <= k < k1) found from the square sum `s` of its
// entries from the diagonal down: its reflector into pn (vk, w; both zero
// for a column left as it was) and R's diagonal entry written (the
// reflections read v below the diagonal and vk from pn, never the
// diagonal). w is vk's square plus `below`, the square sum under the
// diagonal, when the caller has it (a whole panel, see factor_panel_whole),
// or else vk's square and then the rows under the diagonal added in order.
// Fails when the square sum or |v|^2 is not finite, or the sum is zero under
// Spent::Fail.
[[gnu::always_inline]] inline bool find_reflector(double* m, std::size_t stride, std::size_t rows, std::size_t k,
                                                  std::size_t j, double s, const double* below, Spent spent,
                                                  Panel& pn) {
    pn.vk[j] = 0.0;
    pn.w[j] = 0.0;
    const double akk = m[k * stride + k];
    if (!std::isfinite(s)) return false;
    if (!(s > 0.0)) return spent == Spent::Keep;  // zero from the diagonal down: R's entry is 0, nothing reflected
    const double alpha = akk >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
    // The reflector v is column k itself below the diagonal and vk on it.
    const double vk = akk - alpha;
    double w = vk * vk;
    if (below != nullptr) w += *below;
    else
        for (std::size_t i = k + 1; i < rows; ++i) w += m[i * stride + k] * m[i * stride + k];
    // |v|^2 is about twice the column's square sum: a finite sum near the
    // largest double can overflow it, and 2 / w = 0 would leave the column
    // unreflected under a diagonal that claims otherwise.
    if (!std::isfinite(w)) return false;
    if (w > 0.0) {
        pn.vk[j] = vk;
        pn.w[j] = w;
    }
    m[k * stride + k] = alpha;
    return true;
}

// The passes of a whole panel (kPanel columns from row and column k0; p0 its
// first entry, h its rows), each column's arithmetic its own in the lanes.

// cross, lane c: the sum over the rows under column j's diagonal of
// row[j] * row[c] in four partial sums (Sum4). Lane j is the column's square
// sum below the diagonal, and the other lanes, with vk times the pivot row,
// its reflection's dot products: one pass over the rows for both, run by the
// previous reflection's update where there is one (reflect_and_cross).
[[gnu::always_inline]] inline void cross_sums(const double* p0, std::size_t stride, std::size_t h, std::size_t j,
                                              Columns& cross) {
    Sum4 acc;
    sum_rows4(acc, j + 1, h, [&](std::size_t i, Columns& sum) {
        Columns row;
        load_columns(row, p0 + i * stride);
        sum += p0[i * stride + j] * row;
    });
    acc.total(cross);
}

// Reflection j (vk, w, its dot products in `cross`) applied to the panel's
// columns after j (`live`) of the pivot row and the rows below, and the next
// column's cross sums gathered from the rows the update leaves.
[[gnu::always_inline]] inline void reflect_and_cross(double* p0, std::size_t stride, std::size_t h, std::size_t j,
                                                     double vk, double w, const Lanes& live, Columns& cross) {
    Columns t;
    {
        Columns pivot;
        load_columns(pivot, p0 + j * stride);
        t = 2.0 * (vk * pivot + cross) / w;
    }
    Columns row;
    reflect_row(p0 + j * stride, t, vk, live, row);
    if (j + 1 < h) reflect_row(p0 + (j + 1) * stride, t, p0[(j + 1) * stride + j], live, row);
    Sum4 acc;
    sum_rows4(acc, j + 2, h, [&](std::size_t i, Columns& sum) {
        double* x = p0 + i * stride;
        Columns updated;
        reflect_row(x, t, x[j], live, updated);
        sum += x[j + 1] * updated;
    });
    acc.total(cross);
}

// The Gram matrix, lane j of gp[p] holding v_j . v_p: started at row j
// (vk_j times v_p's entry there), then the rows below added in order, as
// a dot product of the two reflectors sums them.
[[gnu::always_inline]] inline void panel_gram(const double* p0, std::size_t stride, std::size_t h, Panel& pn) {
    Lanes lane;
    number_lanes(lane);
    Columns vks;
    std::memcpy(&vks, pn.vk, sizeof vks);
    Columns gp[kPanel];
#pragma GCC unroll 8
    for (std::size_t p = 0; p < kPanel; ++p) gp[p] = Columns{} * 0.0;
#pragma GCC unroll 8
    for (std::size_t i = 1; i < kPanel; ++i) {
        Columns row;
        load_columns(row, p0 + i * stride);
        const Lanes at = lane == static_cast<long long>(i), under = lane < static_cast<long long>(i);
#pragma GCC unroll 8
        for (std::size_t p = 0; p < i; ++p) {
            const double vip = p0[i * stride + p];
            const Columns start = vks * vip, sum = gp[p] + vip * row;
            gp[p] = at ? start : under ? sum : gp[p];
        }
    }
    for (std::size_t i = kPanel; i < h; ++i) {
        Columns row;
        load_columns(row, p0 + i * stride);
#pragma GCC unroll 8
        for (std::size_t p = 0; p + 1 < kPanel; ++p) gp[p] += p0[i * stride + p] * row;
    }
    store_gram(pn, gp);
}

// A whole panel (kPanel columns from k0, rows from k0 to `rows`) factored
// with its rows as one value each: reflection k is applied to the panel's
// columns after k (the lanes at and before k are kept as they are), each
// column's arithmetic its own: the dot product vk times the pivot row plus
// the rows below in four partial sums (Sum4); the square sum of the column
// below its diagonal is the same sum's own lane (the column's whole square
// sum the diagonal's square plus that), gathered with the next reflection's
// dot products in the previous one's update pass. Then the Gram matrix.
// False where find_reflector fails.
[[gnu::always_inline]] inline bool factor_panel_whole(double* m, std::size_t stride, std::size_t rows,
                                                      std::size_t k0, Spent spent, Panel& pn) {
    double* p0 = m + k0 * stride + k0;
    const std::size_t h = rows - k0;
    Lanes lane;
    number_lanes(lane);
    Columns cross;
    cross_sums(p0, stride, h, 0, cross);
    for (std::size_t j = 0; j < kPanel; ++j) {
        const std::size_t k = k0 + j;
        const double under = cross[j], akk = m[k * stride + k];
        if (!find_reflector(m, stride, rows, k, j, akk * akk + under, &under, spent, pn)) return false;
        const double vk = pn.vk[j], w = pn.w[j];
        if (j + 1 == kPanel) break;
        if (!(w > 0.0)) {
            cross_sums(p0, stride, h, j + 1, cross);
            continue;
        }
        reflect_and_cross(p0, stride, h, j, vk, w, lane > static_cast<long long>(j), cross);
    }
    panel_gram(p0, stride, h, pn);
    return true;
}

// The kernels compiled for each width: one body, the target's vector lanes.
[[gnu::target("avx512f")]] void reflect_avx512(double* pivot, double* tail, std::size_t tail_rows,
                                               std::size_t stride, std::size_t k, double vk, double w,
                                               std::size_t c0, std::size_t c1) {
    reflect_body(pivot, tail, tail_rows, stride, k, vk, w, c0, c1);
}
[[gnu::target("avx2")]] void reflect_avx2(double* pivot, double* tail, std::size_t tail_rows, std::size_t stride,
                                          std::size_t k, double vk, double w, std::size_t c0, std::size_t c1) {
    reflect_body(pivot, tail, tail_rows, stride, k, vk, w, c0, c1);
}
void reflect_baseline(double* pivot, double* tail, std::size_t tail_rows, std::size_t stride, std::size_t k,
                      double vk, double w, std::size_t c0, std::size_t c1) {
    reflect_body(pivot, tail, tail_rows, stride, k, vk, w, c0, c1);
}

[[gnu::target("avx512f")]] bool factor_whole_avx512(double* m, std::size_t stride, std::size_t rows,
                                                    std::size_t k0, Spent spent, Panel& pn) {
    return factor_panel_whole(m, stride, rows, k0, spent, pn);
}
[[gnu::target("avx2")]] bool factor_whole_avx2(double* m, std::size_t stride, std::size_t rows, std::size_t k0,
                                               Spent spent, Panel& pn) {
    return factor_panel_whole(m, stride, rows, k0, spent, pn);
}
bool factor_whole_baseline(double* m, std::size_t stride, std::size_t rows, std::size_t k0, Spent spent,
                           Panel& pn) {
    return factor_panel_whole(m, stride, rows, k0, spent, pn);
}

// A panel of fewer than kPanel columns (the last of a matrix): column by
// column, its square sum from the diagonal down, its reflector, and its
// reflection of the panel's later columns by the reflection kernel; then the
// Gram matrix, row by row, a reflector that reflects nothing (w = 0)
// counting as zero.
bool factor_panel_short(const PanelFactorKernels& kernels, double* m, std::size_t stride, std::size_t rows,
                        std::size_t k0, Spent spent, Panel& pn) {
    const std::size_t k1 = k0 + pn.nb;
    for (std::size_t k = k0; k < k1; ++k) {
        double s = 0.0;
        for (std::size_t i = k; i < rows; ++i) s += m[i * stride + k] * m[i * stride + k];
        const std::size_t j = k - k0;
        if (!find_reflector(m, stride, rows, k, j, s, nullptr, spent, pn)) return false;
        if (pn.w[j] > 0.0 && k + 1 < k1)
            kernels.reflect(m + k * stride, m + (k + 1) * stride, rows - k - 1, stride, k, pn.vk[j], pn.w[j], k + 1,
                            k1);
    }
    for (std::size_t j = 0; j < pn.nb; ++j)
        for (std::size_t p = 0; p < j; ++p) {
            double g = 0.0;
            if (pn.w[j] > 0.0 && pn.w[p] > 0.0) {
                g = pn.vk[j] * pn.v[j * stride + p];
                for (std::size_t i = j + 1; i < pn.rows; ++i) g += pn.v[i * stride + j] * pn.v[i * stride + p];
            }
            pn.g[j * kPanel + p] = g;
        }
    return true;
}

}  // namespace

PanelFactorKernels panel_factor_kernels() {
    return {widest<decltype(PanelFactorKernels::whole)>(factor_whole_avx512, factor_whole_avx2, factor_whole_baseline),
            widest<decltype(PanelFactorKernels::reflect)>(reflect_avx512, reflect_avx2, reflect_baseline)};
}

bool factor_panel(const PanelFactorKernels& kernels, double* m, std::size_t stride, std::size_t rows,
                  std::size_t k0, Spent spent, Panel& pn) {
    if (pn.nb == kPanel) return kernels.whole(m, stride, rows, k0, spent, pn);
    return factor_panel_short(kernels, m, stride, rows, k0, spent, pn);
}

}  // namespace qv::synthesis::detail
