/*
 * Evaluates Forouhi-Bloomer n and k at each wavelength through map_nk. The wavelength becomes a
 * photon energy, n starts at n_inf and k at zero, and add_term adds one oscillator row at a time.
 * The metal form adds its free-electron term at Eg = 0 before the table rows.
 */
#include "materials/forouhi_bloomer.hpp"

namespace qv::materials::forouhi_bloomer {

namespace {

// Adds the n and k contributions of one term (eg, a, b, c) at energy e.
void add_term(double e, double eg, double a, double b, double c, double& n, double& k) {
    // Example: Eg = 1, A = 0.1, B = 4, C = 5 at E = 2 gives Q = 1, denominator 1, B0 = 0 and C0 =
    // 0.2, so n gains 0.2 and k gains 0.1.
    const double q2 = 4.0 * c - b * b;
    const double q = q2 <= 1e-12 ? 1e-6 : std::sqrt(q2) * 0.5;  // a NaN takes the square root
    double den = (e * e - e * b) + c;
    if (std::fabs(den) < 1e-15) den = 1e-15;
    const double a_q = a / q;
    const double b0 = ((((eg * b - b * b * 0.5) - eg * eg) + c) * a_q);
    const double c0 = ((eg * eg + c) * (b * 0.5) - c * (eg * 2.0)) * a_q;
    n += (b0 * e + c0) / den;
    // Below the gap, a row adds to n only.
    if (e >= eg) k += ((e - eg) * a) * (e - eg) / den;
}

void add_rows(const OscTable& ib, double e, double& n, double& k) {
    for (std::size_t r = 0; r < ib.rows(); ++r) add_term(e, ib(r, 0), ib(r, 1), ib(r, 2), ib(r, 3), n, k);
}

}  // namespace

void fb_interband_nk(std::span<const double> wavelength_nm, const OscTable& ib, double n_inf, std::span<Nk> out) {
    if (!wavelength_nm.empty()) ib.require_columns(4);
    map_nk(wavelength_nm, out, [&ib, n_inf](double wl) {
        const double e = energy_ev(wl);
        double n = n_inf, k = 0.0;
        add_rows(ib, e, n, k);
        return Nk(n, k);
    });
}

void fb_metal_nk(std::span<const double> wavelength_nm, std::span<const double> fe, const OscTable& ib, double n_inf,
                 std::span<Nk> out) {
    const double a_fe = at(fe, 0), b_fe = at(fe, 1), c_fe = at(fe, 2);
    if (!wavelength_nm.empty()) ib.require_columns(4);
    // A zero or negative A_fe also drops the free-electron term.
    const bool free_electrons = a_fe > 0.0;  // a NaN leaves the term out
    map_nk(wavelength_nm, out, [&ib, n_inf, free_electrons, a_fe, b_fe, c_fe](double wl) {
        const double e = energy_ev(wl);
        double n = n_inf, k = 0.0;
        if (free_electrons) add_term(e, 0.0, a_fe, b_fe, c_fe, n, k);
        add_rows(ib, e, n, k);
        return Nk(n, k);
    });
}

}  // namespace qv::materials::forouhi_bloomer
