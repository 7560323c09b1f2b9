/*
 * Computes n and k of the UBF model. eps2 is summed over the rows at each photon energy, and that
 * callback goes to kk::model_nk for the Kramers-Kronig step; eps2_at also serves single energies.
 */
#include "materials/ubf.hpp"

#include "materials/kk.hpp"

namespace qv::materials::ubf {

namespace {

double softplus_edge(double s) {
    // Example: s = 0 gives ln 2, about 0.693. E 0.5 eV above Eg with 1/Eu = 20 gives s = 10 and S
    // about 10.00005.
    if (s > 50.0) return s;
    if (s < -50.0) return 0.0;
    return std::log(std::exp(s) + 1.0);
}

// S^gamma, with the common exponents taken exactly.
double edge_power(double s, double gamma) {
    if (gamma == 2.0) return s * s;
    if (gamma == 0.5) return std::sqrt(s);
    if (gamma == 1.0) return s;
    return std::pow(s, gamma);
}

}  // namespace

double eps2_at(const OscTable& osc, double e) {
    // Energies below 1e-9 eV give 0, which keeps the 1/E factor finite. An empty table also gives
    // 0 before its column count is checked.
    if (e < 1e-9 || osc.rows() == 0) return 0.0;
    osc.require_columns(6);
    double sum = 0.0;
    for (std::size_t r = 0; r < osc.rows(); ++r) {
        const double eg = osc(r, 0), ec = osc(r, 1), inv_eu = osc(r, 2);
        // Column 4 is the band's broadening (Gamma in the formula) and column 5 is the exponent
        // applied to the softplus edge.
        const double a = osc(r, 3), gamma = osc(r, 4), expo = osc(r, 5);
        const double sg = edge_power(softplus_edge((e - eg) * inv_eu), expo);
        const double ge = gamma * e;
        const double t = e * e - ec * ec;
        sum += ((a / e) * sg) * ((ec * ge) / (ge * ge + t * t));
    }
    return sum;
}

vec<double> eps2_monolog(std::span<const double> energies_ev, const OscTable& osc) {
    vec<double> eps2(energies_ev.size());
    map_each(energies_ev.size(), [&](std::size_t i) { eps2[i] = eps2_at(osc, energies_ev[i]); });
    return eps2;
}

Status ubf_nk(std::span<const double> wavelength_nm, const OscTable& osc, double eps_inf, std::span<Nk> out) {
    return kk::model_nk(wavelength_nm, eps_inf, [&](std::span<const double> e) { return eps2_monolog(e, osc); },
                        out);
}

}  // namespace qv::materials::ubf
