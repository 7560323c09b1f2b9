#include "materials/drude.hpp"

#include "materials/lorentz.hpp"

namespace qv::materials::drude {

namespace {

// Energy with the offset that keeps E^2 + i g E away from zero.
double offset_energy_ev(double wavelength_nm) { return energy_ev(wavelength_nm) + 1e-12; }

// eps_inf plus the Drude term at energy e, written as
// eps_inf - wp2 E^2 / m + i wp2 g E / m with m = (g E)^2 + E^4.
void drude_eps(double e, double wp2, double g, double eps_inf, double& re, double& im) {
    const double p = g * e;
    const double e2 = e * e;
    const double m = p * p + e2 * e2;
    re = eps_inf - (wp2 * e2) / m;
    im = (wp2 * p) / m;
}

}  // namespace

void drude_nk(std::span<const double> wavelength_nm, double omega_p, double gamma, double eps_inf, std::span<Nk> out) {
    const double wp2 = omega_p * omega_p;
    map_nk(wavelength_nm, out, [=](double wl) {
        double re, im;
        drude_eps(offset_energy_ev(wl), wp2, gamma, eps_inf, re, im);
        return principal_sqrt({re, im});
    });
}

void drude_lorentz_nk(std::span<const double> wavelength_nm, const OscTable& osc, double omega_p, double gamma_d,
                      double eps_inf, std::span<Nk> out) {
    if (!wavelength_nm.empty()) osc.require_columns(3);
    const double wp2 = omega_p * omega_p;
    map_nk(wavelength_nm, out, [&osc, wp2, gamma_d, eps_inf](double wl) {
        const double e = offset_energy_ev(wl);
        double re, im;
        drude_eps(e, wp2, gamma_d, eps_inf, re, im);
        lorentz::detail::add_lorentz_terms(osc, e, re, im);
        return principal_sqrt({re, im});
    });
}

}  // namespace qv::materials::drude
