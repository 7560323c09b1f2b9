// Drude free carriers, alone or with Lorentz oscillators:
//   eps(E) = eps_inf - omega_p^2 / (E^2 + i g E) [+ Lorentz rows],
// omega_p the plasma energy and g the damping (both eV); N = sqrt(eps).
// E carries an offset of 1e-12 eV so that E = 0 (an infinite wavelength)
// gives a large finite permittivity instead of 0/0; the Lorentz rows of
// `drude_lorentz_nk` see the same offset energy. Rows of `osc` as in
// lorentz.hpp. See Fujiwara, Spectroscopic Ellipsometry, sec. 5.3.
#pragma once

#include <span>

#include "materials/common.hpp"

namespace qv::materials::drude {

void drude_nk(std::span<const double> wavelength_nm, double omega_p, double gamma, double eps_inf, std::span<Nk> out);

void drude_lorentz_nk(std::span<const double> wavelength_nm, const OscTable& osc, double omega_p, double gamma_d,
                      double eps_inf, std::span<Nk> out);

}  // namespace qv::materials::drude
