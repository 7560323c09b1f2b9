#include "synthesis/block_householder.hpp"

#include <algorithm>
#include <cstring>

namespace qv::synthesis::detail {

namespace {

// The panel's reflections H_{nb-1} ... H_0 applied to `cb` columns from
// j0 of the rows that start at `m` (row stride `stride`, the panel's rows):
// for each column, the dot products d_j = v_j . x in one pass over the rows
// (each summing vk_j x_j first, then the rows below in order, as one
// reflection's update does), the coefficients u_j = 2 (d_j - g_j0 u_0 -
// g_j1 u_1 - ...) / w_j that applying the reflections in turn gives, and
// x_i -= v_ij u_j for j = 0, 1, ... in a second pass: two passes over the
// rows for the panel's reflections instead of two each. The subtractions
// run in the same order in both, so a row that a reflector reaches alone
// (a unit diagonal row) cancels exactly, as a single reflection leaves it.
// Every column's arithmetic is its own and the lanes hold separate columns,
// so the bits are those of any width and any split of the columns.
[[gnu::always_inline]] inline void panel_chunk(const Panel& pn, double* m, std::size_t stride, std::size_t j0,
                                               std::size_t cb) {
    const std::size_t nb = pn.nb, rows = pn.rows;
    double t[kPanel][kPanelColumns];
    for (std::size_t i = 0; i < nb; ++i) {
        const double* row = m + i * stride + j0;
        for (std::size_t j = 0; j < i; ++j) {
            const double vij = pn.v[i * pn.stride + j];
            for (std::size_t c = 0; c < cb; ++c) t[j][c] += vij * row[c];
        }
        for (std::size_t c = 0; c < cb; ++c) t[i][c] = pn.vk[i] * row[c];
    }
    for (std::size_t i = nb; i < rows; ++i) {
        const double* vi = pn.v + i * pn.stride;
        const double* row = m + i * stride + j0;
        for (std::size_t j = 0; j < nb; ++j) {
            const double vij = vi[j];
            for (std::size_t c = 0; c < cb; ++c) t[j][c] += vij * row[c];
        }
    }
    for (std::size_t j = 0; j < nb; ++j) {
        if (!(pn.w[j] > 0.0)) {
            for (std::size_t c = 0; c < cb; ++c) t[j][c] = 0.0;
            continue;
        }
        for (std::size_t p = 0; p < j; ++p) {
            const double gjp = pn.g[j * kPanel + p];
            for (std::size_t c = 0; c < cb; ++c) t[j][c] -= gjp * t[p][c];
        }
        const double w = pn.w[j];
        for (std::size_t c = 0; c < cb; ++c) t[j][c] = 2.0 * t[j][c] / w;
    }
    for (std::size_t i = 0; i < nb; ++i) {
        double* row = m + i * stride + j0;
        for (std::size_t j = 0; j < i; ++j) {
            const double vij = pn.v[i * pn.stride + j];
            for (std::size_t c = 0; c < cb; ++c) row[c] -= vij * t[j][c];
        }
        for (std::size_t c = 0; c < cb; ++c) row[c] -= pn.vk[i] * t[i][c];
    }
    for (std::size_t i = nb; i < rows; ++i) {
        const double* vi = pn.v + i * pn.stride;
        double* row = m + i * stride + j0;
        double x[kPanelColumns];
        for (std::size_t c = 0; c < cb; ++c) x[c] = row[c];
        for (std::size_t j = 0; j < nb; ++j) {
            const double vij = vi[j];
            for (std::size_t c = 0; c < cb; ++c) x[c] -= vij * t[j][c];
        }
        for (std::size_t c = 0; c < cb; ++c) row[c] = x[c];
    }
}

// panel_chunk of a whole panel on a whole group of columns, with loops of
// fixed length that keep the accumulators in registers: the same operations
// in the same order.
[[gnu::always_inline]] inline void panel_chunk_full(const Panel& pn, double* m, std::size_t stride, std::size_t j0) {
    const std::size_t rows = pn.rows;
    Columns t[kPanel];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kPanel; ++i) {
        Columns row;
        load_columns(row, m + i * stride + j0);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < i; ++j) t[j] += pn.v[i * pn.stride + j] * row;
        t[i] = pn.vk[i] * row;
    }
    for (std::size_t i = kPanel; i < rows; ++i) gather_row(t, pn.v + i * pn.stride, m + i * stride + j0, 0);
    panel_coefficients(pn, t);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kPanel; ++i) {
        double* out = m + i * stride + j0;
        Columns row;
        load_columns(row, out);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < i; ++j) row -= pn.v[i * pn.stride + j] * t[j];
        row -= pn.vk[i] * t[i];
        std::memcpy(out, &row, sizeof row);
    }
    for (std::size_t i = kPanel; i < rows; ++i) apply_row(t, pn.v + i * pn.stride, m + i * stride + j0, 0);
}

[[gnu::always_inline]] inline void panel_body(const Panel& pn, double* m, std::size_t stride, std::size_t c0,
                                              std::size_t c1) {
    for (std::size_t j0 = c0; j0 < c1; j0 += kPanelColumns) {
        const std::size_t cb = std::min(kPanelColumns, c1 - j0);
        if (cb == kPanelColumns && pn.nb == kPanel) panel_chunk_full(pn, m, stride, j0);
        else panel_chunk(pn, m, stride, j0, cb);
    }
}

// The update compiled for each width: one body, the target's vector lanes.
[[gnu::target("avx512f")]] void panel_avx512(const Panel& pn, double* m, std::size_t stride, std::size_t c0,
                                             std::size_t c1) {
    panel_body(pn, m, stride, c0, c1);
}
[[gnu::target("avx2")]] void panel_avx2(const Panel& pn, double* m, std::size_t stride, std::size_t c0,
                                        std::size_t c1) {
    panel_body(pn, m, stride, c0, c1);
}
void panel_baseline(const Panel& pn, double* m, std::size_t stride, std::size_t c0, std::size_t c1) {
    panel_body(pn, m, stride, c0, c1);
}

}  // namespace

PanelFn panel_kernel() { return widest<PanelFn>(panel_avx512, panel_avx2, panel_baseline); }

}  // namespace qv::synthesis::detail
