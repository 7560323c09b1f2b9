// Knot slopes of the two cubic Hermite methods, one slope per knot per
// signal, computed once at construction: PCHIP (Fritsch-Carlson monotone
// slopes with Fritsch-Butland end rules) and the modified Akima rule.
#pragma once

#include <span>

#include "interpolate/signals.hpp"

namespace qv::interpolate {

// PCHIP slopes of every row of y (y.cols == x.size() >= 2). An interior knot
// gets the weighted harmonic mean of its two secants when they have the same
// strict sign and 0 otherwise (so monotone data stays monotone); the end knots
// use a one-sided three-point estimate limited to keep the end segment
// monotone.
Signals calc_pchip_slopes(std::span<const double> x, const Signals& y);

// Modified Akima ("makima") slopes of every row of y: a weighted mean of the
// neighbouring secants whose weights |d_{i+1} - d_i| + |d_{i+1} + d_i| / 2
// suppress overshoot on flat runs and at steps.
Signals calc_makima_slopes(std::span<const double> x, const Signals& y);

}  // namespace qv::interpolate
