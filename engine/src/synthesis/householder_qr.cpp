#include "synthesis/householder_qr.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/checked.hpp"
#include "core/pool.hpp"
#include "smatrix/block_lanes.hpp"

namespace qv::synthesis {

namespace {

void check_sizes(std::size_t have, std::size_t need, const char* what) {
    if (have < need) throw InternalError(what);
}

// One thread's time per entry of a reflection's update (a multiply-add of
// the dot product and one of the update, eight lanes at a time; a 6000 x 16
// factorisation, about 6000 x 16 x 16 entries, takes about 0.3 ms on one
// thread, bench/bench_qr.py): the pool sizes the factorisation's parts from
// it.
constexpr double kReflectNsPerEntry = 0.25;
// Columns of a part are a multiple of this, so that the parts' inner loops
// run whole vector lanes and two parts share few cache lines of a row.
constexpr std::size_t kPartColumns = 32;

// The work of a reflection's update of `later` columns over `rows` rows.
pool::Work update_work(std::size_t rows, std::size_t later) {
    return pool::Work{static_cast<double>(rows) * static_cast<double>(later) * kReflectNsPerEntry};
}

// How many parts the `later` columns of a reflection over `rows` rows go in:
// 1 (the calling thread alone) for small updates, at most one per thread.
std::size_t column_parts(std::size_t rows, std::size_t later) {
    const std::size_t by_lanes = later / kPartColumns;
    return std::max<std::size_t>(1, std::min(by_lanes, pool::threads_for(update_work(rows, later))));
}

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

using ReflectFn = void (*)(double*, double*, std::size_t, std::size_t, std::size_t, double, double, std::size_t,
                           std::size_t);

// The kernel compiled for each width: one body, the target's vector lanes.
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

// The widest of a kernel's builds the CPU runs, under the solver's
// lane-width cap (which lets the narrower builds be checked on a CPU that
// runs wider ones).
template <class Fn>
Fn widest(Fn avx512, Fn avx2, Fn baseline) {
    const std::size_t width = smatrix::detail::lane_width();
    return width == smatrix::detail::kWideLanes ? avx512 : width == smatrix::detail::kLanes ? avx2 : baseline;
}

ReflectFn reflect_kernel() { return widest<ReflectFn>(reflect_avx512, reflect_avx2, reflect_baseline); }

// Columns of a panel: its reflections are factored one by one inside the
// panel, then applied to the later columns together (panel_body).
constexpr std::size_t kPanel = 8;
// Later columns a panel update carries in one group of accumulators.
constexpr std::size_t kPanelColumns = 8;

// A factored panel: columns k0 .. k0 + nb of a matrix with row stride
// `stride`, its reflectors column j below row k0 + j with vk[j] on the
// diagonal row (the diagonal itself holds R's entry), w[j] = |v_j|^2 (0 for
// a column left as it was), and g the Gram matrix of the reflectors
// (g[j * kPanel + p] = v_j . v_p for p < j).
struct Panel {
    const double* v;  // the panel's first row (row k0, column k0)
    std::size_t stride, rows, nb;  // rows from k0 down
    double vk[kPanel], w[kPanel], g[kPanel * kPanel];
};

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

// kPanelColumns columns as one value: the operators act entry by entry,
// each rounded as the scalar operation is, on whatever lanes the target has.
using Columns = double __attribute__((vector_size(kPanelColumns * sizeof(double))));

// A panel's reflection coefficients for a group of columns, from their dot
// products with the reflectors in t: u_j = 2 (d_j - g_j0 u_0 - g_j1 u_1 - ...)
// / w_j, zero for a column the panel left as it was (see panel_chunk). For
// any panel record with the reflectors' w and Gram matrix g.
template <class PanelRecord>
[[gnu::always_inline]] inline void panel_coefficients(const PanelRecord& pn, Columns (&t)[kPanel]) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kPanel; ++j) {
        if (!(pn.w[j] > 0.0)) {
            t[j] = Columns{} * 0.0;
            continue;
        }
#pragma GCC unroll 8
        for (std::size_t p = 0; p < j; ++p) t[j] -= pn.g[j * kPanel + p] * t[p];
        t[j] = 2.0 * t[j] / pn.w[j];
    }
}

