// Merit of a simulated store against a target store: for every target key,
// the simulated curve is woven once and compared with each target frame of
// the key, point by point (exactly where the frame's grid is a run of the
// simulated grid, else by linear interpolation held constant beyond the
// ends). Each entry adds its weighted sum of squared normalised residuals; a
// key the simulated store lacks costs a fixed penalty.
#pragma once

#include <span>

#include "core/result.hpp"
#include "spectralweave/target_weaver.hpp"

namespace qv::spectralweave {

// The simulated value at each point of `frame_nm`, taken from the simulated
// curve (grid_nm strictly increasing, values of equal length). Returns false
// when the frame lies entirely outside the simulated range (nothing written).
bool sample_simulated(std::span<const double> grid_nm, std::span<const double> values,
                      std::span<const double> frame_nm, std::span<double> out);

// The deviation of a simulated value from a normalised target: simulated x
// factor - target (linear, complex), log10 of the floored value x factor -
// target (log), or the difference wrapped into [-pi, pi] (phase).
double deviation(NormMode mode, double simulated, double target, double factor);

// The residual of a deviation r under a kind, tolerance s and half-width h
// (0 for none): e r/s; a r/s below the target, else 0; b r/s above it, else
// 0; r the excess beyond the half-width (or the tolerance without one) over
// s; c r/h inside the half-width, sqrt(((|r| - h)/s)^2 + 1) beyond it, r/s
// without one (continuous at |r| = h, where both have magnitude 1).
double scaled_residual(ResidualKind kind, double r, double s, double h);

// d deviation / d simulated: the factor (linear, complex), factor / (v ln 10)
// above the log floor and 0 on it (log), 1 (phase).
double deviation_slope(NormMode mode, double simulated, double factor);
// d scaled_residual / d r, kept beside the residual it differentiates (a
// NaN r gives NaN where a sign is taken).
double scaled_residual_slope(ResidualKind kind, double r, double s, double h);

// The merit contribution of one entry given the simulated values at its
// frame's points.
double entry_contribution(const TargetEntry& entry, std::span<const double> simulated);

// Scores the simulated store against every entry of the target store. A
// simulated curve whose woven grid is not strictly increasing (fragments on
// overlapping frames) is refused: it has no single value per wavelength.
Result<double> calculate_merit(const OpticalWeaver& simulated, const TargetWeaver& targets,
                               double missing_penalty);

}  // namespace qv::spectralweave
