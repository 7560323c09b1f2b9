// The Levenberg-Marquardt loop's fallback step where J has no usable QR
// factor: the damped normal equations (J^T J + lambda D^2) h = -g, by
// Cholesky, or by Gaussian elimination with partial pivoting where Cholesky
// meets a pivot it cannot use.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis::detail {

// Scratch of the normal-equation step, sized once per run for n parameters.
struct NormalEquationWork {
    vec<double> gram;  // n x n J^T J
    vec<double> a, l;  // n x n damped normal matrix and its Cholesky factor
    vec<double> y;     // n
    void resize(std::size_t n);
};

// J^T J of the m x n matrix J into work.gram, once per J for every damping
// attempt that falls back on the normal equations.
void normal_matrix(std::span<const double> j, std::size_t m, std::size_t n, NormalEquationWork& work);

// h solving (J^T J + lambda D^2) h = -g, with J^T J from work.gram
// (normal_matrix), by Cholesky, or by Gaussian elimination with partial
// pivoting when Cholesky meets a pivot <= kTiny; fails with "singular
// normal-equation system".
Status normal_equation_step(std::span<const double> g, std::span<const double> d, double lambda,
                            NormalEquationWork& work, std::span<double> h);

}  // namespace qv::synthesis::detail
