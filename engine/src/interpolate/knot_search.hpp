// Helpers shared by the evaluation kernels: locating a target among the knots
// and the values beyond the ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "interpolate/method.hpp"

namespace qv::interpolate::detail {

// Interval [x_lo, x_{lo+1}] of a target by halving: a target on an interior
// knot belongs to the interval on its right. Every probe stays in [0, n - 1]
// whatever the knots or the target hold (a NaN target ends in interval 0).
inline std::size_t halving_interval(std::span<const double> x, double t) {
    std::size_t lo = 0, hi = x.size() - 1;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (x[mid] <= t) lo = mid;
        else hi = mid;
    }
    return lo;
}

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
