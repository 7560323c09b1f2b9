#include "interpolate/uni_interpolator.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "core/text_case.hpp"
#include "interpolate/floater_hormann.hpp"
#include "interpolate/hermite_slopes.hpp"
#include "interpolate/kernels.hpp"

namespace qv::interpolate {

namespace {

// One signal is evaluated on the calling thread below this many targets;
// from here on the pool pays for itself.
constexpr std::size_t kParallelTargets = 8192;
// Smallest run of targets one task of a single signal takes.
constexpr std::size_t kMinChunk = 1024;

}  // namespace

Result<UniInterpolator> UniInterpolator::create(qv::vec<double> x, Signals y, bool y_2d, std::string_view method,
                                                bool robust, std::size_t d, std::string_view extrap) {
    const std::string method_lower = qv::to_lower(method);
    const std::string extrap_lower = qv::to_lower(extrap);

    // The extrapolation name is checked before any of the data.
    const std::optional<Extrap> extrap_code = extrap_from_name(extrap_lower);
    if (!extrap_code) return Error("extrap must be 'linear', 'clamp', or 'error'");

    const std::size_t n = x.size();
    if (n < 2) return Error("x must have at least 2 points");
    // A NaN knot compares false and passes here; evaluation stays memory-safe
    // with it and yields NaN around it.
    for (std::size_t i = 1; i < n; ++i)
        if (x[i - 1] >= x[i]) return Error("x must be strictly increasing");
    if (y.cols != n) return Error(qv::format("y row length ({}) must match x length ({})", y.cols, n));
    check(y.values.size() == y.rows * y.cols, "interpolator: y values do not fill rows x columns");

    UniInterpolator r;
    r.d_ = d < n - 1 ? d : n - 1;
    const std::optional<Method> m = method_from_name(method_lower);
    if (!m) return Error(qv::format("Unknown method: {}", method_lower));
    switch (*m) {
        case Method::Pchip:
            r.slopes_ = calc_pchip_slopes(x, y);
            break;
        case Method::Makima:
            r.slopes_ = calc_makima_slopes(x, y);
            break;
        case Method::FloaterHormann:
            r.weights_ = calc_fh_weights(x, r.d_);
            break;
        case Method::Sprague:
            if (n < 6) return Error("Sprague requires at least 6 points");
            break;
        case Method::Linear:
            break;
    }
    r.x_ = std::move(x);
    r.y_ = std::move(y);
    r.y_2d_ = y_2d;
    r.method_ = *m;
    r.method_name_.assign(method_lower.data(), method_lower.size());
    r.robust_ = robust;
    r.extrap_ = *extrap_code;
    return r;
}

SignalData UniInterpolator::signal(std::size_t row) const {
    SignalData sig;
    sig.x = x();
    sig.y = y_.row(row);
    if (is_hermite(method_)) sig.slopes = slopes_.row(row);
    if (method_ == Method::FloaterHormann) sig.weights = weights();
    return sig;
}

void UniInterpolator::evaluate_run(std::size_t row, std::span<const double> targets, std::span<double> out,
                                   std::size_t deriv, bool sorted) const {
    run_kernel(method_, robust_, targets, signal(row), out, deriv, sorted, extrap_);
}

Result<qv::Buffer<double>> UniInterpolator::evaluate(std::span<const double> targets, std::size_t deriv,
                                                     std::optional<bool> sorted_hint) const {
    const std::size_t n = x_.size();
    const std::size_t m = targets.size();
    const std::size_t r = y_.rows;
    check(n >= 2, "interpolator: evaluated without knots (moved from?)");

    if (extrap_ == Extrap::Error) {
        const double lo = x_[0], hi = x_[n - 1];
        for (std::size_t i = 0; i < m; ++i) {
            const double t = targets[i];
            if (std::isnan(t) || t < lo || t > hi)
                return Error(qv::format(
                    "extrap='error': target point {} is {}, outside the knot range [{}, {}]. Use extrap='linear' "
                    "or 'clamp' to extend past the data, or restrict the query grid.",
                    i, t, lo, hi));
        }
    }

    const std::size_t total = qv::size_mul(r, m);
    // Every entry is written by exactly one kernel call below.
    qv::Buffer<double> out(total);
    if (m == 0 || r == 0) return out;

    bool sorted = true;
    if (sorted_hint) {
        sorted = *sorted_hint;
    } else {
        // A comparison with NaN is false: NaN among two or more targets
        // makes them unsorted. Blocks without an early exit inside let the
        // compiler vectorise the test.
        constexpr std::size_t kBlock = 4096;
        for (std::size_t b = 1; b < m && sorted; b += kBlock) {
            const std::size_t e = std::min(m, b + kBlock);
            bool ok = true;
            for (std::size_t i = b; i < e; ++i) ok &= targets[i] >= targets[i - 1];
            sorted = ok;
        }
    }

    std::span<double> all(out.data(), total);
    if (r == 1) {
        if (m < kParallelTargets) {
            evaluate_run(0, targets, all, deriv, sorted);
        } else {
            // Consecutive chunks, one per thread but never below kMinChunk;
            // each starts its own interval search, and every target's value
            // depends on the target alone (for sorted targets), so the split
            // does not show in the result.
            const std::size_t threads = static_cast<std::size_t>(std::max(qv::pool::concurrency(), 1));
            const std::size_t chunk = std::max((m + threads - 1) / threads, kMinChunk);
            qv::pool::for_fixed_chunks(m, chunk, 0, [&](std::size_t, std::size_t b, std::size_t e) {
                evaluate_run(0, targets.subspan(b, e - b), all.subspan(b, e - b), deriv, sorted);
            });
        }
    } else if (has_target_plan(method_)) {
        // The placement of the targets is shared by all rows; it is found
        // in one pass in target order, as each row's own kernel would.
        const TargetPlan plan = plan_targets(method_, targets, x(), deriv, sorted);
        qv::pool::for_each(r, 0, [&](std::size_t s) {
            run_planned(plan, targets, signal(s), all.subspan(s * m, m), extrap_);
        });
    } else {
        qv::pool::for_each(r, 0, [&](std::size_t s) { evaluate_run(s, targets, all.subspan(s * m, m), deriv, sorted); });
    }
    return out;
}

}  // namespace qv::interpolate
