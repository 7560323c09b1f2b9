#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/needle_lanes.hpp"
#include "smatrix/decay_exp.hpp"
#include "smatrix/phase_sincos.hpp"

// This file is compiled for AVX-512F (eight doubles a register, 32 registers,
// so both polarisations' star chains stay in registers) and entered only on
// CPUs that have it (lane_width). AVX-512F has fused multiply-add
// instructions, but contraction is off for the whole project
// (-ffp-contract=off): the compiler never fuses a product into a sum, and
// every operation rounds exactly as the scalar kernel's does.
#pragma GCC target("avx512f")
#include <immintrin.h>
// The vector type never crosses this file's boundary, so the note that its
// calling convention differs with and without AVX-512 does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qv::smatrix::detail {

namespace {

// Eight lanes: one AVX-512 register per value.
inline constexpr std::size_t kW = kWideLanes;
using V = double __attribute__((vector_size(64)));
using Mask = long long __attribute__((vector_size(64)));
static_assert(kW == 8);

// Lane tests read the eight sign bits at once (a comparison sets every bit of
// a true lane): a lane is true where its integer is negative.
inline int bits(Mask m) { return _mm512_cmplt_epi64_mask(__m512i(m), _mm512_setzero_si512()); }
// The zero-masked intrinsics below keep every lane (mask 0xFF): the plain
// ones of some compilers start from an undefined register and draw a warning.
// The correctly rounded square root, lane by lane (as std::sqrt).
inline V vsqrt(V x) { return V(_mm512_maskz_sqrt_pd(0xFF, __m512d(x))); }
// Rounded to a whole number in the current mode (std::nearbyint), and down (std::floor).
inline V vround_current(V x) {
    return V(_mm512_maskz_roundscale_pd(0xFF, __m512d(x), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}
inline V vfloor(V x) { return V(_mm512_maskz_roundscale_pd(0xFF, __m512d(x), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)); }

#include "smatrix/block_lanes_kernel.inc"
#include "smatrix/needle_lanes_kernel.inc"

}  // namespace

bool solve_block_lanes_wide(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx,
                            const BlockStack* const stacks[kWideLanes], const double lam_nm[kWideLanes],
                            const Complex kx[kWideLanes], BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    return solve_group(want_s, want_p, start_idx, end_idx, stacks, lam_nm, kx, out_s, out_p);
}

bool needle_setup_lanes_wide(const NeedleGroupInput& in, double* records, NeedleGroupEdges& edges) {
    return needle_setup_group(in, records, edges);
}

void needle_scan_lanes_wide(const double* records, std::span<const double> thicknesses_nm,
                            std::span<const HostDepth> depths, std::size_t count,
                            const DepthOutputs* const outs[2][kWideLanes], bool p_as_s) {
    needle_scan_group(records, thicknesses_nm, depths, count, outs, p_as_s);
}

}  // namespace qv::smatrix::detail
