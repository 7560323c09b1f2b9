// Four points of one coherent block solved side by side in vector lanes (the
// solve's hot loop). Every lane evaluates exactly the formulas of the scalar
// kernel in coherent_block.cpp, in the same order, with IEEE operations that
// round per lane as they do in scalar code, and the same libm calls per lane
// for the transcendental parts: a lane's result is bit for bit the scalar
// kernel's. Only the scheduling differs: four independent dependency chains
// (square roots, divisions) run at once instead of one.
#pragma once

#include <cstddef>

#include "smatrix/coherent_block.hpp"

namespace qv::smatrix::detail {

inline constexpr std::size_t kLanes = 4;

// Whether the lane kernel runs: this CPU has AVX2 and the lanes are not
// switched off; otherwise callers use the scalar kernel, which gives the same
// values.
bool lanes_available();
// Switches the lane kernel off (or back on where the CPU has it), so that the
// scalar path of a machine without AVX2 can be exercised on one with it.
void set_lanes_enabled(bool enabled);

// The points share the per-layer arrays (thicknesses, roughness) of
// stacks[0]; each has its own index rows, wavelength and kx. out_s / out_p
// receive kLanes records each for the polarisations wanted.
void solve_block_lanes(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx,
                       const BlockStack* const stacks[kLanes], const double lam_nm[kLanes],
                       const Complex kx[kLanes], BlockAmplitudes* out_s, BlockAmplitudes* out_p);

}  // namespace qv::smatrix::detail