[[gnu::always_inline]] inline void load_columns(Columns& x, const double* p) { std::memcpy(&x, p, sizeof x); }

// One row of a group of columns in the reflections' first pass: t_j += v_j x
// for the reflectors j from `from` on (a reflector that starts below the row
// does not reach it), in j order.
[[gnu::always_inline]] inline void gather_row(Columns (&t)[kPanel], const double* v, const double* x,
                                              std::size_t from) {
    Columns row;
    load_columns(row, x);
#pragma GCC unroll 8
    for (std::size_t j = from; j < kPanel; ++j) t[j] += v[j] * row;
}

// The same row in the second pass: x -= v_j t_j for j from `from` on, in j
// order, written back.
[[gnu::always_inline]] inline void apply_row(const Columns (&t)[kPanel], const double* v, double* x,
                                             std::size_t from) {
    Columns row;
    load_columns(row, x);
#pragma GCC unroll 8
    for (std::size_t j = from; j < kPanel; ++j) row -= v[j] * t[j];
    std::memcpy(x, &row, sizeof row);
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

// What a column whose remaining part is zero means: the end of the
// factorisation (the whole matrix), or a block's column already in
// triangular form there (a block of a tall-skinny QR).
enum class Spent { Fail, Keep };

// A panel's column k (k0 <= k < k1) found from the square sum `s` of its
// entries from the diagonal down: its reflector into pn (vk, w; both zero
// for a column left as it was) and R's diagonal entry written (the
// reflections read v below the diagonal and vk from pn, never the
// diagonal). w is vk's square plus `below`, the square sum under the
// diagonal, when the caller has it (a whole panel, see factor_panel_full),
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

// A sum over rows in four interleaved partial sums (row r + i into sum
// i % 4, each in row order) added pairwise at the end: four chains of
// additions instead of one, the order fixed by the rows alone.
struct Sum4 {
    Columns s[4];
    [[gnu::always_inline]] Sum4() {
        for (Columns& x : s) x = Columns{} * 0.0;
    }
    [[gnu::always_inline]] void total(Columns& out) const { out = (s[0] + s[1]) + (s[2] + s[3]); }
};

// A whole panel (kPanel columns from k0, rows from k0 to `rows`) factored
// with its rows as one value each: reflection k is applied to the panel's
// columns after k (the lanes at and before k are kept as they are), each
// column's arithmetic its own: the dot product vk times the pivot row plus
// the rows below in four partial sums (Sum4); the square sum of the column
// below its diagonal is the same sum's own lane (the column's whole square
// sum the diagonal's square plus that), gathered with the next reflection's
// dot products in the previous one's update pass.
// False where find_reflector fails.
[[gnu::always_inline]] inline bool factor_panel_full(double* m, std::size_t stride, std::size_t rows,
                                                     std::size_t k0, Spent spent, Panel& pn) {
    using Lanes = long long __attribute__((vector_size(kPanelColumns * sizeof(long long))));
    double* p0 = m + k0 * stride + k0;
    const std::size_t h = rows - k0;
    Lanes lane;
    for (std::size_t c = 0; c < kPanelColumns; ++c) lane[c] = static_cast<long long>(c);
    // cross, lane c: the sum over the rows under column j's diagonal of
    // row[j] * row[c] in four partial sums (Sum4). Lane j is the column's
    // square sum below the diagonal, and the other lanes, with vk times the
    // pivot row, its reflection's dot products: one pass over the rows for
    // both, run by the previous reflection's update where there is one.
    auto cross_from = [&](std::size_t j, Columns& out) {
        Sum4 acc;
        std::size_t i = j + 1;
        for (; i + 4 <= h; i += 4)
#pragma GCC unroll 4
            for (std::size_t q = 0; q < 4; ++q) {
                Columns row;
                load_columns(row, p0 + (i + q) * stride);
                acc.s[q] += p0[(i + q) * stride + j] * row;
            }
        for (std::size_t q = 0; i < h; ++i, ++q) {
            Columns row;
            load_columns(row, p0 + i * stride);
            acc.s[q] += p0[i * stride + j] * row;
        }
        acc.total(out);
    };
    Columns cross;
    cross_from(0, cross);
    for (std::size_t j = 0; j < kPanel; ++j) {
        const std::size_t k = k0 + j;
        const double under = cross[j], akk = m[k * stride + k];
        if (!find_reflector(m, stride, rows, k, j, akk * akk + under, &under, spent, pn)) return false;
        const double vk = pn.vk[j], w = pn.w[j];
        if (j + 1 == kPanel) break;
        if (!(w > 0.0)) {
            cross_from(j + 1, cross);
            continue;
        }
        const Lanes live = lane > static_cast<long long>(j);
        Columns t;
        {
            Columns pivot;
            load_columns(pivot, p0 + j * stride);
            t = 2.0 * (vk * pivot + cross) / w;
        }
        auto update = [&](std::size_t i, Columns& row) {
            load_columns(row, p0 + i * stride);
            const Columns upd = row - t * p0[i * stride + j];
            row = live ? upd : row;
            std::memcpy(p0 + i * stride, &row, sizeof row);
        };
        {
            Columns row;
            load_columns(row, p0 + j * stride);
            const Columns upd = row - t * vk;
            row = live ? upd : row;
            std::memcpy(p0 + j * stride, &row, sizeof row);
        }
        if (j + 1 < h) {
            Columns row;
            update(j + 1, row);
        }
        // The update, and the next column's cross sums from the rows it leaves.
        Sum4 acc;
        std::size_t i = j + 2;
        for (; i + 4 <= h; i += 4)
#pragma GCC unroll 4
            for (std::size_t q = 0; q < 4; ++q) {
                Columns row;
                update(i + q, row);
                acc.s[q] += p0[(i + q) * stride + j + 1] * row;
            }
        for (std::size_t q = 0; i < h; ++i, ++q) {
            Columns row;
            update(i, row);
            acc.s[q] += p0[i * stride + j + 1] * row;
        }
        acc.total(cross);
    }
    // The Gram matrix, lane j of gp[p] holding v_j . v_p: started at row j
    // (vk_j times v_p's entry there), then the rows below added in order, as
    // a dot product of the two reflectors sums them.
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
    for (std::size_t j = 0; j < kPanel; ++j)
        for (std::size_t p = 0; p < j; ++p) pn.g[j * kPanel + p] = pn.w[j] > 0.0 && pn.w[p] > 0.0 ? gp[p][j] : 0.0;
    return true;
}

using PanelFn = void (*)(const Panel&, double*, std::size_t, std::size_t, std::size_t);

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

using PanelFactorFn = bool (*)(double*, std::size_t, std::size_t, std::size_t, Spent, Panel&);

[[gnu::target("avx512f")]] bool factor_panel_avx512(double* m, std::size_t stride, std::size_t rows,
                                                    std::size_t k0, Spent spent, Panel& pn) {
    return factor_panel_full(m, stride, rows, k0, spent, pn);
}
[[gnu::target("avx2")]] bool factor_panel_avx2(double* m, std::size_t stride, std::size_t rows, std::size_t k0,
                                               Spent spent, Panel& pn) {
    return factor_panel_full(m, stride, rows, k0, spent, pn);
}
bool factor_panel_baseline(double* m, std::size_t stride, std::size_t rows, std::size_t k0, Spent spent,
                           Panel& pn) {
    return factor_panel_full(m, stride, rows, k0, spent, pn);
}

PanelFactorFn factor_panel_kernel() {
    return widest<PanelFactorFn>(factor_panel_avx512, factor_panel_avx2, factor_panel_baseline);
}

PanelFn panel_kernel() { return widest<PanelFn>(panel_avx512, panel_avx2, panel_baseline); }

// Householder QR of the rows x cols matrix m (row stride `stride`) in place,
// b alongside (see householder_qr_in_place). The columns go in panels of
// kPanel: a panel's reflections are found one by one, each applied to the
// panel's later columns only, then the panel's reflections are applied to
// every later column together (apply_panel), b included. A null b means the
// right-hand side is column `cols` of m (stride > cols), reflected with the
// later columns; a given b is reflected by the same kernel as a column of
// its own, so either way gives the same bits. Entries below the diagonal are
// zeroed only for the whole matrix (Spent::Fail), whose caller reads them; a
// block reads its R from the upper triangle and never looks below again.
// `split` lets a panel's later columns go in parts on the pool (a matrix
// factored alone, not one block among many).
Status factor_in_place(double* m, std::size_t stride, double* b, std::size_t rows, std::size_t cols, Spent spent,
                       bool split) {
    const ReflectFn reflect = reflect_kernel();
    const PanelFn apply = panel_kernel();
    const PanelFactorFn factor_panel = factor_panel_kernel();
    // The columns the panels update end here: b as column `cols`, and any
    // padding to the row's end (zeros: they stay zero).
    const std::size_t end = b != nullptr ? cols : stride;
    for (std::size_t k0 = 0; k0 < cols; k0 += kPanel) {
        const std::size_t k1 = std::min(cols, k0 + kPanel);
        Panel pn{m + k0 * stride + k0, stride, rows - k0, k1 - k0, {}, {}, {}};
        if (pn.nb == kPanel) {
            if (!factor_panel(m, stride, rows, k0, spent, pn))
                return Error("householder_qr: degenerate or non-finite column");
        } else {
            for (std::size_t k = k0; k < k1; ++k) {
                double s = 0.0;
                for (std::size_t i = k; i < rows; ++i) s += m[i * stride + k] * m[i * stride + k];
                const std::size_t j = k - k0;
                if (!find_reflector(m, stride, rows, k, j, s, nullptr, spent, pn))
                    return Error("householder_qr: degenerate or non-finite column");
                if (pn.w[j] > 0.0 && k + 1 < k1)
                    reflect(m + k * stride, m + (k + 1) * stride, rows - k - 1, stride, k, pn.vk[j], pn.w[j], k + 1,
                            k1);
            }
        }
        // A reflector that reflects nothing (w = 0) counts as zero. (A whole
        // panel's Gram matrix comes with its factorisation, in lanes.)
        for (std::size_t j = 0; j < pn.nb && pn.nb < kPanel; ++j)
            for (std::size_t p = 0; p < j; ++p) {
                double g = 0.0;
                if (pn.w[j] > 0.0 && pn.w[p] > 0.0) {
                    g = pn.vk[j] * pn.v[j * stride + p];
                    for (std::size_t i = j + 1; i < pn.rows; ++i) g += pn.v[i * stride + j] * pn.v[i * stride + p];
                }
                pn.g[j * kPanel + p] = g;
            }
        double* rest = m + k0 * stride;
        if (k1 < end) {
            const std::size_t later = end - k1;
            const std::size_t parts = split ? column_parts((rows - k0) * pn.nb, later) : 1;
            if (parts > 1) {
                const std::size_t share = (later + parts - 1) / parts;
                const std::size_t width = (share + kPartColumns - 1) / kPartColumns * kPartColumns;
                pool::for_each(parts, update_work((rows - k0) * pn.nb, later), [&](std::size_t p) {
                    const std::size_t c0 = k1 + p * width;
                    if (c0 < end) apply(pn, rest, stride, c0, std::min(end, c0 + width));
                });
            } else {
                apply(pn, rest, stride, k1, end);
            }
        }
        if (b != nullptr) apply(pn, b + k0, 1, 0, 1);
        if (spent == Spent::Fail)
            for (std::size_t k = k0; k < k1; ++k)
                for (std::size_t i = k + 1; i < rows; ++i) m[i * stride + k] = 0.0;
    }
    return {};
}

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

// The reflections of a merge panel found one by one, each applied to the
// later columns of the panel's group of kPanelColumns (the columns of the
// panel after it, and the right-hand side and the padding where the last
// panel is short): the columns as one value per row, every column's
// arithmetic its own (vk times the top row plus the bottom rows 0 .. k0 + j
// in four partial sums, bottom row i in sum i % 4, as Sum4 adds them). The
// square sum of the next column's bottom rows 0 .. k0 + j + 1 is gathered
// the same way in the update's pass. Then, where columns follow the group,
// the panel's Gram matrix. False where a square sum is not finite.
[[gnu::always_inline]] inline bool merge_panel_body(double* ra, double* rb, std::size_t stride, std::size_t n,
                                                    MergePanel& pn) {
    using Lanes = long long __attribute__((vector_size(kPanelColumns * sizeof(long long))));
    const std::size_t k0 = pn.k0, nb = pn.nb;
    double* a0 = ra + k0;
    double* b0 = rb + k0;
    Lanes lane;
    for (std::size_t c = 0; c < kPanelColumns; ++c) lane[c] = static_cast<long long>(c);
    // Bottom row i goes into partial sum i % 4 of a dot product or a square sum.
    Sum4 sq;
    auto add_square = [&](std::size_t i) {
        Columns row;
        load_columns(row, b0 + i * stride);
        sq.s[i % 4] += row * row;
    };
    for (std::size_t i = 0; i <= k0; ++i) add_square(i);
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
            if (next) {
                sq = Sum4();
                for (std::size_t i = 0; i <= k + 1; ++i) add_square(i);
            }
            continue;
        }
        const double alpha = akk >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        const double vk = akk - alpha, w = vk * vk + tail;
        if (!std::isfinite(w)) return false;  // as in find_reflector
        pn.vk[j] = vk;
        pn.w[j] = w;
        const Lanes live = lane > static_cast<long long>(j);
        Columns t;
        {
            Sum4 dot;
            std::size_t i = 0;
            for (; i + 4 <= k + 1; i += 4)
#pragma GCC unroll 4
                for (std::size_t q = 0; q < 4; ++q) {
                    Columns row;
                    load_columns(row, b0 + (i + q) * stride);
                    dot.s[q] += b0[(i + q) * stride + j] * row;
                }
            for (std::size_t q = 0; i <= k; ++i, ++q) {
                Columns row;
                load_columns(row, b0 + i * stride);
                dot.s[q] += b0[i * stride + j] * row;
            }
            Columns top, sum;
            load_columns(top, a0 + k * stride);
            dot.total(sum);
            t = 2.0 * (vk * top + sum) / w;
        }
        {
            Columns row;
            load_columns(row, a0 + k * stride);
            const Columns upd = row - t * vk;
            row = live ? upd : row;
            std::memcpy(a0 + k * stride, &row, sizeof row);
        }
        sq = Sum4();
        std::size_t i = 0;
        for (; i + 4 <= k + 1; i += 4)
#pragma GCC unroll 4
            for (std::size_t q = 0; q < 4; ++q) {
                double* out = b0 + (i + q) * stride;
                Columns row;
                load_columns(row, out);
                const Columns upd = row - t * out[j];
                row = live ? upd : row;
                std::memcpy(out, &row, sizeof row);
                sq.s[q] += row * row;
            }
        for (std::size_t q = 0; i <= k; ++i, ++q) {
            double* out = b0 + i * stride;
            Columns row;
            load_columns(row, out);
            const Columns upd = row - t * out[j];
            row = live ? upd : row;
            std::memcpy(out, &row, sizeof row);
            sq.s[q] += row * row;
        }
        if (next) add_square(k + 1);
        ra[k * stride + k] = alpha;
    }
    if (k0 + kPanelColumns > n) return true;  // the right-hand side was in the panel's group
    // gp[p], lane j: v_j . v_p over rows 0 .. k0 + p (the rows of v_p).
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
    for (std::size_t j = 0; j < kPanel; ++j)
        for (std::size_t p = 0; p < j; ++p)
            pn.g[j * kPanel + p] = pn.w[j] > 0.0 && pn.w[p] > 0.0 ? gp[p][j] : 0.0;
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

