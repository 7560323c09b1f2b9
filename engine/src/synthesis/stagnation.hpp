// Watches the merit recorded after each macro cycle of a design run and says
// when more cycles are not worth running: the merit keeps getting worse
// (divergence), flips between better and worse (oscillation), or trends flat
// or upward over a trailing window (plateau).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/alloc.hpp"
#include "synthesis/termination.hpp"

namespace qv::synthesis {

struct StagnationDetector {
    // Recorded merits, oldest first; the macro loop empties it at the start of
    // a run and appends one merit per recorded cycle.
    qv::vec<double> history;
    std::uint64_t window = 5;            // trailing merits of the plateau and oscillation tests (>= 2)
    double gradient_tol = 1e-4;          // relative slope below which the trend is flat
    double oscillation_ratio = 0.75;     // fraction of sign changes that counts as oscillating
    std::uint64_t divergence_count = 3;  // trailing non-improving steps that count as diverging (>= 2)

    // Built from the run settings; window and divergence count are raised to 2.
    static StagnationDetector with_settings(std::uint64_t window, double gradient_tol, double oscillation_ratio,
                                            std::uint64_t divergence_count);

    // No verdict until the window is full; then divergence, oscillation and
    // plateau are tested in that order.
    std::optional<Termination> check() const;
    // "StagnationDetector(samples=5, gradient=-4.21e-3, oscillation=100%, consecutive_up=1)".
    std::string summary() const;

    // Walking back from the newest merit, the steps that did not improve
    // (a merit >= the one before); a NaN comparison stops the walk.
    std::uint64_t consecutive_up() const noexcept;
    // Over the trailing window: the share of neighbouring non-zero step signs
    // that differ; 0 below three merits or two signs.
    double oscillation_fraction() const;
    // Least-squares slope of the trailing window over its positions, divided
    // by |mean|; positive when the merit rises. -inf below two merits, 0 for
    // a zero mean.
    double relative_gradient() const noexcept;
};

}  // namespace qv::synthesis
