// The spectral part of a design run: the grid, the needle demands folded
// without simulated curves, and the copies of the grid and of the merit
// MeritSpec from which the needle cycles refold the demands against the
// current design.
#pragma once

#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "merit/merit_spec.hpp"
#include "synthesis/needle_targets.hpp"

namespace qv::synthesis {

struct SpectralInputs {
    qv::vec<double> wavelengths;  // nm
    qv::vec<double> sin_angles;   // design_sines of the angles (design_angles.hpp)
    NeedleTargets targets;
    MeritSpec spec;
    qv::vec<double> angles_deg;

    // Folds the merit spec on the grid (every demand as an exact one, no colour
    // demands) and copies the grid and the merit spec.
    static Result<SpectralInputs> from_spec(const MeritSpec& spec, std::span<const double> angles_deg,
                                            std::span<const double> wavelengths_nm);
};

}  // namespace qv::synthesis
