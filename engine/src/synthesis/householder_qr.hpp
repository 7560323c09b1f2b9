// The dense solvers of the least-squares loops: an unpivoted Householder QR
// that refuses a degenerate column instead of carrying on with it, and the two
// triangular solves on its factor. The loops rely on these failing exactly
// where they do (a general-purpose factorisation would return a factor with a
// zero pivot), because a failure is what sends them to a fallback step or
// ends a run as stalled. Matrices are row-major with `cols` (or `n`) entries
// per row; nothing here allocates.
#pragma once

#include <cstddef>
#include <span>

#include "core/result.hpp"

namespace qv::synthesis {

// QR of the rows x cols matrix A with the same reflections applied to b
// (at least `rows` entries). Afterwards the first `cols` rows of A hold R in
// their upper triangle (zeros below; the diagonal may be negative) and b holds
// Q^T b. Each reflection sends column k to alpha e_k with alpha of the sign
// opposite to A[k][k] (-sqrt(s) for A[k][k] >= 0, -0.0 included), which
// avoids cancellation in v[k] = A[k][k] - alpha.
// Fails with "householder_qr: fewer rows than columns" before touching
// anything, or with "householder_qr: degenerate or non-finite column" when
// the remaining part of a column has a zero or non-finite square sum (A and
// b are then partly transformed).
Status householder_qr_in_place(std::span<double> a, std::span<double> b, std::size_t rows, std::size_t cols);

// Solves R out = c for the upper-triangular n x n matrix in the first n rows
// of R (row stride n). A pivot with |p| < 1e-300 or not finite fails with
// "back_substitute: singular triangular factor".
Status back_substitute(std::span<const double> r, std::span<const double> c, std::size_t n, std::span<double> out);

// Solves R^T out = c for the same R. Same pivot test, failing with
// "forward_substitute_transpose: singular triangular factor".
Status forward_substitute_transpose(std::span<const double> r, std::span<const double> c, std::size_t n,
                                    std::span<double> out);

}  // namespace qv::synthesis
