// Lorentz oscillators: a sum of damped harmonic resonances over photon energy,
//   eps(E) = eps_inf + sum_j f_j E0_j^2 / (E0_j^2 - E^2 - i Gamma_j E),
// N = sqrt(eps) (principal root). Rows of `osc` are (E0 [eV], Gamma [eV],
// f [dimensionless]); f > 0 and Gamma > 0 give Im eps > 0 (absorption) at
// E > 0. See Fujiwara, Spectroscopic Ellipsometry (Wiley 2007), sec. 5.3.
#pragma once

#include <span>

#include "materials/common.hpp"

namespace qv::materials::lorentz {

void lorentz_nk(std::span<const double> wavelength_nm, const OscTable& osc, double eps_inf, std::span<Nk> out);

namespace detail {

// Adds every Lorentz row of `osc` at energy e to (re, im), in row order.
// The caller has checked that rows have at least 3 columns.
inline void add_lorentz_terms(const OscTable& osc, double e, double& re, double& im) {
    for (std::size_t r = 0; r < osc.rows(); ++r) {
        const double e0 = osc(r, 0), gamma = osc(r, 1), f = osc(r, 2);
        const double t = e0 * e0 - e * e;
        const double w = -e * gamma;
        const double a = f * (e0 * e0);
        const double d = w * w + t * t;
        re += a * t / d;
        im += -(a * w) / d;
    }
}

}  // namespace detail

}  // namespace qv::materials::lorentz
