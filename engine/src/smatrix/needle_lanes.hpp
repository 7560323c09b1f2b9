// The needle function of several (angle, wavelength) points of one coherent
// block side by side in vector lanes: four (AVX2) or eight (AVX-512) points
// at once, one point per lane, first the block's fields (the set-up that
// build_stack_fields_into and build_host_terms give one point at a time), then
// every depth of the grid for all the points together. Every lane evaluates
// the scalar formulas in the same order, with the same sine, cosine and
// exponential, so a lane's values are bit for bit the scalar path's.
// The lane code is compiled in the lane-kernel files (block_lanes.cpp for
// AVX2, block_lanes_avx512.cpp for AVX-512) from needle_lanes_kernel.inc.
#pragma once

#include <cstddef>
#include <span>

#include "smatrix/block_lanes.hpp"
#include "smatrix/needle_operator.hpp"

namespace qv::smatrix::detail {

// The per-layer values of a group of points, one double per lane: record
// slot `slot` of layer j for lane i stands at (j * kNeedleRecord + slot) *
// width + i. Only the interior layers (the hosts) hold the values below; the
// slots from kNeedleScratchSlots on are the set-up's working space.
inline constexpr std::size_t kRecKz = 0;    // kz (Im made non-negative): re, im
inline constexpr std::size_t kRecFull = 2;  // HostPieces::full: cos, sin of Re(kz) d
// Per polarisation q (0 s, 1 p) from kRecPol + q * kRecPolSize: the parts of
// above[h] and below[h] the slopes read, then the host's needle film.
inline constexpr std::size_t kRecPol = 4;
inline constexpr std::size_t kRecAboveTBack = 0, kRecAboveTFwd = 2, kRecAboveRBack = 4, kRecBelowRFront = 6,
                             kRecBelowTBack = 8, kRecBelowTFwd = 10, kRecFilmDr = 12, kRecFilmDt = 14;
// Then the host's slope terms (HostTerms, the film's dr and dt read from
// the slots above).
inline constexpr std::size_t kRecTermRBack = 16, kRecTermRFront = 18, kRecTermTTAbove = 20, kRecTermTTBelow = 22,
                             kRecTermCrossTb = 24, kRecTermCrossTf = 26, kRecTermG = 28, kRecTermG2 = 30;
inline constexpr std::size_t kRecPolSize = 32;
inline constexpr std::size_t kNeedleScratchSlots = kRecPol + 2 * kRecPolSize;
inline constexpr std::size_t kNeedleRecord = kNeedleScratchSlots + 2 + 2 * 8;  // + phase, interfaces s and p

inline std::size_t needle_slot(std::size_t width, std::size_t layer, std::size_t slot, std::size_t lane) {
    return (layer * kNeedleRecord + slot) * width + lane;
}

// The slope terms of host `layer`, lane `lane`, polarisation part `base`.
inline void store_terms(double* records, std::size_t width, std::size_t layer, std::size_t lane, std::size_t base,
                        const HostTerms& t) {
    auto put = [&](std::size_t slot, Complex z) {
        records[needle_slot(width, layer, base + slot, lane)] = z.re;
        records[needle_slot(width, layer, base + slot + 1, lane)] = z.im;
    };
    put(kRecTermRBack, t.r_back);
    put(kRecTermRFront, t.r_front);
    put(kRecTermTTAbove, t.tt_above);
    put(kRecTermTTBelow, t.tt_below);
    put(kRecTermCrossTb, t.cross_tb);
    put(kRecTermCrossTf, t.cross_tf);
    put(kRecTermG, t.g);
    put(kRecTermG2, t.g2);
}

// One group of points: per lane the index row (n_layers (re, im) pairs),
// the wavelength, kx and the needle index; lanes past the group's own points
// repeat its last point. The thicknesses and the block are shared.
struct NeedleGroupInput {
    const double* rows[kWideLanes] = {};
    double wavelength_nm[kWideLanes] = {};
    Complex kx[kWideLanes];
    Complex needle_n[kWideLanes];
    std::span<const double> thicknesses_nm;
    BlockRange block;
    bool pol_on[2] = {true, true};
};

// What the channels of each point need from its set-up: the block's
// amplitudes and flux factors, per polarisation and lane.
struct NeedleGroupEdges {
    Section block[2][kWideLanes];
    FluxFactors flux[2][kWideLanes];
};

// The set-up of kLanes points without roughness into `records`
// (n_layers * kNeedleRecord * kLanes doubles) and `edges`; the records'
// kRecFull and term slots are left to the caller. False where a lane needs the C
// library (an extreme phase, decay or magnitude): the caller then builds
// these points on the scalar path.
bool needle_setup_lanes(const NeedleGroupInput& in, double* records, NeedleGroupEdges& edges);
bool needle_setup_lanes_wide(const NeedleGroupInput& in, double* records, NeedleGroupEdges& edges);

// The slope terms (HostTerms) of every host for the polarisations marked in
// `pol_on`, into the records' term slots, from the records' sections,
// films, kz and kRecFull, bit for bit as host_terms forms them. False where
// a lane needs the C library or the tiny-denominator rule: the caller then
// forms the terms on the scalar path.
bool needle_terms_lanes(double* records, std::span<const double> thicknesses_nm, BlockRange block,
                        const bool pol_on[2]);
bool needle_terms_lanes_wide(double* records, std::span<const double> thicknesses_nm, BlockRange block,
                             const bool pol_on[2]);

// Every depth for the group: the values outs[q][i]->emit would write for
// lane i < count and polarisation q (outs[q][i] null for a polarisation
// not requested), bit for bit, from the records with their slope terms. A
// depth where a lane needs the C library goes through the scalar slopes
// for each lane.
// With `p_as_s` (the caller found p's set-up, block amplitudes and flux
// factors bit for bit s's, as at normal incidence) s is computed once and
// written into both; p's slope terms are then not read.
void needle_scan_lanes(const double* records, std::span<const double> thicknesses_nm,
                       std::span<const HostDepth> depths, std::size_t count, const DepthOutputs* const outs[2][kWideLanes],
                       bool p_as_s);
void needle_scan_lanes_wide(const double* records, std::span<const double> thicknesses_nm,
                            std::span<const HostDepth> depths, std::size_t count,
                            const DepthOutputs* const outs[2][kWideLanes], bool p_as_s);

}  // namespace qv::smatrix::detail
