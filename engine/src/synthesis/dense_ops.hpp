// Small dense kernels shared by the least-squares loops, on row-major
// matrices. Sums run in index order, so results do not depend on threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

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

// out = A v for the rows x cols matrix A (out has `rows` entries).
inline void mat_vec(std::span<const double> a, std::span<const double> v, std::size_t rows, std::size_t cols,
                    std::span<double> out) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = a.data() + i * cols;
        double s = 0.0;
        for (std::size_t c = 0; c < cols; ++c) s += row[c] * v[c];
        out[i] = s;
    }
}

// out = A diag(scale) v for the rows x cols matrix A, each entry scaled
// before it multiplies (the products of a scaled copy of A, without the copy).
inline void mat_vec_scaled(std::span<const double> a, std::span<const double> scale, std::span<const double> v,
                           std::size_t rows, std::size_t cols, std::span<double> out) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = a.data() + i * cols;
        double s = 0.0;
        for (std::size_t c = 0; c < cols; ++c) s += (row[c] * scale[c]) * v[c];
        out[i] = s;
    }
}

}  // namespace qv::synthesis::detail
