// Thickness derivatives of the reflectance and transmittance of a whole
// coherent stack at one (wavelength, angle) point, for every film at once,
// in one backward and one forward sweep over the layers.
//
// Backward: rho_j, the reflection seen from the top of layer j looking down
// (rho_last = 0), through each interface section (r_front, t_back, t_fwd,
// r_back) and each film's phase e_j = exp(i kz_j d_j):
//   G_{j-1} = r_front_j + t_back_j t_fwd_j rho_j g_j,  g_j = 1 / (1 - r_back_j rho_j),
//   rho_{j-1} = e_{j-1}^2 G_{j-1},  r = G_0,  t = prod t_fwd_j g_j prod e_j.
// Forward: D_k = dr / d rho_k and W_k = sum over the interfaces above k of
// d ln g / d rho_k, carried down by m_k = d rho_k / d rho_{k+1}:
//   dr/dd_k = 2i kz_k rho_k D_k,   dt/dd_k = i kz_k t (1 + 2 W_k rho_k).
// Each point costs O(layers). The interface sections, normal wave numbers
// and flux factors do not depend on the thicknesses: they are built once
// per point (the media are the solver's) and may be kept for a whole grid
// (DepositTables) while only the thicknesses change.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/coherent_block.hpp"

namespace qv::synthesis {

// The point's stack: indices and their reciprocals (inverse_index) by layer
// (ambient first, substrate last), the roughness rows, the wavelength and
// kx = n_0 sin(theta).
struct DepositPoint {
    std::span<const qv::Complex> n;
    std::span<const qv::Complex> n_inv;
    RoughnessRows roughness;
    double wavelength_nm = 0.0;
    qv::Complex kx;
};

// The thickness-independent values of one point, per layer j: kz_j (its
// imaginary part made non-negative: a medium never amplifies) and, per
// polarisation (0 s, 1 p), the section of interface j-1 | j (entry 0
// unused); the flux factor Re(eta_back) / Re(eta_front) per polarisation.
// At normal incidence (`normal`) the p values are not formed.
struct PointMedia {
    std::span<const qv::Complex> kz;
    std::span<const smatrix::Section> iface[2];
    double flux[2] = {0.0, 0.0};
    bool normal = false;
};

// Where one polarisation's deposits go: entry j of each row for film
// films[j] (layer films[j] + 1); a null row is not wanted (and not computed:
// with no dt row in either polarisation the transmission is skipped).
struct DepositRows {
    double* dr = nullptr;
    double* dt = nullptr;
};

// Per-worker scratch, reused from point to point (no allocation once the
// arrays are as long as the stack).
class DepositSweep {
public:
    // The media of `point` into kz (layers) and iface_s / iface_p (layers
    // each; iface_p untouched at normal incidence), returning the flux
    // factors and the normal flag in `out` (its spans left to the caller).
    void media_into(const DepositPoint& point, std::span<qv::Complex> kz, std::span<smatrix::Section> iface_s,
                    std::span<smatrix::Section> iface_p, PointMedia& out);
    // The media of `point` in this scratch.
    PointMedia media(const DepositPoint& point);

    // dR/dd and dT/dd (1/nm) of the films for s into `s` and p into `p`,
    // thicknesses by layer. At normal incidence the p row is a copy of the s row.
    void run(const PointMedia& media, std::span<const double> thicknesses_nm, std::span<const std::size_t> films,
             DepositRows s, DepositRows p);

private:
    template <std::size_t NP, bool WantT>
    void sweep(const PointMedia& media, const std::size_t (&pols)[NP], std::span<const std::size_t> films,
               const DepositRows (&out)[NP]);

    qv::vec<smatrix::Medium> medium_;
    qv::vec<qv::Complex> kz_;
    qv::vec<smatrix::Section> iface_s_, iface_p_;
    qv::vec<qv::Complex> e_;    // single-pass phase of each interior film (1 for the media)
    qv::vec<qv::Complex> e2_;   // its square, the round trip
    // Per polarisation q of a sweep, entry q * layers + j:
    qv::vec<qv::Complex> rho_;  // reflection at the top of layer j looking down
    qv::vec<qv::Complex> g_;    // 1 / (1 - r_back_j rho_j)
    qv::vec<qv::Complex> dr_;   // dr / d d_j
    qv::vec<qv::Complex> dt_;   // dt / d d_j
};

// The media of every point of a grid, for simulations of stacks that differ
// only in thickness (a refinement's trials). Empty until built.
struct DepositTables {
    std::size_t n_points = 0;
    std::size_t n_layers = 0;
    qv::vec<qv::Complex> kz;            // [p * n_layers + j]
    qv::vec<smatrix::Section> iface_s;  // [p * n_layers + j]
    qv::vec<smatrix::Section> iface_p;
    qv::vec<double> flux;               // [2 p + polarisation]
    qv::vec<unsigned char> normal;      // [p]

    bool built() const noexcept { return n_points != 0; }
    PointMedia at(std::size_t p) const;
};

}  // namespace qv::synthesis
