// Four (AVX2) or eight (AVX-512) points of one coherent block solved side by
// side in vector lanes (the solve's hot loop). Every lane evaluates exactly the formulas of the scalar
// kernel in coherent_block.cpp, in the same order, with IEEE operations that
// round per lane as they do in scalar code, and the same libm calls per lane
// for the transcendental parts: a lane's result is bit for bit the scalar
// kernel's. Only the scheduling differs: four or eight independent dependency
// chains (square roots, divisions) run at once instead of one.
#pragma once

#include <cstddef>

#include "smatrix/coherent_block.hpp"

namespace qv::smatrix::detail {

inline constexpr std::size_t kLanes = 4;      // AVX2
inline constexpr std::size_t kWideLanes = 8;  // AVX-512F

// The widest lane kernel that runs: kWideLanes where the CPU has AVX-512F,
// kLanes where it has AVX2, 0 (the scalar kernel, which gives the same
// values) otherwise, and never above the limit below.
std::size_t lane_width();
// Caps the lane width (0: scalar only, kLanes: AVX2 at most; the default is
// no cap), so that the paths of a CPU without AVX-512 or AVX2 can be
// exercised on one with them.
void set_lane_width_limit(std::size_t limit);

// One group of points for a lane kernel: the per-layer arrays (thicknesses,
// roughness) and the column table of `layers`, and per lane its index rows,
// wavelength and kx (arrays of the kernel's width). `rough`: some interface
// of the block has a roughness code other than 0 (the caller looks once for
// all the groups of a block).
struct LaneGroup {
    const BlockStack* layers = nullptr;
    const PointRows* rows = nullptr;
    const double* lam_nm = nullptr;
    const Complex* kx = nullptr;
    bool rough = false;
};

// kLanes points. out_s / out_p receive kLanes records each for the
// polarisations wanted. False where a lane needs the C library outside
// roughness (an extreme phase, decay or magnitude): nothing is written then,
// and the caller solves these points on the scalar path.
bool solve_block_lanes(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx, const LaneGroup& group,
                       BlockAmplitudes* out_s, BlockAmplitudes* out_p);
// The same for kWideLanes points (AVX-512F only).
bool solve_block_lanes_wide(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx,
                            const LaneGroup& group, BlockAmplitudes* out_s, BlockAmplitudes* out_p);

}  // namespace qv::smatrix::detail
