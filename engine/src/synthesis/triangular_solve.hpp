// The two triangular solves on an upper-triangular factor R (row-major, n x n,
// row stride n): R x = c by back substitution and R^T x = c by forward
// substitution. Both refuse a pivot that would overflow the solution.
#pragma once

#include <cstddef>
#include <span>

#include "core/result.hpp"

namespace qv::synthesis {

// Solves R out = c for the upper-triangular n x n matrix in the first n rows
// of R (row stride n). A pivot with |p| < kTiny or not finite fails with
// "back_substitute: singular triangular factor".
Status back_substitute(std::span<const double> r, std::span<const double> c, std::size_t n, std::span<double> out);

// Solves R^T out = c for the same R. Same pivot test, failing with
// "forward_substitute_transpose: singular triangular factor".
Status forward_substitute_transpose(std::span<const double> r, std::span<const double> c, std::size_t n,
                                    std::span<double> out);

}  // namespace qv::synthesis
