/*
 * Builds one weight per knot by summing inverse-distance products over the windows of d + 1
 * consecutive knots that contain it, then flips the sign of odd knots.
 */
#include "interpolate/floater_hormann.hpp"

#include <algorithm>
#include <cmath>

#include "core/internal_error.hpp"

namespace qv::interpolate {

qv::vec<double> calc_fh_weights(std::span<const double> x, std::size_t d) {
    const std::size_t n = x.size();
    // The n >= 1 test comes first so that n - 1 cannot wrap around for empty input.
    check(n >= 1 && d <= n - 1, "Floater-Hormann weights: degree exceeds the knot count");
    qv::vec<double> w(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k_first = i >= d ? i - d : 0;
        // Example: n = 5, d = 2, i = 3 gives k from 1 to min(3, 2) = 2, so two windows.
        const std::size_t k_last = std::min(i, n - 1 - d);
        double sum = 0.0;
        for (std::size_t k = k_first; k <= k_last; ++k) {
            double block = 1.0;
            for (std::size_t j = k; j <= k + d; ++j)
                if (j != i) block *= 1.0 / std::fabs(x[i] - x[j]);
            sum += block;
        }
        w[i] = (i % 2 == 1) ? -sum : sum;
    }
    return w;
}

}  // namespace qv::interpolate
