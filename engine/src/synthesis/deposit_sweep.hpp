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
// Each point costs O(layers); the sections, phases and direction cosines
// are shared by the two polarisations; the media are the solver's.
#pragma once

#include <cstddef>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/coherent_block.hpp"

namespace qv::synthesis {

// The point's stack: indices and their reciprocals (inverse_index) and
// thicknesses by layer (ambient first, substrate last), the roughness rows,
// the wavelength and kx = n_0 sin(theta).
struct DepositPoint {
    std::span<const qv::Complex> n;
    std::span<const qv::Complex> n_inv;
    std::span<const double> thicknesses_nm;
    RoughnessRows roughness;
    double wavelength_nm = 0.0;
    qv::Complex kx;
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
    // dR/dd and dT/dd (1/nm) of the films for s into `s` and p into `p`.
    // At normal incidence (kx exactly 0) the p row is a copy of the s row.
    void run(const DepositPoint& point, std::span<const std::size_t> films, DepositRows s, DepositRows p);

private:
    template <std::size_t NP, bool WantT>
    void sweep(const DepositPoint& point, const Polarisation (&pols)[NP], std::span<const std::size_t> films,
               const DepositRows (&out)[NP]);

    qv::vec<smatrix::Medium> media_;
    qv::vec<qv::Complex> e_;    // single-pass phase of each interior film (1 for the media)
    qv::vec<qv::Complex> e2_;   // its square, the round trip
    qv::vec<smatrix::RoughFactors> rough_;
    // Per polarisation q of a sweep, entry q * layers + j:
    qv::vec<smatrix::Section> iface_;  // interface j-1 | j
    qv::vec<qv::Complex> rho_;         // reflection at the top of layer j looking down
    qv::vec<qv::Complex> g_;           // 1 / (1 - r_back_j rho_j)
    qv::vec<qv::Complex> dr_;          // dr / d d_j
    qv::vec<qv::Complex> dt_;          // dt / d d_j
};

}  // namespace qv::synthesis
