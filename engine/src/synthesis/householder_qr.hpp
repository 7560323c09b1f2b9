// An unpivoted Householder QR that refuses a degenerate column instead of
// carrying on with it: the factorisation of a whole matrix, and the blocked
// driver the tall-skinny QR factors its blocks with (tall_skinny_qr.hpp). The
// least-squares loops rely on it failing exactly where it does (a
// general-purpose factorisation would return a factor with a zero pivot),
// because a failure is what sends them to a fallback step or ends a run as
// stalled. Matrices are row-major with `cols` entries per row.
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

namespace detail {

// The factorisations' two failures, the same text from every stage.
inline constexpr char kFewerRowsThanColumns[] = "householder_qr: fewer rows than columns";
inline constexpr char kDegenerateColumn[] = "householder_qr: degenerate or non-finite column";

// What a column whose remaining part is zero means: the end of the
// factorisation (the whole matrix), or a block's column already in
// triangular form there (a block of a tall-skinny QR).
enum class Spent { Fail, Keep };

// Householder QR of the rows x cols matrix m (row stride `stride`) in place,
// b alongside (see householder_qr_in_place). The columns go in panels of
// kPanel: a panel's reflections are found one by one, each applied to the
// panel's later columns only, then the panel's reflections are applied to
// every later column together (block_householder.hpp), b included. A null b
// means the right-hand side is column `cols` of m (stride > cols), reflected
// with the later columns; a given b is reflected by the same kernel as a
// column of its own, so either way gives the same bits. Entries below the
// diagonal are zeroed only for the whole matrix (Spent::Fail), whose caller
// reads them; a block reads its R from the upper triangle and never looks
// below again. `split` lets a panel's later columns go in parts on the pool
// (a matrix factored alone, not one block among many).
Status factor_in_place(double* m, std::size_t stride, double* b, std::size_t rows, std::size_t cols, Spent spent,
                       bool split);

}  // namespace detail

}  // namespace qv::synthesis
