#include "materials/cody_lorentz.hpp"

#include "materials/kk.hpp"

namespace qv::materials::cody_lorentz {

namespace {

// One row's Lorentz factor at e, scaled by the band-edge factor g.
double lorentz_term(double g, double a, double gamma, double e0, double e) {
    const double ge = gamma * e;
    const double t = e * e - e0 * e0;
    return ((g * a) * ge) / (ge * ge + t * t);
}

double band_factor(double e, double eg, double ep) {
    const double d = e - eg;
    const double d2 = d * d;
    return d2 / (ep * ep + d2);
}

double band_sum(const OscTable& osc, double e, double eg) {
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows(); ++r)
        sum += lorentz_term(band_factor(e, eg, osc(r, 3)), osc(r, 1), osc(r, 2), osc(r, 0), e);
    return sum;
}

}  // namespace

vec<double> eps2_multi(std::span<const double> energies_ev, const OscTable& osc, double eg, double et, double eu) {
    osc.require_columns(4);
    // eps2 of the band branch at Et, where the Urbach tail takes over. With
    // Et at or below the gap the band factor is taken as zero.
    double e1 = 0.0;
    if (et > eg) {
        e1 = band_sum(osc, et, eg);
    } else {
        for (std::size_t r = 0; r < osc.rows(); ++r) e1 += lorentz_term(0.0, osc(r, 1), osc(r, 2), osc(r, 0), et);
    }
    const double inv_eu = 1.0 / eu;
    vec<double> eps2(energies_ev.size());
    map_each(energies_ev.size(), [&](std::size_t i) {
        const double e = energies_ev[i];
        double v;
        if (e >= et) v = e > eg ? band_sum(osc, e, eg) : 0.0;
        else v = e > 1e-9 ? std::exp((e - et) * inv_eu) * ((et / e) * e1) : 0.0;
        eps2[i] = v;
    });
    return eps2;
}

Status cody_lorentz_nk(std::span<const double> wavelength_nm, double eg, double et, double eu, const OscTable& osc,
                       double eps_inf, std::span<Nk> out) {
    return kk::model_nk(wavelength_nm, eps_inf,
                        [&](std::span<const double> e) { return eps2_multi(e, osc, eg, et, eu); }, out);
}

}  // namespace qv::materials::cody_lorentz
