#include "smatrix/block_lanes.hpp"

#include <cmath>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "smatrix/phase_sincos.hpp"

// This file is compiled for AVX2 (four doubles a register) and entered only
// on CPUs that have it (lanes_available). AVX2 brings no fused multiply-add
// and contraction is off: every operation rounds exactly as the scalar
// kernel's does.
#pragma GCC target("avx2")
#include <immintrin.h>
// The vector type never crosses this file's boundary, so the note that its
// calling convention differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qv::smatrix::detail {

namespace {

// Four lanes: one AVX2 register per value.
using V = double __attribute__((vector_size(32)));
using Mask = long long __attribute__((vector_size(32)));
static_assert(kLanes == 4);

struct CV {
    V re, im;
};

inline V splat(double x) { return V{} + x; }
inline V sel(Mask m, V a, V b) { return m ? a : b; }
// Lane tests read the four sign bits at once (a comparison sets every bit of
// a true lane).
inline int bits(Mask m) { return _mm256_movemask_pd(__m256d(m)); }
inline bool any(Mask m) { return bits(m) != 0; }
constexpr long long kSignBit = static_cast<long long>(0x8000000000000000ULL);
inline V vabs(V x) { return V(Mask(x) & ~kSignBit); }
// |mag| with the sign of sgn, as std::copysign.
inline V vcopysign(V mag, V sgn) { return V((Mask(mag) & ~kSignBit) | (Mask(sgn) & kSignBit)); }
// The correctly rounded square root, lane by lane (as std::sqrt).
inline V vsqrt(V x) { return V(_mm256_sqrt_pd(__m256d(x))); }

// Complex operations, formula for formula those of complex.hpp.
inline CV add(CV a, CV b) { return {a.re + b.re, a.im + b.im}; }
inline CV sub(CV a, CV b) { return {a.re - b.re, a.im - b.im}; }
inline CV mul(CV a, CV b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline CV scale(double s, CV a) { return {s * a.re, s * a.im}; }
inline CV scale(V s, CV a) { return {s * a.re, s * a.im}; }
inline CV one_minus(CV a) { return {1.0 - a.re, -a.im}; }
inline CV square(CV a) { return {a.re * a.re - a.im * a.im, 2.0 * a.re * a.im}; }
inline CV csel(Mask m, CV a, CV b) { return {sel(m, a.re, b.re), sel(m, a.im, b.im)}; }

inline bool all(Mask m) { return bits(m) == 0xF; }

// std::hypot in the lanes of `fallback` (parts outside [2^-500, 2^500]); out
// of line, so that the library call does not weigh on the common path.
[[gnu::noinline, gnu::cold]] V hypot_lanes(V x, V y, V h, Mask fallback) {
    for (std::size_t i = 0; i < kLanes; ++i)
        if (fallback[i]) h[i] = std::hypot(x[i], y[i]);
    return h;
}

inline V magnitude(CV a) {
    const V x = vabs(a.re), y = vabs(a.im);
    // All lanes real (lossless media, real angles): |z| = |Re z| exactly.
    if (all(y == 0.0)) return x;
    const double lo = 0x1p-500, hi = 0x1p500;
    V h = vsqrt(x * x + y * y);
    Mask in_range = (x >= lo) & (x <= hi) & (y >= lo) & (y <= hi);
    Mask zero = (x == 0.0) | (y == 0.0);
    Mask fallback = ~in_range & ~zero;
    if (any(fallback)) h = hypot_lanes(x, y, h, fallback);
    h = sel(x == 0.0, y, h);
    return sel(y == 0.0, x, h);
}

// conj(z)/h/h as the scalar reciprocal forms it: 1/Re z for a real z with a
// finite nonzero |z|; otherwise one division for q = 1/h and two products per
// part where h lies in [2^-1000, 2^1000], two divisions per part elsewhere.
// A lane's form depends on that lane alone (real, scaled or divided), as in
// the scalar kernel.
inline CV reciprocal(CV z, V h) {
    const Mask real = (z.im == 0.0) & (h > 0.0) & (h < INFINITY);
    if (all(real)) return {1.0 / z.re, -z.im};
    const Mask scaled = (h >= kReciprocalLo) & (h <= kReciprocalHi);
    const V q = 1.0 / h;
    CV out{(z.re * q) * q, (-z.im * q) * q};
    if (!all(scaled)) out = csel(scaled, out, CV{z.re / h / h, -z.im / h / h});
    if (any(real)) out = csel(real, CV{1.0 / z.re, -z.im}, out);
    return out;
}

// phase_sincos lane by lane: the same reduction and polynomials on vectors,
// the same selects for the quadrant, tiny phases and the library fallback.
inline void phase_sincos(V x, V& sin_out, V& cos_out) {
    const V ax = vabs(x);
    const Mask tiny = ax < kPhaseTiny;
    const Mask reduced = ax <= kPhaseReducedMax;
    // Rounded in the current mode, as std::nearbyint.
    const V n = V(_mm256_round_pd(__m256d(x * kTwoOverPi), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
    V y0, y1, ks, kc;
    reduce_half_pi(x, n, y0, y1);
    sincos_kernel(y0, y1, ks, kc);
    const V q = n - 4.0 * V(_mm256_floor_pd(__m256d(n * 0.25)));
    const Mask swap = (q == 1.0) | (q == 3.0);
    V s = sel(swap, kc, ks), c = sel(swap, ks, kc);
    s = sel(q >= 2.0, -s, s);
    c = sel((q == 1.0) | (q == 2.0), -c, c);
    s = sel(tiny, x, s);
    c = sel(tiny, splat(1.0), c);
    const Mask library = ~(tiny | reduced);
    if (any(library))
        for (std::size_t i = 0; i < kLanes; ++i)
            if (library[i]) {
                s[i] = std::sin(x[i]);
                c[i] = std::cos(x[i]);
            }
    sin_out = s;
    cos_out = c;
}

inline CV sqrt_upper(CV z) {
    const V u = z.re, v = z.im;
    // Every lane a positive real well inside the range: exactly (sqrt(u), v),
    // as the scalar kernel's shortcut.
    if (all((v == 0.0) & (u > 0.0) & (u < 1e300))) return {vsqrt(u), v};
    const V h = magnitude(z);
    // u >= 0: a = sqrt((u + h)/2), b = v/(2a); u < 0 (or NaN): b = sqrt((h - u)/2)
    // with the sign of v, a = v/(2b). One root and one quotient per lane.
    const Mask pos = u >= 0.0;
    const V root = vsqrt(sel(pos, (u + h) / 2.0, (h - u) / 2.0));
    const V first = sel(pos, root, vcopysign(root, v));
    const V second = v / (2.0 * first);
    V a = sel(pos, first, second), b = sel(pos, second, first);
    const Mask flip = b < 0.0;
    a = sel(flip, -a, a);
    b = sel(flip, -b, b);
    const Mask origin = (u == 0.0) & (v == 0.0);
    return {sel(origin, splat(0.0), a), sel(origin, splat(0.0), b)};
}

struct MediumV {
    CV n, cos, kz, eta_s, eta_p;
};

inline MediumV medium(CV n, CV n_inv, CV kx, V k0) {
    MediumV m;
    m.n = n;
    CV u = mul(kx, n_inv);
    m.cos = sqrt_upper(one_minus(square(u)));
    m.kz = mul(scale(k0, n), m.cos);
    m.eta_s = mul(n, m.cos);
    // |cos| >= max(|Re|, |Im|) to the last bit, so the magnitude (a square
    // root) is needed only where both parts are below 1e-12.
    CV c = m.cos;
    const Mask small = (vabs(m.cos.re) < 1e-12) & (vabs(m.cos.im) < 1e-12);
    if (any(small)) c = csel(small & (magnitude(m.cos) < 1e-12), CV{splat(1e-12), splat(0.0)}, m.cos);
    CV p = mul(n, CV{c.re, -c.im});
    V d = c.re * c.re + c.im * c.im;
    m.eta_p = {p.re / d, p.im / d};
    return m;
}

struct SectionV {
    CV r_front, t_back, t_fwd, r_back;
};

struct RoughV {
    CV front, back, trans;
    bool active = false;
};

// reciprocal_in_range in every lane: the lanes where |z|^2 lies in
// [2^-600, 2^600] get conj(z)/|z|^2 in `out`; the mask tells which.
inline Mask reciprocal_in_range(CV z, CV& out) {
    const V nz = z.re * z.re + z.im * z.im;
    const Mask ok = (nz >= 0x1p-600) & (nz <= 0x1p600);
    const V q = 1.0 / nz;
    out = {z.re * q, -z.im * q};
    return ok;
}

inline SectionV interface_section(CV eta_i, CV eta_j, const RoughV& rough) {
    CV den = add(eta_i, eta_j);
    CV g;
    const Mask fast = reciprocal_in_range(den, g);
    if (!all(fast)) {
        V h = magnitude(den);
        Mask tiny = h < 1e-100;
        if (any(tiny)) {
            den = csel(tiny, CV{splat(1e-100), splat(1e-100)}, den);
            h = magnitude(den);
        }
        g = csel(fast, g, reciprocal(den, h));
    }
    SectionV s{mul(sub(eta_i, eta_j), g), mul(scale(2.0, eta_j), g), mul(scale(2.0, eta_i), g),
               mul(sub(eta_j, eta_i), g)};
    if (rough.active) {
        s.r_front = mul(s.r_front, rough.front);
        s.r_back = mul(s.r_back, rough.back);
        s.t_fwd = mul(s.t_fwd, rough.trans);
        s.t_back = mul(s.t_back, rough.trans);
    }
    return s;
}

inline CV star_inverse(CV d) {
    CV inv;
    const Mask fast = reciprocal_in_range(d, inv);
    if (all(fast)) return inv;
    V h = magnitude(d);
    Mask tiny = h < 1e-100;
    if (any(tiny)) {
        CV g{1e-100 * d.re / (h + 1e-300), 1e-100 * d.im / (h + 1e-300)};
        g.re = g.re + 1e-300;
        d = csel(tiny, g, d);
        h = magnitude(d);
    }
    return csel(fast, inv, reciprocal(d, h));
}

[[gnu::always_inline]] inline void star_into(SectionV& a, const SectionV& b) {
    CV inv = star_inverse(one_minus(mul(a.r_back, b.r_front)));
    CV r_front = add(a.r_front, mul(mul(mul(a.t_back, b.r_front), a.t_fwd), inv));
    CV t_fwd = mul(mul(b.t_fwd, a.t_fwd), inv);
    CV t_back = mul(mul(a.t_back, b.t_back), inv);
    CV r_back = add(b.r_back, mul(mul(mul(b.t_fwd, a.r_back), b.t_back), inv));
    a = SectionV{r_front, t_back, t_fwd, r_back};
}

inline void propagate(SectionV& acc, CV ph) {
    acc.t_back = mul(acc.t_back, ph);
    acc.t_fwd = mul(acc.t_fwd, ph);
    acc.r_back = mul(mul(acc.r_back, ph), ph);
}

// Entry j of one index row in every lane; the caller has checked j against
// every lane's row length (run does, once per block).
inline CV load(const BlockStack* const st[kLanes], std::span<const Complex> BlockStack::*field, std::size_t j) {
    CV out;
    for (std::size_t i = 0; i < kLanes; ++i) {
        const Complex z = (st[i]->*field)[j];
        out.re[i] = z.re;
        out.im[i] = z.im;
    }
    return out;
}

inline Complex lane(CV z, std::size_t i) { return {z.re[i], z.im[i]}; }

inline Section lane(const SectionV& s, std::size_t i) {
    return {lane(s.r_front, i), lane(s.t_back, i), lane(s.t_fwd, i), lane(s.r_back, i)};
}

// The identity section (0, 1, 1, 0) in every lane.
inline SectionV identity_section() {
    const V zero = splat(0.0), one = splat(1.0);
    return SectionV{{zero, zero}, {one, zero}, {one, zero}, {zero, zero}};
}

// What the star chain needs of one interface j (and of medium j behind it):
// the interface sections of both polarisations and the film's phase factor.
// While pass 1 runs, `ph` holds the film's normal wave number kz; the phase
// factors replace it in a loop of their own (see run).
struct LayerStep {
    SectionV iface_s, iface_p;
    CV ph;
    double d_nm;
    bool film;
};

// Two passes per block. Pass 1 evaluates every medium, roughness factor,
// phase factor and interface section: work without a dependency from one
// layer to the next, so the square roots and divisions of successive layers
// overlap. Pass 2 runs the Redheffer chain alone. The scratch table is per
// thread and only grows, so no point and no layer allocates.
template <bool WantS, bool WantP>
void run(std::size_t start, std::size_t end, const BlockStack* const st[kLanes], const double lam_nm[kLanes],
         const Complex kx_in[kLanes], BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    thread_local qv::vec<LayerStep> steps;
    const BlockStack& shared = *st[0];
    V k0;
    CV kx;
    for (std::size_t i = 0; i < kLanes; ++i) {
        k0[i] = kTwoPi / lam_nm[i];
        kx.re[i] = kx_in[i].re;
        kx.im[i] = kx_in[i].im;
    }
    // Every index read below is at most `end`; the per-layer arrays are read
    // from stacks[0] only, thicknesses below `end`.
    for (std::size_t i = 0; i < kLanes; ++i)
        if (end >= st[i]->n.size() || end >= st[i]->n_inv.size())
            throw InternalError("solve_block_lanes: block end beyond the index rows");
    if (end >= shared.rough_nm.size() || end >= shared.rough_types.size() || (end > start + 1 && end > shared.d_nm.size()))
        throw InternalError("solve_block_lanes: block end beyond the layer arrays");
    MediumV prev = medium(load(st, &BlockStack::n, start), load(st, &BlockStack::n_inv, start), kx, k0);
    CV eta_first_s = prev.eta_s, eta_first_p = prev.eta_p;
    const std::size_t n_steps = end > start ? end - start : 0;
    if (steps.size() < n_steps) steps.resize(n_steps);

    // Pass 1.
    for (std::size_t j = start + 1; j <= end; ++j) {
        LayerStep& step = steps[j - start - 1];
        const CV nj = load(st, &BlockStack::n, j);
        const CV ninv = load(st, &BlockStack::n_inv, j);
        const double sigma = shared.rough_nm[j];
        const std::int32_t code = shared.rough_types[j];
        const MediumV cur = medium(nj, ninv, kx, k0);
        RoughV rough;
        if (code != 0) {
            // Roughness factors lane by lane through the scalar rules.
            for (std::size_t i = 0; i < kLanes; ++i) {
                RoughFactors f = interface_roughness(lane(prev.kz, i), lane(cur.kz, i), sigma, code);
                rough.active = f.active;
                rough.front.re[i] = f.front.re;
                rough.front.im[i] = f.front.im;
                rough.back.re[i] = f.back.re;
                rough.back.im[i] = f.back.im;
                rough.trans.re[i] = f.trans.re;
                rough.trans.im[i] = f.trans.im;
            }
        }
        step.film = false;
        if (j < end) {
            const double d = shared.d_nm[j];
            // A thickness of 1e-12 nm or less (zero, negative, NaN) adds no phase.
            if (d > 1e-12) {
                step.ph = cur.kz;
                step.d_nm = d;
                step.film = true;
            }
        }
        if constexpr (WantS) step.iface_s = interface_section(prev.eta_s, cur.eta_s, rough);
        if constexpr (WantP) step.iface_p = interface_section(prev.eta_p, cur.eta_p, rough);
        prev = cur;
    }

    // The films' phase factors by the scalar rule: x = kz d, the decay
    // exp(-|Im x|) lane by lane from the C library (1 where Im x = 0), cos and
    // sin of Re x in lanes. A loop of its own, so that no vector value of
    // pass 1 has to be saved around the library calls.
    for (std::size_t k = 0; k < n_steps; ++k) {
        LayerStep& step = steps[k];
        if (!step.film) continue;
        const CV x = scale(splat(step.d_nm), step.ph);
        V e;
        for (std::size_t i = 0; i < kLanes; ++i) e[i] = x.im[i] == 0.0 ? 1.0 : std::exp(-std::fabs(x.im[i]));
        V s, c;
        phase_sincos(x.re, s, c);
        step.ph = {e * c, e * s};
    }

    // Pass 2: the two polarisations' chains side by side.
    SectionV s = identity_section(), p = identity_section();
    for (std::size_t k = 0; k < n_steps; ++k) {
        const LayerStep& step = steps[k];
        if constexpr (WantS) {
            star_into(s, step.iface_s);
            if (step.film) propagate(s, step.ph);
        }
        if constexpr (WantP) {
            star_into(p, step.iface_p);
            if (step.film) propagate(p, step.ph);
        }
    }
    for (std::size_t i = 0; i < kLanes; ++i) {
        if constexpr (WantS) out_s[i] = block_intensities(lane(s, i), lane(eta_first_s, i), lane(prev.eta_s, i));
        if constexpr (WantP) out_p[i] = block_intensities(lane(p, i), lane(eta_first_p, i), lane(prev.eta_p, i));
    }
}

}  // namespace

void solve_block_lanes(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx,
                       const BlockStack* const stacks[kLanes], const double lam_nm[kLanes], const Complex kx[kLanes],
                       BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    if (want_s && want_p)
        run<true, true>(start_idx, end_idx, stacks, lam_nm, kx, out_s, out_p);
    else if (want_s)
        run<true, false>(start_idx, end_idx, stacks, lam_nm, kx, out_s, out_p);
    else if (want_p)
        run<false, true>(start_idx, end_idx, stacks, lam_nm, kx, out_s, out_p);
}

}  // namespace qv::smatrix::detail
