/*
 * Scans a row-major grid of landscape values for strict local minima. It first rejects any NaN
 * with an error that names its position. A point qualifies if it lies below median_factor times
 * the median of every value and is strictly lower than each of its neighbours in the 3x3 block
 * around it. Each hit is returned as its (real axis, imag axis) coordinates.
 */
#include "smatrix/local_minima.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::smatrix {

// Sorts a copy, so the caller's span keeps its order; an even count averages the two middle
// values, e.g. {7, 1, 5, 3} gives (3 + 5) / 2 = 4.
double median_of(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    if (n == 1) return values[0];
    qv::vec<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

qv::Result<qv::vec<std::pair<double, double>>> find_minima(std::span<const double> values, std::size_t row_length,
                                                            std::size_t row_count,
                                                            std::span<const double> real_axis,
                                                            double median_factor,
                                                            std::span<const double> imag_axis) {
    // Sorting NaN breaks the strict weak order std::sort relies on; a NaN has
    // no place in a landscape, whose values are finite or 1e30.
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (std::isnan(values[k])) {
            if (row_length == 0) return qv::Error(qv::format("landscape holds NaN at position {}", k));
            return qv::Error(qv::format("landscape holds NaN at row {}, column {}", k / row_length,
                                        k % row_length));
        }
    }
    // The median is taken over the whole span, including any values past row_count rows.
    const double threshold = median_factor * median_of(values);

    qv::vec<std::pair<double, double>> minima;
    // With fewer than three columns no column has two horizontal neighbours, so the result is
    // empty rather than an error.
    if (row_length < 3 || row_count == 0) return minima;
    qv::check(row_count <= values.size() / row_length, "find_minima: landscape shorter than its grid");
    qv::check(real_axis.size() >= row_length && imag_axis.size() >= row_count,
              "find_minima: grid axes shorter than the landscape");

    for (std::size_t i = 0; i < row_count; ++i) {
        // Neighbour rows are clamped at the edges, so the first and last rows are compared with
        // one adjacent row only, and a single row only within itself.
        const std::size_t i_lo = i == 0 ? 0 : i - 1;
        const std::size_t i_hi = i + 1 < row_count ? i + 1 : row_count - 1;
        for (std::size_t k = 1; k + 1 < row_length; ++k) {
            const double v = values[i * row_length + k];
            // A value equal to the threshold is not a candidate.
            if (!(v < threshold)) continue;
            bool lowest = true;
            for (std::size_t ii = i_lo; ii <= i_hi && lowest; ++ii) {
                for (std::size_t kk = k - 1; kk <= k + 1; ++kk) {
                    if (ii == i && kk == k) continue;
                    // Strict comparison: a tie with any neighbour disqualifies the point, so a
                    // flat plateau yields no minimum.
                    if (!(v < values[ii * row_length + kk])) {
                        lowest = false;
                        break;
                    }
                }
            }
            if (lowest) minima.emplace_back(real_axis[k], imag_axis[i]);
        }
    }
    return minima;
}

}  // namespace qv::smatrix
