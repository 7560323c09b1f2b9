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
[[gnu::always_inline]] inline qv::Complex guarded_inverse(qv::Complex d) {
    qv::Complex inv;
    if (reciprocal_in_range(d, inv)) [[likely]] return inv;
    double h = magnitude(d);
    if (h < 1e-100) {
        d = qv::Complex{1e-100 * d.re / (h + kTiny), 1e-100 * d.im / (h + kTiny)};
        d.re = d.re + kTiny;
        h = magnitude(d);
    }
    return reciprocal(d, h);
}

// Flux through a medium is proportional to Re(eta); an evanescent outer
// medium carries none.
double real_flux(qv::Complex eta) { return eta.re < 1e-15 ? 0.0 : eta.re; }

double flux_ratio(qv::Complex eta_front, qv::Complex eta_back) {
    const double front = real_flux(eta_front);
    return front > 1e-15 ? real_flux(eta_back) / front : 0.0;
}

}  // namespace

void DepositSweep::media_into(const DepositPoint& point, std::span<qv::Complex> kz, std::span<smatrix::Section> iface_s,
                              std::span<smatrix::Section> iface_p, PointMedia& out) {
    const std::size_t n_layers = point.n.size();
    check(n_layers >= 2 && point.n_inv.size() == n_layers && kz.size() == n_layers && iface_s.size() == n_layers &&
              iface_p.size() == n_layers,
          "deposit sweep: the per-layer rows differ in length");
    const std::size_t last = n_layers - 1;
    const double k0 = kTwoPi / point.wavelength_nm;
    medium_.resize(n_layers);
    for (std::size_t j = 0; j < n_layers; ++j) medium_[j] = smatrix::medium(point.n[j], point.n_inv[j], point.kx, k0);
    out.normal = point.kx.re == 0.0 && point.kx.im == 0.0;
    for (std::size_t j = 1; j <= last; ++j) {
        // The raw normal wave numbers k0 n cos go to the roughness.
        smatrix::RoughFactors rough;
        const double sigma = qv::at(point.roughness.nm, j);
        const std::int32_t code = qv::at(point.roughness.codes, j);
        if (!(sigma <= 0.0) && code != 0)
            rough = smatrix::interface_roughness(medium_[j - 1].kz, medium_[j].kz, sigma, code);
        iface_s[j] = smatrix::interface_section(medium_[j - 1].eta_s, medium_[j].eta_s, rough);
        if (!out.normal) iface_p[j] = smatrix::interface_section(medium_[j - 1].eta_p, medium_[j].eta_p, rough);
    }
    for (std::size_t j = 0; j < n_layers; ++j) kz[j] = qv::Complex{medium_[j].kz.re, std::fabs(medium_[j].kz.im)};
    out.flux[0] = flux_ratio(medium_[0].eta_s, medium_[last].eta_s);
    out.flux[1] = flux_ratio(medium_[0].eta_p, medium_[last].eta_p);
}

PointMedia DepositSweep::media(const DepositPoint& point) {
    const std::size_t n_layers = point.n.size();
    kz_.resize(n_layers);
    iface_s_.resize(n_layers);
    iface_p_.resize(n_layers);
    PointMedia out;
    media_into(point, kz_, iface_s_, iface_p_, out);
    out.kz = kz_;
    out.iface[0] = iface_s_;
    out.iface[1] = iface_p_;
    return out;
}

PointMedia DepositTables::at(std::size_t p) const {
    check(p < n_points && kz.size() == n_points * n_layers && iface_s.size() == kz.size() &&
              iface_p.size() == kz.size() && flux.size() == 2 * n_points && normal.size() == n_points,
          "deposit tables: a point outside the tables");
    PointMedia m;
    m.kz = std::span<const qv::Complex>(kz).subspan(p * n_layers, n_layers);
    m.iface[0] = std::span<const smatrix::Section>(iface_s).subspan(p * n_layers, n_layers);
    m.iface[1] = std::span<const smatrix::Section>(iface_p).subspan(p * n_layers, n_layers);
    m.flux[0] = flux[2 * p];
    m.flux[1] = flux[2 * p + 1];
    m.normal = normal[p] != 0;
    return m;
}

