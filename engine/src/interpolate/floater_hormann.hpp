// Barycentric weights of Floater-Hormann rational interpolation of degree d
// (M. S. Floater, K. Hormann, Numer. Math. 107 (2007) 315-331,
// doi:10.1007/s00211-007-0093-y): a blend of the degree-d polynomials through
// every d + 1 consecutive knots, free of real poles for any knot spacing.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"

namespace qv::interpolate {

// w_i = (-1)^i * sum over the blocks k = max(0, i - d) .. min(i, n - 1 - d)
// of prod_{j = k .. k + d, j != i} 1 / |x_i - x_j|. Requires d <= n - 1. With
// d = 0 the weights alternate +1, -1, ...; with d = n - 1 the interpolant is
// the polynomial through all knots.
qv::vec<double> calc_fh_weights(std::span<const double> x, std::size_t d);

}  // namespace qv::interpolate
