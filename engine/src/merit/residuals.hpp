// Scoring simulated curves against a MeritSpec. The residuals of
// one key group (its targets in list order, each point in wavelength order or
// one value for an integral target, then its colour demands) are written
// into a span the caller owns; the merit is the sum of their squares with a
// fixed penalty per group that cannot be evaluated. The residual vector has
// exactly n_residuals() entries, ordered by key index.
//
// A group cannot be evaluated when its curve row (or a companion row of an
// absorptance, or the complex row of a phase target) is absent, when no
// simulated angle matches the key's angle, when a target lies wholly outside
// the simulated wavelengths, or when a colour demand fails on the curve. All
// functions are reentrant: any number of threads may score one MeritSpec
// and one SimCurves at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "merit/merit_spec.hpp"

namespace qv::synthesis {

// Two angles (degrees) match when |simulated - key| <= |key| x 1e-5 + 1e-8,
// the tolerance with which compiled targets are matched too.
bool angles_match(double simulated_deg, double key_deg) noexcept;
// The simulated angle nearest the key's (the first on a tie), when it
// matches; a key angle that matches none has no simulated curve.
std::optional<std::size_t> matching_angle(std::span<const double> angles, double key_deg);

struct GroupOutcome {
    enum class Reason : std::uint8_t {
        None = 0,
        NoRow,        // the curve's row (or a companion row) is not stored
        NoAngle,      // no simulated angle matches the key's angle
        NoOverlap,    // a target lies outside the simulated wavelengths
        ColorFailed,  // a colour demand cannot be evaluated on the curve
    };
    std::uint8_t curve = kNoCurve;  // the key's curve when the group failed
    Reason reason = Reason::None;
    // With NoOverlap the target's index in targets(), with ColorFailed the
    // demand's index in color_demands().
    std::size_t item = 0;
    std::size_t key = 0;

    bool ok() const noexcept { return curve == kNoCurve; }
};

// Writes group k's group_size(k) residuals into `out` (exactly that long).
// On failure the content of `out` is unspecified.
GroupOutcome residuals_into(const MeritSpec& spec, const SimCurves& sim, std::size_t k, std::span<double> out);

// The whole residual vector into `out` (exactly n_residuals() long); stops at
// the first group that cannot be evaluated.
GroupOutcome residuals(const MeritSpec& spec, const SimCurves& sim, std::span<double> out);

// What a failed outcome means, for error texts: "missing curve for demand
// {curve}", with the reason after a colon unless the row itself is absent.
std::string describe_missing(const MeritSpec& spec, const SimCurves& sim, const GroupOutcome& outcome);

// Sum over groups of the squared residuals, missing_penalty for a group that
// cannot be evaluated. Allocates only inside colour demands.
double merit(const MeritSpec& spec, const SimCurves& sim, double missing_penalty);

// One entry of a curve's derivative with respect to a design parameter.
struct Sensitivity {
    std::uint8_t curve = 0;
    double value = 0.0;
};
// The column of a parameter; with a split fraction alpha it spreads over
// column (1 - alpha) and column + 1 (alpha).
struct ParamDescriptor {
    std::uint64_t column = 0;
    std::optional<double> split;
};
struct JacobianTerm {
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    double value = 0.0;
    std::uint8_t curve = 0;
};

// Appends the chain-rule terms entry x scale of one residual row; exact
// zeros are left out.
void push_terms(qv::vec<JacobianTerm>& terms, std::span<const Sensitivity> entries, std::uint64_t row,
                const ParamDescriptor& parameter, double scale);

}  // namespace qv::synthesis
