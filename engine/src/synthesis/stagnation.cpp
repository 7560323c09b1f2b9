/*
 * Implements the stagnation tests over the recorded merits in `history`. `check` waits until there
 * are at least `window` merits. It then asks `consecutive_up`, `oscillation_fraction` and
 * `relative_gradient` in that order, and the first test that trips gives the verdict. Each measure
 * reads only `history` and the settings, and `summary` reports the same three measures.
 */
#include "synthesis/stagnation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "synthesis/exp_text.hpp"

namespace qv::synthesis {

StagnationDetector StagnationDetector::with_settings(std::uint64_t window, double gradient_tol,
                                                     double oscillation_ratio, std::uint64_t divergence_count) {
    StagnationDetector d;
    // A window of one would leave a one-merit tail whose gradient is 0, so `check` would report a
    // plateau on every call whenever `gradient_tol` is positive.
    d.window = std::max<std::uint64_t>(window, 2);
    d.gradient_tol = gradient_tol;
    d.oscillation_ratio = oscillation_ratio;
    d.divergence_count = std::max<std::uint64_t>(divergence_count, 2);
    return d;
}

std::uint64_t StagnationDetector::consecutive_up() const noexcept {
    std::uint64_t count = 0;
    // Example: history {3, 2, 2, 4} gives 4 >= 2 and 2 >= 2, then stops at 2 >= 3, so the count is
    // 2.
    for (std::size_t i = history.size(); i >= 2; --i) {
        // `>=` is false for an unordered pair, so a NaN ends the walk too.
        if (!(history[i - 1] >= history[i - 2])) break;
        ++count;
    }
    return count;
}

namespace {

// The trailing min(n, window) merits.
std::span<const double> tail(const qv::vec<double>& h, std::uint64_t window) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(h.size(), window));
    // m never exceeds `h.size()`, so the offset stays in range.
    return std::span<const double>(h).subspan(h.size() - m);
}

}  // namespace

double StagnationDetector::oscillation_fraction() const {
    // With fewer than three merits there is at most one step, so there is at most one sign.
    if (history.size() < 3) return 0.0;
    const auto y = tail(history, window);
    qv::vec<int> signs;
    signs.reserve(y.size());
    for (std::size_t i = 1; i < y.size(); ++i) {
        const double d = y[i] - y[i - 1];
        if (d > 0.0) signs.push_back(1);
        else if (d < 0.0) signs.push_back(-1);
        // Equal neighbours and NaN steps carry no sign.
    }
    if (signs.size() < 2) return 0.0;
    std::size_t changes = 0;
    for (std::size_t i = 1; i < signs.size(); ++i)
        if (signs[i] != signs[i - 1]) ++changes;
    // Example: merits 5, 4, 6, 3, 7 give the signs -, +, -, +, so 3 changes over 3 pairs gives
    // 1.0.
    return static_cast<double>(changes) / static_cast<double>(signs.size() - 1);
}

double StagnationDetector::relative_gradient() const noexcept {
    if (history.size() < 2) return -std::numeric_limits<double>::infinity();
    const auto y = tail(history, window);
    const double m = static_cast<double>(y.size());
    double ybar = 0.0;
    for (double v : y) ybar += v;
    ybar /= m;
    // kbar is the mean of positions 0..m-1. Example: y = {10, 9, 8} gives ybar 9, kbar 1, num -2
    // and den 2, so the slope is -1 and the result is -1/9.
    const double kbar = (m - 1.0) * 0.5;
    double num = 0.0, den = 0.0;
    for (std::size_t k = 0; k < y.size(); ++k) {
        const double dk = static_cast<double>(k) - kbar;
        num += dk * (y[k] - ybar);
        den += dk * dk;
    }
    if (ybar == 0.0 || den == 0.0) return 0.0;
    return num / den / std::fabs(ybar);
}

std::optional<Termination> StagnationDetector::check() const {
    if (history.size() < window) return std::nullopt;
    if (consecutive_up() >= divergence_count) return Termination::StagnationDivergence;
    if (oscillation_fraction() >= oscillation_ratio) return Termination::StagnationOscillation;
    const double g = relative_gradient();
    // A NaN gradient passes neither comparison.
    if (g > 0.0 || std::fabs(g) < gradient_tol) return Termination::StagnationPlateau;
    return std::nullopt;
}

namespace {

// Sign, one digit, two decimals, "e", the exponent without padding:
// +1.25e-3, -4.00e0; minus infinity as -inf.
std::string signed_exp2(double v) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "+inf";
    if (std::isnan(v)) return "NaN";
    return exp_text(v, 2, true);
}

}  // namespace

std::string StagnationDetector::summary() const {
    // Rounded to a whole percent.
    const double pct = std::round(oscillation_fraction() * 100.0);
    return qv::format("StagnationDetector(samples={}, gradient={}, oscillation={}%, consecutive_up={})",
                      static_cast<std::uint64_t>(history.size()), signed_exp2(relative_gradient()),
                      static_cast<std::int64_t>(pct), consecutive_up());
}

}  // namespace qv::synthesis