using MergePanelFn = bool (*)(double*, double*, std::size_t, std::size_t, MergePanel&);
using MergeApplyFn = void (*)(const MergePanel&, double*, double*, std::size_t, std::size_t);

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

struct MergeKernels {
    MergePanelFn panel;
    MergeApplyFn apply;
};

MergeKernels merge_kernels() {
    return {widest<MergePanelFn>(merge_panel_avx512, merge_panel_avx2, merge_panel_baseline),
            widest<MergeApplyFn>(merge_apply_avx512, merge_apply_avx2, merge_apply_baseline)};
}

// QR of the 2n x n stack of two upper-triangular factors [Ra; Rb], each
// with its right-hand side as column n and zeros after it up to the row
// stride (a whole number of groups of kPanelColumns): R and the first n
// entries of Q^T c into ra (rb is left as scratch). Column k below Ra's
// diagonal is Rb's rows 0..k (the rows of Rb past k are still zero left of
// their diagonal), so its reflection touches row k of Ra and those rows of
// Rb alone, about 2 n^3 / 3 operations for the whole instead of the
// 10 n^3 / 3 of a dense 2n x n factorisation. The columns go in panels of
// kPanel as a block's do: found one by one inside the panel's group, then
// applied to the later groups together, those split into `parts` runs on
// the pool (a merge alone on its level). A column whose part in Rb is zero
// is left as Ra has it (a reflection would only flip the row's sign).
Status merge_triangles(double* ra, double* rb, std::size_t n, std::size_t stride, std::size_t parts,
                       const MergeKernels& kernels) {
    for (std::size_t k0 = 0; k0 < n; k0 += kPanel) {
        MergePanel pn{rb + k0, stride, k0, std::min(kPanel, n - k0), {}, {}, {}};
        if (!kernels.panel(ra, rb, stride, n, pn)) return Error("householder_qr: degenerate or non-finite column");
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

// Bytes of a block's rows (see tsqr_block_rows).
constexpr std::size_t kBlockBytes = std::size_t{32} << 10;
// A merge of two n x n triangles is about n^3 / 2 entry updates.
double merge_work_ns(std::size_t n) {
    const double c = static_cast<double>(n);
    return 0.5 * c * c * c * kReflectNsPerEntry;
}
// A merge of at least this many operations (n^3, about 128 columns) splits
// its later columns among the threads its level leaves idle: below it the
// dispatch of each panel's share costs about what it saves.
constexpr std::size_t kMergeSplitWork = std::size_t{1} << 21;

struct BlockPlan {
    std::size_t blocks, largest;  // largest: rows of the largest block, diagonal rows included
};

BlockPlan plan_blocks(std::size_t rows, std::size_t cols, bool diagonal) {
    const std::size_t per = tsqr_block_rows(cols);
    const std::size_t blocks = std::max<std::size_t>(1, rows / per);
    const std::size_t largest = (rows + blocks - 1) / blocks + (diagonal ? cols : 0);
    return {blocks, largest};
}

// Row stride of a block's copy: the columns, the right-hand side and zeros
// up to a whole number of the panel kernel's column groups, so that every
// group a panel updates is a whole one.
std::size_t padded_stride(std::size_t cols) {
    return size_mul((size_add(cols, kPanelColumns) / kPanelColumns), kPanelColumns);
}

// First row of block i of `blocks` over `rows` rows (an even share).
std::size_t block_start(std::size_t i, std::size_t blocks, std::size_t rows) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(rows) * i) / blocks);
}

}  // namespace

