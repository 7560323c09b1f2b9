// Forouhi-Bloomer dispersion for amorphous semiconductors and dielectrics
// (Forouhi & Bloomer, Phys. Rev. B 34, 7018 (1986); metal form with a
// free-electron term at Eg = 0, Phys. Rev. B 38, 1865 (1988)):
//   k(E) = sum_j A_j (E - Eg_j)^2 / (E^2 - B_j E + C_j)        for E >= Eg_j,
//   n(E) = n_inf + sum_j (B0_j E + C0_j) / (E^2 - B_j E + C_j),
//   B0 = (A/Q)(Eg B - B^2/2 - Eg^2 + C), C0 = (A/Q)((Eg^2 + C) B/2 - 2 Eg C),
//   Q = sqrt(4C - B^2) / 2.
// Rows of `ib` are (Eg [eV], A, B [eV], C [eV^2]); n and k are built
// directly, without a square root. Two guards keep the divisors finite for
// degenerate rows: Q = 1e-6 where 4C - B^2 <= 1e-12 (no real broadening), and
// a denominator below 1e-15 in magnitude is replaced by +1e-15.
#pragma once

#include <span>

#include "materials/common.hpp"

namespace qv::materials::forouhi_bloomer {

void fb_interband_nk(std::span<const double> wavelength_nm, const OscTable& ib, double n_inf, std::span<Nk> out);

// `fe` holds the free-electron term (A_fe, B_fe, C_fe), added as a row at
// Eg = 0 when A_fe > 0; at least 3 values.
void fb_metal_nk(std::span<const double> wavelength_nm, std::span<const double> fe, const OscTable& ib, double n_inf,
                 std::span<Nk> out);

}  // namespace qv::materials::forouhi_bloomer
