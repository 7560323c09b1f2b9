/*
 * Starts each wavelength from eps_inf, adds every oscillator row at that photon energy and returns
 * the principal root of the sum.
 */
#include "materials/lorentz.hpp"

namespace qv::materials::lorentz {

void lorentz_nk(std::span<const double> wavelength_nm, const OscTable& osc, double eps_inf, std::span<Nk> out) {
    if (!wavelength_nm.empty()) osc.require_columns(3);
    map_nk(wavelength_nm, out, [&osc, eps_inf](double wl) {
        const double e = energy_ev(wl);
        double re = eps_inf, im = 0.0;
        detail::add_lorentz_terms(osc, e, re, im);
        return principal_sqrt({re, im});
    });
}

}  // namespace qv::materials::lorentz
