#include "synthesis/spectral_inputs.hpp"

#include <cmath>
#include <numbers>

namespace qv::synthesis {

Result<SpectralInputs> SpectralInputs::from_spec(const MeritSpec& spec, std::span<const double> angles_deg,
                                                 std::span<const double> wavelengths_nm) {
    QV_ASSIGN_OR_RETURN(NeedleTargets targets, build_needle_targets(spec, angles_deg, wavelengths_nm, nullptr));
    SpectralInputs in;
    in.wavelengths.assign(wavelengths_nm.begin(), wavelengths_nm.end());
    in.sin_angles.reserve(angles_deg.size());
    // (a x pi) / 180, not a x kDegToRad like the rest of the library: the two
    // round apart by an ulp at many angles (1.5, 3, 6 degrees ...), and the
    // needle values are fixed to this form's bits.
    for (double a : angles_deg) in.sin_angles.push_back(std::sin((a * std::numbers::pi) / 180.0));
    in.targets = std::move(targets);
    in.spec = spec;  // targets' arrays stay shared
    in.angles_deg.assign(angles_deg.begin(), angles_deg.end());
    return in;
}

}  // namespace qv::synthesis
