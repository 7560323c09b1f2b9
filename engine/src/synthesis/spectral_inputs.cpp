/*
 * Builds a design run's spectral inputs by folding the merit spec's needle targets on the grid,
 * with no simulated curves passed. It then copies the grid, the design sines of its angles, the
 * spec and the angles. A folding failure returns before anything is copied.
 */
#include "synthesis/spectral_inputs.hpp"

#include "synthesis/design_angles.hpp"

namespace qv::synthesis {

Result<SpectralInputs> SpectralInputs::from_spec(const MeritSpec& spec, std::span<const double> angles_deg,
                                                 std::span<const double> wavelengths_nm) {
    QV_ASSIGN_OR_RETURN(NeedleTargets targets, build_needle_targets(spec, angles_deg, wavelengths_nm, nullptr));
    SpectralInputs in;
    in.wavelengths.assign(wavelengths_nm.begin(), wavelengths_nm.end());
    in.sin_angles = design_sines(angles_deg);
    in.targets = std::move(targets);
    in.spec = spec;  // targets' arrays stay shared
    in.angles_deg.assign(angles_deg.begin(), angles_deg.end());
    return in;
}

}  // namespace qv::synthesis
