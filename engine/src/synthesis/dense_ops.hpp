// Small dense kernels shared by the least-squares loops, on row-major
// matrices. Sums run in index order, so results do not depend on threads
// (the matrix-vector products split their rows, never a row's sum).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/checked.hpp"
#include "core/pool.hpp"

namespace qv::synthesis::detail {

inline double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

inline double sum_squares(std::span<const double> a) { return dot(a, a); }

inline double norm2(std::span<const double> a) { return std::sqrt(sum_squares(a)); }

// One thread's time per multiply-add over a matrix entry streamed from
// memory (a few entries a nanosecond): the pool sizes the kernels below from
// it.
inline constexpr double kDenseNsPerEntry = 0.4;

// Rows of J per part of the column sums below: a fixed size, so the sums are
// the same on any thread count (and a J of at most this many rows sums as
// one serial pass in row order does).
inline constexpr std::size_t kColumnSumRows = 2048;

// Scratch of column_sums for m rows and n columns.
inline std::size_t column_sums_scratch(std::size_t m, std::size_t n) {
    return size_mul(2, n, (m + kColumnSumRows - 1) / kColumnSumRows);
}

// Column sums over the m x n matrix J diag(scale) (an empty scale: J itself):
// J^T v into `out` and each column's square sum into `squares`, either
// skipped where its span is empty, in one pass over J. The rows go in parts
// of kColumnSumRows on the pool, each part summing its rows in order, the
// parts' sums added in order; `scratch` holds column_sums_scratch(m, n)
// entries.
inline void column_sums(std::span<const double> j, std::span<const double> scale, std::span<const double> v,
                        std::size_t m, std::size_t n, std::span<double> out, std::span<double> squares,
                        std::span<double> scratch) {
    const bool want_out = !out.empty(), want_squares = !squares.empty(), scaled = !scale.empty();
    const std::size_t parts = (m + kColumnSumRows - 1) / kColumnSumRows;
    const double sums = static_cast<double>(want_out) + static_cast<double>(want_squares);
    const double work_ns = static_cast<double>(m) * static_cast<double>(n) * sums * kDenseNsPerEntry;
    pool::for_fixed_chunks(m, kColumnSumRows, pool::Work{m >= 2 * kColumnSumRows ? work_ns : 0.0},
                           [&](std::size_t part, std::size_t i0, std::size_t i1) {
        double* g = scratch.data() + 2 * n * part;
        double* sq = g + n;
        std::fill(g, g + 2 * n, 0.0);
        for (std::size_t i = i0; i < i1; ++i) {
            const double* row = j.data() + i * n;
            if (want_out) {
                const double vi = v[i];
                for (std::size_t c = 0; c < n; ++c) g[c] += row[c] * vi;
            }
            if (want_squares && scaled)
                for (std::size_t c = 0; c < n; ++c) sq[c] += (row[c] * scale[c]) * (row[c] * scale[c]);
            else if (want_squares)
                for (std::size_t c = 0; c < n; ++c) sq[c] += row[c] * row[c];
        }
    });
    std::fill(out.begin(), out.end(), 0.0);
    std::fill(squares.begin(), squares.end(), 0.0);
    for (std::size_t part = 0; part < parts; ++part) {
        const double* g = scratch.data() + 2 * n * part;
        for (std::size_t c = 0; c < out.size(); ++c) out[c] += g[c];
        for (std::size_t c = 0; c < squares.size(); ++c) squares[c] += g[n + c];
    }
}

// out = A diag(scale) v for the rows x cols matrix A (out has `rows`
// entries; an empty scale is no scaling, a given one scales each entry
// before it multiplies: the products of a scaled copy of A, without the
// copy). Each row's sum is its own, so the rows go in chunks on the pool
// with the serial bits.
inline void mat_vec_scaled(std::span<const double> a, std::span<const double> scale, std::span<const double> v,
                           std::size_t rows, std::size_t cols, std::span<double> out) {
    const double work_ns = static_cast<double>(rows) * static_cast<double>(cols) * kDenseNsPerEntry;
    pool::for_chunks(rows, pool::Work{work_ns}, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const double* row = a.data() + i * cols;
            double s = 0.0;
            if (scale.empty())
                for (std::size_t c = 0; c < cols; ++c) s += row[c] * v[c];
            else
                for (std::size_t c = 0; c < cols; ++c) s += (row[c] * scale[c]) * v[c];
            out[i] = s;
        }
    });
}

// out = A v for the rows x cols matrix A (out has `rows` entries).
inline void mat_vec(std::span<const double> a, std::span<const double> v, std::size_t rows, std::size_t cols,
                    std::span<double> out) {
    mat_vec_scaled(a, {}, v, rows, cols, out);
}

}  // namespace qv::synthesis::detail
