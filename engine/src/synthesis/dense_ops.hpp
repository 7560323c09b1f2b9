// Small dense kernels shared by the least-squares loops, on row-major
// matrices. Sums run in index order, so results do not depend on threads
// (the matrix-vector products split their rows, never a row's sum).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "core/pool.hpp"

namespace qv::synthesis::detail {

inline double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

inline double sum_squares(std::span<const double> a) { return dot(a, a); }

inline double norm2(std::span<const double> a) { return std::sqrt(sum_squares(a)); }

// out = J^T v for the m x n matrix J (out has n entries).
inline void jt_times(std::span<const double> j, std::span<const double> v, std::size_t m, std::size_t n,
                     std::span<double> out) {
    for (std::size_t c = 0; c < n; ++c) out[c] = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double vi = v[i];
        const double* row = j.data() + i * n;
        for (std::size_t c = 0; c < n; ++c) out[c] += row[c] * vi;
    }
}

// Entries of A below which a product runs on the calling thread: under about
// this much work the pool's dispatch costs what it saves.
inline constexpr std::size_t kPoolEntries = std::size_t{1} << 16;

// out = A diag(scale) v for the rows x cols matrix A (out has `rows`
// entries; an empty scale is no scaling, a given one scales each entry
// before it multiplies: the products of a scaled copy of A, without the
// copy). Each row's sum is its own, so the rows go in chunks on the pool
// with the serial bits.
inline void mat_vec_scaled(std::span<const double> a, std::span<const double> scale, std::span<const double> v,
                           std::size_t rows, std::size_t cols, std::span<double> out) {
    const std::size_t threshold = rows * cols < kPoolEntries ? rows + 1 : 0;
    pool::for_chunks(rows, threshold, [&](std::size_t i0, std::size_t i1) {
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
