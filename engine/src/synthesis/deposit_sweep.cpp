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
    e2_.assign(n_layers, qv::Complex{1.0, 0.0});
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
    // Films of 1e-12 nm or less do not propagate (as in the solver): e is
    // the single pass exp(i kz d), e2 the round trip.
    for (std::size_t j = 1; j < last; ++j) {
        const double d = qv::at(point.thicknesses_nm, j);
        if (d > 1e-12) {
            e_[j] = smatrix::propagation_factor(media_[j].kz, d);
            e2_[j] = square(e_[j]);
        }
    }

    const bool want_s = s.dr || s.dt, want_p = p.dr || p.dt;
    const bool want_t = s.dt || p.dt;
    // At normal incidence the p admittances n / cos equal the s admittances
    // n cos bit for bit (cos is exactly 1): p is a copy of s.
    if (point.kx.re == 0.0 && point.kx.im == 0.0) {
        if (!want_s && !want_p) return;
        const DepositRows first = want_s ? s : p;
        const Polarisation one[1] = {Polarisation::s};
        const DepositRows rows[1] = {first};
        if (want_t)
            sweep<1, true>(point, one, films, rows);
        else
            sweep<1, false>(point, one, films, rows);
        if (want_s && want_p) {
            if (p.dr) std::copy_n(s.dr, films.size(), p.dr);
            if (p.dt) std::copy_n(s.dt, films.size(), p.dt);
        }
        return;
    }
    if (want_s && want_p) {
        const Polarisation both[2] = {Polarisation::s, Polarisation::p};
        const DepositRows rows[2] = {s, p};
        if (want_t)
            sweep<2, true>(point, both, films, rows);
        else
            sweep<2, false>(point, both, films, rows);
        return;
    }
    if (!want_s && !want_p) return;
    const Polarisation one[1] = {want_s ? Polarisation::s : Polarisation::p};
    const DepositRows rows[1] = {want_s ? s : p};
    if (want_t)
        sweep<1, true>(point, one, films, rows);
    else
        sweep<1, false>(point, one, films, rows);
}

// The polarisations run side by side, layer by layer: their chains are
// independent, so their divisions overlap. Each polarisation's values are
// the same whether it runs alone or with the other.
template <std::size_t NP, bool WantT>
void DepositSweep::sweep(const DepositPoint& point, const Polarisation (&pols)[NP], std::span<const std::size_t> films,
                         const DepositRows (&out)[NP]) {
    const std::size_t n_layers = point.n.size();
    const std::size_t last = n_layers - 1;
    iface_.resize(NP * n_layers);
    rho_.resize(NP * n_layers);
    g_.resize(NP * n_layers);
    dr_.resize(NP * n_layers);
    dt_.resize(NP * n_layers);
    double flux[NP];
    for (std::size_t q = 0; q < NP; ++q) {
        const bool s_pol = pols[q] == Polarisation::s;
        auto eta = [&](std::size_t j) { return s_pol ? media_[j].eta_s : media_[j].eta_p; };
        smatrix::Section* iface = iface_.data() + q * n_layers;
        for (std::size_t j = 1; j <= last; ++j) iface[j] = smatrix::interface_section(eta(j - 1), eta(j), rough_[j]);
        const double front = real_flux(eta(0));
        flux[q] = front > 1e-15 ? real_flux(eta(last)) / front : 0.0;
    }

    // Backward: rho, g, and the amplitudes r and t of the whole stack.
    qv::Complex r[NP], t[NP];
    for (std::size_t q = 0; q < NP; ++q) {
        rho_[q * n_layers + last] = qv::Complex{0.0, 0.0};
        t[q] = qv::Complex{1.0, 0.0};
    }
    for (std::size_t j = last; j >= 1; --j) {
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            const smatrix::Section& s = iface_[o + j];
            const qv::Complex g = guarded_inverse(1.0 - s.r_back * rho_[o + j]);
            g_[o + j] = g;
            const qv::Complex up = s.r_front + ((s.t_back * s.t_fwd) * rho_[o + j]) * g;
            if constexpr (WantT) t[q] = (s.t_fwd * g) * t[q];
            if (j == 1) {
                r[q] = up;
            } else {
                rho_[o + j - 1] = up * e2_[j - 1];
                if constexpr (WantT) t[q] = e_[j - 1] * t[q];
            }
        }
    }

    // Forward: D = dr/d rho_k and W = d ln t / d rho_k through the
    // denominators above layer k.
    qv::Complex dr_rho[NP], dlnt_rho[NP];
    for (std::size_t q = 0; q < NP; ++q) {
        const std::size_t o = q * n_layers;
        const smatrix::Section& top = iface_[o + 1];
        dr_rho[q] = (top.t_back * top.t_fwd) * square(g_[o + 1]);
        if constexpr (WantT) dlnt_rho[q] = top.r_back * g_[o + 1];
    }
    for (std::size_t k = 1; k < last; ++k) {
        const qv::Complex ikz{-media_[k].kz.im, media_[k].kz.re};
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            const qv::Complex drho = 2.0 * (ikz * rho_[o + k]);  // d rho_k / d d_k
            dr_[o + k] = drho * dr_rho[q];
            const smatrix::Section& s = iface_[o + k + 1];
            const qv::Complex g = g_[o + k + 1];
            const qv::Complex m = ((s.t_back * s.t_fwd) * square(g)) * e2_[k];
            dr_rho[q] = dr_rho[q] * m;
            if constexpr (WantT) {
                dt_[o + k] = (ikz + drho * dlnt_rho[q]) * t[q];
                dlnt_rho[q] = dlnt_rho[q] * m + s.r_back * g;
            }
        }
    }
    for (std::size_t q = 0; q < NP; ++q) {
        const std::size_t o = q * n_layers;
        for (std::size_t j = 0; j < films.size(); ++j) {
            const std::size_t k = o + films[j] + 1;
            if (out[q].dr) out[q].dr[j] = 2.0 * smatrix::detail::re_inner(r[q], dr_[k]);
            if constexpr (WantT)
                if (out[q].dt) out[q].dt[j] = 2.0 * flux[q] * smatrix::detail::re_inner(t[q], dt_[k]);
        }
    }
}

}  // namespace qv::synthesis
