// Sellmeier dispersion for transparent dielectrics, up to three terms, with or
// without an Urbach absorption tail:
//   n^2 = 1 + sum_j B_j lambda^2 / (lambda^2 - C_j)   (lambda in um; B_j
//   dimensionless, C_j in um^2, each C_j the square of a resonance wavelength),
// k = 0 or the Urbach tail of common.hpp. Terms 1 and 2 are always present;
// term 3 drops out when B3 == 0 (Sellmeier, 1871; Malitson, JOSA 55, 1205
// (1965) for fused silica).
//
// Between a resonance and the wavelength where n^2 returns through zero the
// sum is negative and n is NaN; exactly on a resonance it is infinite. The
// models return those values as they are; `sellmeier_domain_check` explains
// the first one in words so callers can refuse the grid.
#pragma once

#include <span>

#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::sellmeier {

void sellmeier_nk(std::span<const double> wavelength_nm, double b1, double c1, double b2, double c2, double b3,
                  double c3, std::span<Nk> out);

// alpha0 in 1/m, eu in eV, lambda_g in nm (the band-gap wavelength).
void sellmeier_urbach_nk(std::span<const double> wavelength_nm, double b1, double c1, double b2, double c2,
                         double b3, double c3, double alpha0, double eu, double lambda_g, std::span<Nk> out);

// Success when every n of `nk` (computed on `wavelength_nm`) is finite;
// otherwise an error text naming the first wavelength in array order where it
// is not, why, and where the resonances of these coefficients lie.
Status sellmeier_domain_check(std::span<const Nk> nk, std::span<const double> wavelength_nm, double c1, double c2,
                              double b3, double c3);

}  // namespace qv::materials::sellmeier
