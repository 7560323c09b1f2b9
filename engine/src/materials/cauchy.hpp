// Cauchy dispersion for transparent dielectrics, with or without an Urbach
// absorption tail:
//   n = A + B / lambda^2 + C / lambda^4   (lambda in um; A dimensionless,
//   B in um^2, C in um^4), k = 0 or the Urbach tail of common.hpp.
// Valid well away from absorption bands (Cauchy, 1836; Jenkins & White,
// Fundamentals of Optics, ch. 23).
#pragma once

#include <span>

#include "materials/common.hpp"

namespace qv::materials::cauchy {

void cauchy_nk(std::span<const double> wavelength_nm, double a, double b, double c, std::span<Nk> out);

// alpha0 in 1/m, eu in eV, lambda_g in nm (the band-gap wavelength).
void cauchy_urbach_nk(std::span<const double> wavelength_nm, double a, double b, double c, double alpha0, double eu,
                      double lambda_g, std::span<Nk> out);

}  // namespace qv::materials::cauchy
