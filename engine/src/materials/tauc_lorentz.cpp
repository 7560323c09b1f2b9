/*
 * Computes n and k of the Tauc-Lorentz model. eps2 is summed over the oscillator rows at each
 * photon energy, and kk::model_nk turns that eps2 callback into n and k on the wavelength grid.
 */
#include "materials/tauc_lorentz.hpp"

#include "materials/kk.hpp"

namespace qv::materials::tauc_lorentz {

namespace {

double eps2_at(double e, const OscTable& osc, double eg) {
    // The gap test comes before the column check, so energies at or below Eg return 0 without
    // touching the table.
    if (e <= eg) return 0.0;
    osc.require_columns(3);
    const double d = e - eg;
    const double d2 = d * d;
    const double e2 = e * e;
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows(); ++r) {
        const double a = osc(r, 0), e0 = osc(r, 1), c = osc(r, 2);
        const double t = e2 - e0 * e0;
        // This is the header formula with (E - Eg)^2 held in d2 and E^2 - E0^2 held in t.
        sum += (((e0 * a) * c) * d2) / (((c * c) * e2 + t * t) * e);
    }
    return sum;
}

}  // namespace

vec<double> eps2_multi(std::span<const double> energies_ev, const OscTable& osc, double eg) {
    vec<double> eps2(energies_ev.size());
    map_each(energies_ev.size(), [&](std::size_t i) { eps2[i] = eps2_at(energies_ev[i], osc, eg); });
    return eps2;
}

Status tauc_lorentz_nk(std::span<const double> wavelength_nm, double eg, const OscTable& osc, double eps_inf,
                       std::span<Nk> out) {
    return kk::model_nk(wavelength_nm, eps_inf,
                        [&](std::span<const double> e) { return eps2_multi(e, osc, eg); }, out);
}

}  // namespace qv::materials::tauc_lorentz