void DepositSweep::run(const PointMedia& media, std::span<const double> thicknesses_nm,
                       std::span<const std::size_t> films, DepositRows s, DepositRows p) {
    const std::size_t n_layers = media.kz.size();
    check(n_layers >= 2 && media.iface[0].size() == n_layers && media.iface[1].size() == n_layers,
          "deposit sweep: the media rows differ in length");
    const std::size_t last = n_layers - 1;
    for (std::size_t f : films) check(f + 1 < last, "deposit sweep: a deposit row is not a film index");

    // Films of 1e-12 nm or less do not propagate (as in the solver): e is
    // the single pass exp(i kz d), e2 the round trip.
    e_.assign(n_layers, qv::Complex{1.0, 0.0});
    e2_.assign(n_layers, qv::Complex{1.0, 0.0});
    for (std::size_t j = 1; j < last; ++j) {
        const double d = qv::at(thicknesses_nm, j);
        if (d > 1e-12) {
            e_[j] = smatrix::propagation_factor(media.kz[j], d);
            e2_[j] = square(e_[j]);
        }
    }

    const bool want_s = s.dr || s.dt, want_p = p.dr || p.dt;
    if (!want_s && !want_p) return;
    const bool want_t = s.dt || p.dt;
    auto go = [&]<std::size_t NP>(const std::size_t (&pols)[NP], const DepositRows (&rows)[NP]) {
        if (want_t)
            sweep<NP, true>(media, pols, films, rows);
        else
            sweep<NP, false>(media, pols, films, rows);
    };
    // At normal incidence the p admittances n / cos equal the s admittances
    // n cos bit for bit (cos is exactly 1): p is a copy of s. The s sweep
    // therefore makes every row either polarisation wants (into p's row where
    // s does not want it), and p copies only the rows both want.
    if (media.normal) {
        const DepositRows both{s.dr ? s.dr : p.dr, s.dt ? s.dt : p.dt};
        go({0}, {both});
        if (s.dr && p.dr) std::copy_n(s.dr, films.size(), p.dr);
        if (s.dt && p.dt) std::copy_n(s.dt, films.size(), p.dt);
    } else if (want_s && want_p) {
        go({0, 1}, {s, p});
    } else {
        go({want_s ? 0u : 1u}, {want_s ? s : p});
    }
}

// The polarisations run side by side, layer by layer: their chains are
// independent, so their divisions overlap. Each polarisation's values are
// the same whether it runs alone or with the other.
template <std::size_t NP, bool WantT>
void DepositSweep::sweep(const PointMedia& media, const std::size_t (&pols)[NP], std::span<const std::size_t> films,
                         const DepositRows (&out)[NP]) {
    const std::size_t n_layers = media.kz.size();
    const std::size_t last = n_layers - 1;
    rho_.resize(NP * n_layers);
    g_.resize(NP * n_layers);
    dr_.resize(NP * n_layers);
    dt_.resize(NP * n_layers);
    const smatrix::Section* iface[NP];
    for (std::size_t q = 0; q < NP; ++q) iface[q] = media.iface[pols[q]].data();

    // Backward: rho, g, and the amplitudes r and t of the whole stack.
    qv::Complex r[NP], t[NP];
    for (std::size_t q = 0; q < NP; ++q) {
        rho_[q * n_layers + last] = qv::Complex{0.0, 0.0};
        t[q] = qv::Complex{1.0, 0.0};
    }
    for (std::size_t j = last; j >= 1; --j) {
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            const smatrix::Section& s = iface[q][j];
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
        const smatrix::Section& top = iface[q][1];
        dr_rho[q] = (top.t_back * top.t_fwd) * square(g_[o + 1]);
        if constexpr (WantT) dlnt_rho[q] = top.r_back * g_[o + 1];
    }
    for (std::size_t k = 1; k < last; ++k) {
        const qv::Complex ikz{-media.kz[k].im, media.kz[k].re};
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            const qv::Complex drho = 2.0 * (ikz * rho_[o + k]);  // d rho_k / d d_k
            dr_[o + k] = drho * dr_rho[q];
            const smatrix::Section& s = iface[q][k + 1];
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
        const double flux = media.flux[pols[q]];
        for (std::size_t j = 0; j < films.size(); ++j) {
            const std::size_t k = o + films[j] + 1;
            if (out[q].dr) out[q].dr[j] = 2.0 * smatrix::detail::re_inner(r[q], dr_[k]);
            if constexpr (WantT)
                if (out[q].dt) out[q].dt[j] = 2.0 * flux * smatrix::detail::re_inner(t[q], dt_[k]);
        }
    }
}

}  // namespace qv::synthesis
