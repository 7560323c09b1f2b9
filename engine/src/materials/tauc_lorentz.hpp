// Tauc-Lorentz model for amorphous semiconductors and dielectrics (Jellison &
// Modine, Appl. Phys. Lett. 69, 371 (1996); erratum 69, 2137):
//   eps2(E) = sum_j A_j E0_j C_j (E - Eg)^2 / ((E^2 - E0_j^2)^2 + C_j^2 E^2) / E
//             for E > Eg, 0 at and below the gap,
// eps1 from the Kramers-Kronig transform of kk.hpp plus eps_inf. Eg is the
// Tauc gap (eV); rows of `osc` are (A [eV], E0 [eV] the peak, C [eV] the
// broadening). Wavelengths whose photon energy lies outside the transform's
// grid (0.01 eV to 80 eV) are refused.
#pragma once

#include <span>

#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::tauc_lorentz {

Status tauc_lorentz_nk(std::span<const double> wavelength_nm, double eg, const OscTable& osc, double eps_inf,
                       std::span<Nk> out);

// eps2 at each energy (eV), serially below PARALLEL_FROM energies.
vec<double> eps2_multi(std::span<const double> energies_ev, const OscTable& osc, double eg);

}  // namespace qv::materials::tauc_lorentz
