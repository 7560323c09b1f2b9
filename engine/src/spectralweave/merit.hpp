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

// The merit contribution of one entry given the simulated values at its
// frame's points.
double entry_contribution(const TargetEntry& entry, std::span<const double> simulated);

// Scores the simulated store against every entry of the target store. A
// simulated curve whose woven grid is not strictly increasing (fragments on
// overlapping frames) is refused: it has no single value per wavelength.
Result<double> calculate_merit(const OpticalWeaver& simulated, const TargetWeaver& targets,
                               double missing_penalty);

}  // namespace qv::spectralweave