Status householder_qr_in_place(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols) {
    if (rows < cols) return Error("householder_qr: fewer rows than columns");
    check_sizes(a.size(), rows * cols, "householder_qr: matrix smaller than rows x cols");
    check_sizes(b.size(), rows, "householder_qr: right-hand side shorter than rows");
    return factor_in_place(a.data(), cols, b.data(), rows, cols, Spent::Fail, true);
}

std::size_t tsqr_block_rows(std::size_t cols) {
    const std::size_t c = std::max<std::size_t>(cols, 1);
    return std::max(size_mul(4, c), kBlockBytes / sizeof(double) / c);
}

std::size_t TsqrWork::bytes(std::size_t rows, std::size_t cols, bool diagonal, std::size_t threads) {
    const BlockPlan plan = plan_blocks(rows, cols, diagonal);
    const std::size_t slots = std::max<std::size_t>(1, std::min(plan.blocks, threads));
    const std::size_t factors = size_mul(plan.blocks, cols, padded_stride(cols));
    const std::size_t copies = size_mul(slots, plan.largest, padded_stride(cols));
    return size_mul(size_add(factors, copies), sizeof(double));
}

void TsqrWork::resize(std::size_t rows, std::size_t cols, bool diagonal) {
    const BlockPlan plan = plan_blocks(rows, cols, diagonal);
    rows_ = rows;
    cols_ = cols;
    diagonal_ = diagonal;
    blocks_ = plan.blocks;
    block_rows_ = plan.largest;
    slots_ = std::max<std::size_t>(1, std::min(plan.blocks, static_cast<std::size_t>(pool::concurrency())));
    r_.assign(size_mul(blocks_, cols, padded_stride(cols)), 0.0);
    copy_.assign(size_mul(slots_, block_rows_, padded_stride(cols)), 0.0);
    failed_.assign(blocks_, 0);
}

