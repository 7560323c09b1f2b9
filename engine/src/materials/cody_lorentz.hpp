// Cody-Lorentz model for amorphous semiconductors (Ferlauto et al., J. Appl.
// Phys. 92, 2424 (2002)): a Cody band edge times a Lorentz oscillator above
// the transition energy Et, and an Urbach tail below it that joins the band
// branch continuously at Et:
//   G(E)  = (E - Eg)^2 / ((E - Eg)^2 + Ep^2),
//   L(E)  = A Gamma E / ((E^2 - E0^2)^2 + Gamma^2 E^2)   (the reference's
//           amplitude A E0 is one parameter A here),
//   eps2  = sum_j G_j(E) L_j(E)                       for E >= Et (0 if E <= Eg),
//   eps2  = E1 (Et / E) exp((E - Et) / Eu)            for E < Et,
// with E1 the band branch at Et. eps1 from the Kramers-Kronig transform of
// kk.hpp plus eps_inf. Eg, Et, Eu in eV; rows of `osc` are (E0 [eV], A,
// Gamma [eV], Ep [eV]).
#pragma once

#include <span>

#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::cody_lorentz {

Status cody_lorentz_nk(std::span<const double> wavelength_nm, double eg, double et, double eu, const OscTable& osc,
                       double eps_inf, std::span<Nk> out);

// eps2 at each energy (eV), serially below PARALLEL_FROM energies.
vec<double> eps2_multi(std::span<const double> energies_ev, const OscTable& osc, double eg, double et, double eu);

}  // namespace qv::materials::cody_lorentz
