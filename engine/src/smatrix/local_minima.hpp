// Candidate guided modes: the clearly low, strict local minima of a scanned
// landscape (imaginary-major values, one row per imaginary-axis point).
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::smatrix {

// Grid points whose value lies below median_factor x the median of all values
// and strictly below each of its (up to eight) neighbours. The first and last
// columns are never candidates; the rows are clipped at the grid's edge. The
// list runs row by row, then column by column, as (real, imaginary) pairs.
// A landscape holding NaN is refused (its median is undefined).
qv::Result<qv::vec<std::pair<double, double>>> find_minima(std::span<const double> values, std::size_t row_length,
                                                            std::size_t row_count,
                                                            std::span<const double> real_axis,
                                                            double median_factor,
                                                            std::span<const double> imag_axis);

// Median of the values (0 for none; the mean of the two middle values for an
// even count). The values must hold no NaN.
double median_of(std::span<const double> values);

}  // namespace qv::smatrix
