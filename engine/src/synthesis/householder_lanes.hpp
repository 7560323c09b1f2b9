// The vector lanes of the Householder kernels: a group of kPanelColumns
// columns of a row held as one value, the passes a panel's reflections make
// over such rows, and the choice among a kernel's builds. Everything here is
// always inlined, so that each build of a kernel (one body compiled for each
// instruction set, block_householder.cpp, householder_panel.cpp,
// triangle_merge.cpp) carries its own copy in the target's vector lanes. The
// lanes hold separate columns and contraction is off, so every column sees
// the same multiplies and adds, rounded alike, at any width.
#pragma once

#include <cstddef>
#include <cstring>

#include "smatrix/block_lanes.hpp"

namespace qv::synthesis::detail {

// Columns of a panel: its reflections are factored one by one inside the
// panel, then applied to the later columns together (block_householder.hpp).
inline constexpr std::size_t kPanel = 8;
// Later columns a panel update carries in one group of accumulators.
inline constexpr std::size_t kPanelColumns = 8;
// A panel's reflections index the lanes of a group (the Gram sums, the
// merge's right-hand side after its panel): one width for both.
static_assert(kPanel == kPanelColumns);

// kPanelColumns columns as one value: the operators act entry by entry,
// each rounded as the scalar operation is, on whatever lanes the target has.
using Columns = double __attribute__((vector_size(kPanelColumns * sizeof(double))));
// A yes or no per column of a group, as a comparison of two such values
// gives it (every bit of a yes set).
using Lanes = long long __attribute__((vector_size(kPanelColumns * sizeof(long long))));

// The widest of a kernel's builds the CPU runs, under the solver's
// lane-width cap (which lets the narrower builds be checked on a CPU that
// runs wider ones).
template <class Fn>
Fn widest(Fn avx512, Fn avx2, Fn baseline) {
    const std::size_t width = smatrix::detail::lane_width();
    return width == smatrix::detail::kWideLanes ? avx512 : width == smatrix::detail::kLanes ? avx2 : baseline;
}

[[gnu::always_inline]] inline void load_columns(Columns& x, const double* p) { std::memcpy(&x, p, sizeof x); }

// Lane c holds c: compared with a column's number, the lanes of the columns
// after it.
[[gnu::always_inline]] inline void number_lanes(Lanes& lane) {
    for (std::size_t c = 0; c < kPanelColumns; ++c) lane[c] = static_cast<long long>(c);
}

// One reflection applied to the row of a group at `x`: x -= t v in the
// `live` lanes (the columns after the reflector's own), the others kept as
// they are; the row written back and left in `row`.
[[gnu::always_inline]] inline void reflect_row(double* x, const Columns& t, double v, const Lanes& live,
                                               Columns& row) {
    load_columns(row, x);
    const Columns upd = row - t * v;
    row = live ? upd : row;
    std::memcpy(x, &row, sizeof row);
}

// A panel's reflection coefficients for a group of columns, from their dot
// products with the reflectors in t: u_j = 2 (d_j - g_j0 u_0 - g_j1 u_1 - ...)
// / w_j, zero for a column the panel left as it was (see panel_chunk in
// block_householder.cpp). For any panel record with the reflectors' w and
// Gram matrix g.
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

// A panel's Gram matrix g[j * kPanel + p] = v_j . v_p (p < j) from the
// dot products gathered in lanes, lane j of gp[p] holding v_j . v_p; zero
// where either reflector reflects nothing (w = 0).
template <class PanelRecord>
[[gnu::always_inline]] inline void store_gram(PanelRecord& pn, const Columns (&gp)[kPanel]) {
    for (std::size_t j = 0; j < kPanel; ++j)
        for (std::size_t p = 0; p < j; ++p) pn.g[j * kPanel + p] = pn.w[j] > 0.0 && pn.w[p] > 0.0 ? gp[p][j] : 0.0;
}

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

// Rows [first, end) into the partial sums of acc, row i into sum
// (i - first) % 4: add(i, sum) adds row i's term to its sum. Four rows a
// round, so that the four chains run side by side.
template <class Add>
[[gnu::always_inline]] inline void sum_rows4(Sum4& acc, std::size_t first, std::size_t end, Add&& add) {
    std::size_t i = first;
    for (; i + 4 <= end; i += 4)
#pragma GCC unroll 4
        for (std::size_t q = 0; q < 4; ++q) add(i + q, acc.s[q]);
    for (std::size_t q = 0; i < end; ++i, ++q) add(i, acc.s[q]);
}

}  // namespace qv::synthesis::detail
