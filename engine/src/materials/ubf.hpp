// UBF model: absorption bands each with its own smooth Urbach-like edge
// ("monolog" form), for amorphous and nanocrystalline films. Per row
// (Eg, Ec, 1/Eu, A, Gamma, gamma), all energies in eV:
//   S(E)  = ln(1 + exp((E - Eg) / Eu))   (softplus: an exponential Urbach tail
//           below Eg, linear above it),
//   eps2  = sum_j (A / E) S(E)^gamma Ec Gamma E / ((E^2 - Ec^2)^2 + Gamma^2 E^2),
// eps1 from the Kramers-Kronig transform of kk.hpp plus eps_inf. The rows
// carry the reciprocal Urbach width 1/Eu (per eV), so an edge can be made
// sharp without dividing by a small number. The softplus is taken as its
// asymptotes beyond |s| = 50, where exp(s) would only add rounding or
// overflow: S = s above 50, S = 0 below -50.
#pragma once

#include <span>

#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::ubf {

Status ubf_nk(std::span<const double> wavelength_nm, const OscTable& osc, double eps_inf, std::span<Nk> out);

// eps2 at one energy (eV), and at each energy of an array (serially below
// PARALLEL_FROM energies).
double eps2_at(const OscTable& osc, double energy_ev);
vec<double> eps2_monolog(std::span<const double> energies_ev, const OscTable& osc);

}  // namespace qv::materials::ubf
