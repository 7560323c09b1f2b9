// The one-dimensional multi-signal interpolator: strictly increasing knots x
// shared by any number of signals (the rows of y), one method chosen by name
// (linear, pchip, makima, sprague, floater_hormann / fh) and an extrapolation
// mode (linear, clamp, error). Built once, then evaluated for values or first
// derivatives at any targets, from any number of threads at once.
//
// Resampling one curve from C++ (a material's n on its measured grid onto a
// solver grid):
//   auto interp = UniInterpolator::create(std::move(knots_nm), Signals(1, n, std::move(values)),
//                                         false, "pchip", false, 3, "linear");
//   if (!interp.ok()) return interp.error();           // the construction text
//   auto resampled = interp->evaluate(grid_nm, 0, std::nullopt);  // 1 x grid_nm.size()
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "interpolate/kernels.hpp"
#include "interpolate/method.hpp"
#include "interpolate/signals.hpp"

namespace qv::interpolate {

class UniInterpolator {
public:
    // Builds the interpolator, taking over x and y, and computes what the
    // method needs ahead of evaluation (Hermite slopes of every row, or the
    // Floater-Hormann weights). Method and extrapolation names are matched
    // after the full Unicode lower-case mapping. The checks run in this
    // order, the first failure giving its text:
    //   "extrap must be 'linear', 'clamp', or 'error'"
    //   "x must have at least 2 points"
    //   "x must be strictly increasing"
    //   "y row length ({}) must match x length ({})"
    //   "Sprague requires at least 6 points" / "Unknown method: {}"
    // `d` (the Floater-Hormann degree) is stored as min(d, n - 1) for every
    // method; `robust` selects Sprague's barycentric form on unsorted targets;
    // `y_2d` only records the caller's shape of y.
    static Result<UniInterpolator> create(qv::vec<double> x, Signals y, bool y_2d, std::string_view method,
                                          bool robust, std::size_t d, std::string_view extrap);

    // Values (deriv == 0) or first derivatives (any other deriv) of every
    // signal at the targets: rows() x targets.size() values, row-major (row s
    // is signal s). Without a hint the targets are tested for order (sorted
    // targets are located by a moving cursor); a hint is trusted without a
    // test. One signal is split over the worker pool from 8192 targets on,
    // several signals are spread over it a row at a time; the values do not
    // depend on the split. Fails only in 'error' mode, on a target outside
    // [x_0, x_{n-1}] or NaN.
    Result<qv::Buffer<double>> evaluate(std::span<const double> targets, std::size_t deriv,
                                        std::optional<bool> sorted_hint) const;

    std::span<const double> x() const { return {x_.data(), x_.size()}; }
    const Signals& y() const { return y_; }
    std::size_t rows() const { return y_.rows; }
    bool y_2d() const { return y_2d_; }
    Method method() const { return method_; }
    // The method name as given, lower-cased ("fh" and "floater_hormann" stay apart).
    std::string_view method_name() const { return method_name_; }
    bool robust() const { return robust_; }
    std::size_t d() const { return d_; }
    Extrap extrap() const { return extrap_; }
    // The Hermite slopes (same shape as y) of "pchip" and "makima", else null.
    const Signals* slopes() const { return is_hermite(method_) ? &slopes_ : nullptr; }
    // The Floater-Hormann weights (one per knot), else empty.
    std::span<const double> weights() const { return {weights_.data(), weights_.size()}; }

private:
    UniInterpolator() = default;

    // Row `row` with the data its method precomputed.
    SignalData signal(std::size_t row) const;
    // Evaluates one row at a run of targets into the matching run of its output.
    void evaluate_run(std::size_t row, std::span<const double> targets, std::span<double> out, std::size_t deriv,
                      bool sorted) const;

    qv::vec<double> x_;
    Signals y_;
    bool y_2d_ = false;
    Method method_ = Method::Linear;
    qv::str method_name_;  // the method as given, lower-cased
    bool robust_ = false;
    std::size_t d_ = 0;
    Extrap extrap_ = Extrap::Linear;
    Signals slopes_;             // pchip, makima
    qv::vec<double> weights_;    // floater_hormann
};

}  // namespace qv::interpolate
