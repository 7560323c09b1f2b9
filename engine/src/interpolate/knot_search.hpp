// Helpers shared by the evaluation kernels: locating a target among the knots
// and the values beyond the ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "interpolate/method.hpp"

namespace qv::interpolate::detail {

// Interval [x_lo, x_{lo+1}] of a target by halving: the last interval
// whose left knot is at or below t, so a target on an interior knot belongs
// to the interval on its right (and x_{n-1} to the last interval). Every probe
// stays in [0, n - 2] whatever the knots or the target hold; a NaN target
// ends in interval 0. The halving step is a select rather than a branch: for
// targets in random order a branch would be mispredicted half the time.
inline std::size_t halving_interval(std::span<const double> x, double t) {
    std::size_t lo = 0, len = x.size() - 1;  // candidates lo .. lo + len - 1
    while (len > 1) {
        const std::size_t half = len / 2;
        lo = (x[lo + half] <= t) ? lo + half : lo;
        len -= half;
    }
    return lo;
}

// The same interval for targets that mostly come in increasing order: it
// walks forward from the previous answer and falls back to halving when a
// target lies left of it, so it always gives what halving_interval gives.
struct ForwardSearch {
    std::size_t i = 0;
    std::size_t locate(std::span<const double> x, double t) {
        if (!(x[i] <= t)) {
            i = halving_interval(x, t);
            return i;
        }
        const std::size_t last = x.size() - 2;
        while (i < last && x[i + 1] <= t) ++i;
        return i;
    }
};

inline bool below(std::span<const double> x, double t) { return t < x.front(); }
inline bool above(std::span<const double> x, double t) { return t > x.back(); }

// The value beyond the ends by the extrapolation mode. With 'linear' the
// straight line through the two end knots continues the curve (the Hermite
// methods continue along their end tangent instead: pass `end_slopes`).
// 'error' gives NaN: only the shifted points of the finite-difference
// derivative get here, since evaluation refuses such targets beforehand.
struct EndSlopes {
    bool present = false;
    double first = 0.0, last = 0.0;
};

inline double extrapolate(std::span<const double> x, std::span<const double> y, double t, Extrap extrap,
                          const EndSlopes& tangent) {
    const std::size_t n = x.size();
    const bool lower = t < x[0];
    switch (extrap) {
        case Extrap::Error:
            return std::numeric_limits<double>::quiet_NaN();
        case Extrap::Clamp:
            return lower ? y[0] : y[n - 1];
        case Extrap::Linear:
            break;
    }
    if (tangent.present) return lower ? (t - x[0]) * tangent.first + y[0] : (t - x[n - 1]) * tangent.last + y[n - 1];
    if (lower) return y[0] + (t - x[0]) * (y[1] - y[0]) / (x[1] - x[0]);
    return y[n - 1] + (t - x[n - 1]) * (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
}

}  // namespace qv::interpolate::detail
