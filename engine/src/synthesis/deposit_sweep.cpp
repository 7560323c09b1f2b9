#include "synthesis/deposit_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "core/internal_error.hpp"
#include "smatrix/needle_operator.hpp"

namespace qv::synthesis {

namespace {

// 1 / (1 - r_back rho) with the star product's guard: a denominator below
// 1e-100 in size keeps its phase at 1e-100 (1e-300 for exactly 0).
qv::Complex guarded_inverse(qv::Complex d) {
    qv::Complex inv;
    if (reciprocal_in_range(d, inv)) return inv;
    double h = magnitude(d);
    if (h < 1e-100) {
        d = qv::Complex{1e-100 * d.re / (h + 1e-300), 1e-100 * d.im / (h + 1e-300)};
        d.re = d.re + 1e-300;
        h = magnitude(d);
    }
    return reciprocal(d, h);
}

// Flux through a medium is proportional to Re(eta); an evanescent outer
// medium carries none.
double real_flux(qv::Complex eta) { return eta.re < 1e-15 ? 0.0 : eta.re; }

}  // namespace

void DepositSweep::run(const DepositPoint& point, std::span<const std::size_t> films, DepositRows s, DepositRows p) {
    const std::size_t n_layers = point.n.size();
    check(n_layers >= 2, "deposit sweep: a stack needs two media");
    const std::size_t last = n_layers - 1;
    for (std::size_t f : films) check(f + 1 < last, "deposit sweep: a deposit row is not a film index");
    const double k0 = kTwoPi / point.wavelength_nm;

    check(point.n_inv.size() == n_layers, "deposit sweep: the index rows differ in length");
    media_.resize(n_layers);
    e_.assign(n_layers, qv::Complex{1.0, 0.0});
    rough_.assign(n_layers, smatrix::RoughFactors{});
    // The raw normal wave numbers k0 n_j cos_j go to the roughness; the
    // phases use Re kz + i|Im kz| (a medium never amplifies).
    for (std::size_t j = 0; j < n_layers; ++j) media_[j] = smatrix::medium(point.n[j], point.n_inv[j], point.kx, k0);
    for (std::size_t j = 1; j <= last; ++j) {
        const double sigma = qv::at(point.roughness.nm, j);
        const std::int32_t code = qv::at(point.roughness.codes, j);
        if (!(sigma <= 0.0) && code != 0)
            rough_[j] = smatrix::interface_roughness(media_[j - 1].kz, media_[j].kz, sigma, code);
    }
    for (smatrix::Medium& m : media_) m.kz.im = std::fabs(m.kz.im);
    // Films of 1e-12 nm or less do not propagate (as in the solver).
    for (std::size_t j = 1; j < last; ++j) {
        const double d = qv::at(point.thicknesses_nm, j);
        if (d > 1e-12) e_[j] = smatrix::propagation_factor(media_[j].kz, d);
    }

    polarisation(point, Polarisation::s, films, s);
    // At normal incidence the p admittances n / cos equal the s admittances
    // n cos bit for bit (cos is exactly 1): p is a copy of s.
    if (point.kx.re == 0.0 && point.kx.im == 0.0) {
        if (p.dr) std::copy_n(s.dr, films.size(), p.dr);
        if (p.dt) std::copy_n(s.dt, films.size(), p.dt);
        return;
    }
    polarisation(point, Polarisation::p, films, p);
}

void DepositSweep::polarisation(const DepositPoint& point, Polarisation pol, std::span<const std::size_t> films,
                                DepositRows out) {
    if (!out.dr && !out.dt) return;
    const std::size_t n_layers = point.n.size();
    const std::size_t last = n_layers - 1;
    iface_.resize(n_layers);
    auto eta = [&](std::size_t j) { return pol == Polarisation::s ? media_[j].eta_s : media_[j].eta_p; };
    const double flux_front = real_flux(eta(0));
    for (std::size_t j = 1; j <= last; ++j) iface_[j] = smatrix::interface_section(eta(j - 1), eta(j), rough_[j]);
    const double flux_back = real_flux(eta(last));
    const double flux = flux_front > 1e-15 ? flux_back / flux_front : 0.0;

    // Backward: rho, g, and the amplitudes r and t of the whole stack.
    rho_.resize(n_layers);
    g_.resize(n_layers);
    rho_[last] = qv::Complex{0.0, 0.0};
    qv::Complex t{1.0, 0.0};
    qv::Complex r;
    for (std::size_t j = last; j >= 1; --j) {
        const smatrix::Section& s = iface_[j];
        const qv::Complex g = guarded_inverse(1.0 - s.r_back * rho_[j]);
        g_[j] = g;
        const qv::Complex up = s.r_front + ((s.t_back * s.t_fwd) * rho_[j]) * g;
        t = (s.t_fwd * g) * t;
        if (j == 1) {
            r = up;
        } else {
            const qv::Complex e = e_[j - 1];
            rho_[j - 1] = (up * e) * e;
            t = e * t;
        }
    }

    // Forward: D = dr/d rho_k and W = d ln t / d rho_k through the
    // denominators above layer k.
    const smatrix::Section& top = iface_[1];
    qv::Complex dr_rho = (top.t_back * top.t_fwd) * square(g_[1]);
    qv::Complex dlnt_rho = top.r_back * g_[1];
    dr_.resize(n_layers);
    dt_.resize(n_layers);
    for (std::size_t k = 1; k < last; ++k) {
        const qv::Complex ikz{-media_[k].kz.im, media_[k].kz.re};
        const qv::Complex drho = 2.0 * (ikz * rho_[k]);  // d rho_k / d d_k
        dr_[k] = drho * dr_rho;
        dt_[k] = (ikz + drho * dlnt_rho) * t;
        const smatrix::Section& s = iface_[k + 1];
        const qv::Complex e = e_[k];
        const qv::Complex m = ((s.t_back * s.t_fwd) * square(g_[k + 1])) * (e * e);
        dr_rho = dr_rho * m;
        dlnt_rho = dlnt_rho * m + s.r_back * g_[k + 1];
    }
    for (std::size_t j = 0; j < films.size(); ++j) {
        const std::size_t k = films[j] + 1;
        if (out.dr) out.dr[j] = 2.0 * smatrix::detail::re_inner(r, dr_[k]);
        if (out.dt) out.dt[j] = 2.0 * flux * smatrix::detail::re_inner(t, dt_[k]);
    }
}

}  // namespace qv::synthesis
