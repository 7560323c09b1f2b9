// The deposit sweep of design refinement (synthesis/deposit_sweep.hpp: the
// thickness derivatives of r and t of a whole coherent stack, one backward
// and one forward sweep over the layers) for four (AVX2) or eight (AVX-512)
// points side by side in vector lanes, one point per lane. Every lane
// evaluates the scalar sweep's formulas in the same order, with the solver's
// own phase factor (phase_sincos, decay_exp) and the star product's guarded
// reciprocal, so a lane's values are bit for bit the scalar sweep's. The lane
// code is compiled in the lane-kernel files (block_lanes.cpp for AVX2,
// block_lanes_avx512.cpp for AVX-512) from deposit_lanes_kernel.inc.
#pragma once

#include <cstddef>
#include <span>

#include "core/complex.hpp"
#include "smatrix/block_lanes.hpp"

namespace qv::smatrix::detail {

// The thickness-independent media of the sweep, per point and layer j, as
// doubles: kz_j (its imaginary part made non-negative) and, per polarisation
// q (0 s, 1 p) from kDepPol + q * kDepPolSize, the parts of the section of
// interface j-1 | j the sweep reads: r_front, t_back t_fwd (formed once),
// t_fwd and r_back (layer 0 holds no section).
inline constexpr std::size_t kDepKz = 0;
inline constexpr std::size_t kDepPol = 2;
inline constexpr std::size_t kDepRFront = 0, kDepTT = 2, kDepTFwd = 4, kDepRBack = 6;
inline constexpr std::size_t kDepPolSize = 8;
inline constexpr std::size_t kDepMedia = kDepPol + 2 * kDepPolSize;

// Points are stored in blocks of kDepBlock, lane-major, so that a group of
// lanes reads each value with one vector load: value v of layer j of the
// block's point i stands at deposit_slot(j, v, i) from the block's start.
inline constexpr std::size_t kDepBlock = kWideLanes;
inline constexpr std::size_t deposit_slot(std::size_t layer, std::size_t v, std::size_t lane) {
    return (layer * kDepMedia + v) * kDepBlock + lane;
}
inline constexpr std::size_t deposit_block_doubles(std::size_t n_layers) { return n_layers * kDepMedia * kDepBlock; }

// One group of kLanes or kWideLanes points of a block, all with the same
// layers, thicknesses and films. The polarisations swept (pols[0 .. n_pols))
// and the rows wanted are the same in every lane; a row pointer is either
// null in every lane or in none.
struct DepositGroup {
    const double* media = nullptr;  // the block's records plus the group's first lane
    std::size_t n_layers = 0;
    std::span<const double> thicknesses_nm;  // by layer, n_layers entries
    std::span<const std::size_t> films;      // film f is layer f + 1, each < n_layers - 2
    std::size_t n_pols = 1;
    std::size_t pols[2] = {0, 1};
    bool want_t = false;
    double flux[2][kWideLanes] = {};     // per swept polarisation and lane
    double* dr[2][kWideLanes] = {};      // per swept polarisation and lane: the point's row, films.size() entries
    double* dt[2][kWideLanes] = {};
};

// The media of one group of kLanes or kWideLanes points of a block into the
// block's records: the roughness rows and the column table of `layers`
// (whose index rows are not read; the columns serve where the lanes'
// wavelengths are consecutive in them), per lane the point's index rows,
// wavelength and kx. With `normal` (every lane at normal incidence) the p
// sections are not formed.
struct DepositMediaGroup {
    const BlockStack* layers = nullptr;
    std::size_t n_layers = 0;
    PointRows rows[kWideLanes];
    double wavelength_nm[kWideLanes] = {};
    Complex kx[kWideLanes];
    bool normal = false;
    double* media = nullptr;  // the block's records plus the group's first lane
};

// The outer admittances of each lane per polarisation (0 s, 1 p), for the
// flux factors.
struct DepositMediaEdges {
    Complex eta_front[2][kWideLanes];
    Complex eta_back[2][kWideLanes];
};

// The media of the group, bit for bit what the scalar media of each point
// give (medium, interface_roughness, interface_section). False where a lane
// needs the C library outside roughness: the records are then partly
// written, and the caller forms these points on the scalar path.
bool deposit_media_lanes(const DepositMediaGroup& in, DepositMediaEdges& out);
bool deposit_media_lanes_wide(const DepositMediaGroup& in, DepositMediaEdges& out);

// r and t of the whole stack per swept polarisation and lane (t only with
// want_t).
struct DepositGroupAmplitudes {
    Complex r[2][kWideLanes];
    Complex t[2][kWideLanes];
};

// Doubles of working space a group needs.
inline constexpr std::size_t kDepScratch = 2 + 2 * 6;  // e^2; per polarisation rho, g, dR, dT
inline constexpr std::size_t deposit_scratch_doubles(std::size_t n_layers) {
    return n_layers * kDepScratch * kWideLanes;
}

// The group's deposits into its rows and its amplitudes into `out`. False
// where a lane needs the C library (an extreme phase, decay or magnitude):
// nothing is written then, and the caller sweeps these points on the scalar
// path.
bool deposit_sweep_lanes(const DepositGroup& in, double* scratch, DepositGroupAmplitudes& out);
bool deposit_sweep_lanes_wide(const DepositGroup& in, double* scratch, DepositGroupAmplitudes& out);

}  // namespace qv::smatrix::detail
