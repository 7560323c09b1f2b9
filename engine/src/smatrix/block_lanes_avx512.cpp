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
using VI = long long __attribute__((vector_size(64)));
static_assert(kW == 8);

// A lane mask lives in a mask register, one bit a lane: comparisons write it
// and blends and lane tests read it directly, with no vector of all-ones
// lanes formed and tested again in between.
struct Mask {
    __mmask8 k = 0;
    Mask() = default;
    Mask(__mmask8 m) : k(m) {}
    // A vector comparison's result (every bit of a true lane set): a lane is
    // true where its integer is negative.
    Mask(VI v) : k(_mm512_cmplt_epi64_mask(__m512i(v), _mm512_setzero_si512())) {}
    bool operator[](std::size_t i) const { return ((k >> i) & 1U) != 0; }
    Mask& operator|=(Mask m) {
        k = __mmask8(k | m.k);
        return *this;
    }
};
inline Mask operator&(Mask a, Mask b) { return __mmask8(a.k & b.k); }
inline Mask operator|(Mask a, Mask b) { return __mmask8(a.k | b.k); }
inline Mask operator~(Mask a) { return __mmask8(~a.k); }
inline int bits(Mask m) { return m.k; }
// Ordered, quiet comparisons (false where either side is NaN), as the
// scalar kernel's operators.
inline Mask lt(V a, V b) { return _mm512_cmp_pd_mask(__m512d(a), __m512d(b), _CMP_LT_OQ); }
inline Mask le(V a, V b) { return _mm512_cmp_pd_mask(__m512d(a), __m512d(b), _CMP_LE_OQ); }
inline Mask gt(V a, V b) { return _mm512_cmp_pd_mask(__m512d(a), __m512d(b), _CMP_GT_OQ); }
inline Mask ge(V a, V b) { return _mm512_cmp_pd_mask(__m512d(a), __m512d(b), _CMP_GE_OQ); }
inline Mask eq(V a, V b) { return _mm512_cmp_pd_mask(__m512d(a), __m512d(b), _CMP_EQ_OQ); }
inline V sel(Mask m, V a, V b) { return V(_mm512_mask_blend_pd(m.k, __m512d(b), __m512d(a))); }
// The zero-masked intrinsics below keep every lane (mask 0xFF): the plain
// ones of some compilers start from an undefined register and draw a warning.
// The correctly rounded square root, lane by lane (as std::sqrt).
inline V vsqrt(V x) { return V(_mm512_maskz_sqrt_pd(0xFF, __m512d(x))); }
// Rounded to a whole number in the current mode (std::nearbyint).
inline V vround_current(V x) {
    return V(_mm512_maskz_roundscale_pd(0xFF, __m512d(x), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}

#include "smatrix/block_lanes_kernel.inc"
#include "smatrix/needle_lanes_kernel.inc"
#include "smatrix/deposit_lanes_kernel.inc"

}  // namespace

bool solve_block_lanes_wide(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx,
                            const LaneGroup& group, BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    return solve_group(want_s, want_p, start_idx, end_idx, group, out_s, out_p);
}

bool needle_setup_lanes_wide(const NeedleGroupInput& in, double* records, NeedleGroupEdges& edges) {
    return needle_setup_group(in, records, edges);
}

bool needle_terms_lanes_wide(double* records, std::span<const double> thicknesses_nm, BlockRange block,
                        const bool pol_on[2]) {
    return needle_terms_group(records, thicknesses_nm, block, pol_on);
}

void needle_scan_lanes_wide(const double* records, std::span<const double> thicknesses_nm,
                            std::span<const HostDepth> depths, std::size_t count,
                            const DepthOutputs* const outs[2][kWideLanes], bool p_as_s) {
    needle_scan_group(records, thicknesses_nm, depths, count, outs, p_as_s);
}

bool deposit_media_lanes_wide(const DepositMediaGroup& in, DepositMediaEdges& out) {
    return deposit_media_group(in, out);
}

bool deposit_sweep_lanes_wide(const DepositGroup& in, double* scratch, DepositGroupAmplitudes& out) {
    return deposit_sweep_group(in, scratch, out);
}

}  // namespace qv::smatrix::detail