Status tall_skinny_qr(std::span<const double> a, std::span<const double> b, std::size_t rows, std::size_t cols,
                      std::span<const double> scale, std::span<const double> diagonal, TsqrWork& work,
                      std::span<double> r, std::span<double> qtb) {
    const bool with_diagonal = !diagonal.empty();
    if (rows + (with_diagonal ? cols : 0) < cols) return Error("householder_qr: fewer rows than columns");
    if (work.rows_ != rows || work.cols_ != cols || work.diagonal_ != with_diagonal)
        throw InternalError("tall_skinny_qr: work sized for another shape");
    check_sizes(a.size(), rows * cols, "tall_skinny_qr: matrix smaller than rows x cols");
    check_sizes(b.size(), rows, "tall_skinny_qr: right-hand side shorter than rows");
    check_sizes(r.size(), cols * cols, "tall_skinny_qr: factor smaller than cols x cols");
    check_sizes(qtb.size(), cols, "tall_skinny_qr: Q^T b shorter than cols");
    if (!scale.empty()) check_sizes(scale.size(), cols, "tall_skinny_qr: scale shorter than cols");
    if (with_diagonal) check_sizes(diagonal.size(), cols, "tall_skinny_qr: diagonal shorter than cols");
    const std::size_t n = cols, blocks = work.blocks_, stride = padded_stride(n), nn = n * stride;
    if (n == 0) return {};

    // Each block copied (scaled) into its part's scratch and factored there;
    // its R and the head of its Q^T b kept. Each part takes the next block
    // left when it has finished its last (a part whose thread is held up
    // elsewhere takes fewer); a block's bits do not depend on which part
    // runs it.
    // A block of r rows is about r n^2 entry updates.
    const double factor_ns = static_cast<double>(rows) * static_cast<double>(n) * static_cast<double>(n) *
                             kReflectNsPerEntry;
    const std::size_t parts =
        std::max<std::size_t>(1, std::min({blocks, work.slots_, pool::threads_for(pool::Work{factor_ns})}));
    const std::size_t slot_size = work.block_rows_ * stride;
    std::fill(work.failed_.begin(), work.failed_.end(), 0);
    auto factor_block = [&](std::size_t blk, double* copy) {
        const std::size_t r0 = block_start(blk, blocks, rows), r1 = block_start(blk + 1, blocks, rows);
        const bool last = blk + 1 == blocks;
        const std::size_t own = r1 - r0, height = own + (last && with_diagonal ? n : 0);
        // The block's rows with the right-hand side as column n, zeros after.
        double* m = copy;
        for (std::size_t i = 0; i < own; ++i) {
            const double* src = a.data() + (r0 + i) * n;
            double* dst = m + i * stride;
            if (scale.empty()) std::copy(src, src + n, dst);
            else
                for (std::size_t j = 0; j < n; ++j) dst[j] = src[j] * scale[j];
            dst[n] = b[r0 + i];
            std::fill(dst + n + 1, dst + stride, 0.0);
        }
        if (last && with_diagonal) {
            std::fill(m + own * stride, m + height * stride, 0.0);
            for (std::size_t j = 0; j < n; ++j) m[(own + j) * stride + j] = diagonal[j];
        }
        if (height < n) throw InternalError("tall_skinny_qr: a block shorter than its columns");
        work.failed_[blk] = !factor_in_place(m, stride, nullptr, height, n, Spent::Keep, parts == 1).ok();
        // Its R and the head of its Q^T b as the merges take them: in the
        // block's own row layout, zeros below the diagonal and after column n.
        double* rb = work.r_.data() + blk * nn;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < stride; ++j) rb[i * stride + j] = j >= i && j <= n ? m[i * stride + j] : 0.0;
    };
    std::atomic<std::size_t> next{0};
    pool::for_each(parts, pool::Work{factor_ns}, [&](std::size_t p) {
        double* copy = work.copy_.data() + p * slot_size;
        for (std::size_t blk = next++; blk < blocks; blk = next++) factor_block(blk, copy);
    });
    const auto failed = [&] { return std::find(work.failed_.begin(), work.failed_.end(), 1) != work.failed_.end(); };
    if (failed()) return Error("householder_qr: degenerate or non-finite column");

    // The pairwise reduction: at distance s, block i (a multiple of 2s) takes
    // in block i + s. The same tree for every thread count. Where a level
    // has fewer merges than threads, each merge's later columns are split
    // among the threads left over.
    const MergeKernels kernels = merge_kernels();
    for (std::size_t dist = 1; dist < blocks; dist *= 2) {
        const std::size_t pairs = (blocks - dist + 2 * dist - 1) / (2 * dist);
        const std::size_t level_threads =
            pool::threads_for(pool::Work{static_cast<double>(pairs) * merge_work_ns(n)});
        const bool pooled = level_threads > 1;
        const std::size_t parts =
            pooled && size_mul(n, n, n) >= kMergeSplitWork ? std::max<std::size_t>(1, level_threads / pairs) : 1;
        pool::for_each(pairs, pool::Work{static_cast<double>(pairs) * merge_work_ns(n)}, [&](std::size_t q) {
            const std::size_t i = q * 2 * dist, j = i + dist;
            work.failed_[i] =
                !merge_triangles(work.r_.data() + i * nn, work.r_.data() + j * nn, n, stride, parts, kernels).ok();
        });
        if (failed()) return Error("householder_qr: degenerate or non-finite column");
    }

    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) r[i * n + j] = j >= i ? work.r_[i * stride + j] : 0.0;
        qtb[i] = work.r_[i * stride + n];
    }
    // A column with nothing left outside the span of the earlier ones on the
    // whole matrix: what stops the factorisation of the whole.
    for (std::size_t k = 0; k < n; ++k)
        if (!(r[k * n + k] != 0.0)) return Error("householder_qr: degenerate or non-finite column");
    return {};
}

}  // namespace qv::synthesis
