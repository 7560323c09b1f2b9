#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "smatrix/needle_lanes.hpp"
#include "smatrix/decay_exp.hpp"
#include "smatrix/phase_sincos.hpp"

// This file is compiled for AVX2 (four doubles a register) and entered only
// on CPUs that have it (lane_width). AVX2 brings no fused multiply-add and
// contraction is off: every operation rounds exactly as the scalar kernel's
// does.
#pragma GCC target("avx2")
#include <immintrin.h>
// The vector type never crosses this file's boundary, so the note that its
// calling convention differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qv::smatrix::detail {

namespace {

// Four lanes: one AVX2 register per value.
inline constexpr std::size_t kW = kLanes;
using V = double __attribute__((vector_size(32)));
using VI = long long __attribute__((vector_size(32)));
static_assert(kW == 4);

// A lane mask is a vector comparison's result itself (every bit of a true
// lane set); lane tests read the four sign bits at once.
using Mask = VI;
inline int bits(Mask m) { return _mm256_movemask_pd(__m256d(m)); }
inline Mask lt(V a, V b) { return a < b; }
inline Mask le(V a, V b) { return a <= b; }
inline Mask gt(V a, V b) { return a > b; }
inline Mask ge(V a, V b) { return a >= b; }
inline Mask eq(V a, V b) { return a == b; }
inline V sel(Mask m, V a, V b) { return m ? a : b; }
// The correctly rounded square root, lane by lane (as std::sqrt).
inline V vsqrt(V x) { return V(_mm256_sqrt_pd(__m256d(x))); }
// Rounded to a whole number in the current mode (std::nearbyint).
inline V vround_current(V x) { return V(_mm256_round_pd(__m256d(x), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC)); }

#include "smatrix/block_lanes_kernel.inc"
#include "smatrix/needle_lanes_kernel.inc"
#include "smatrix/deposit_lanes_kernel.inc"

}  // namespace

bool solve_block_lanes(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx, const LaneGroup& group,
                       BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    return solve_group(want_s, want_p, start_idx, end_idx, group, out_s, out_p);
}

bool needle_setup_lanes(const NeedleGroupInput& in, double* records, NeedleGroupEdges& edges) {
    return needle_setup_group(in, records, edges);
}

bool needle_terms_lanes(double* records, std::span<const double> thicknesses_nm, BlockRange block,
                        const bool pol_on[2]) {
    return needle_terms_group(records, thicknesses_nm, block, pol_on);
}

void needle_scan_lanes(const double* records, std::span<const double> thicknesses_nm,
                       std::span<const HostDepth> depths, std::size_t count,
                       const DepthOutputs* const outs[2][kWideLanes], bool p_as_s) {
    needle_scan_group(records, thicknesses_nm, depths, count, outs, p_as_s);
}

bool deposit_media_lanes(const DepositMediaGroup& in, DepositMediaEdges& out) {
    return deposit_media_group(in, out);
}

bool deposit_sweep_lanes(const DepositGroup& in, double* scratch, DepositGroupAmplitudes& out) {
    return deposit_sweep_group(in, scratch, out);
}

}  // namespace qv::smatrix::detail
