#include "smatrix/coherent_block.hpp"

#include <atomic>

#include "core/internal_error.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/decay_exp.hpp"
#include "smatrix/phase_sincos.hpp"

namespace qv::smatrix {

namespace detail {

// Defined here, outside the vector files: this test runs on every CPU.
namespace {
std::atomic<std::size_t> lane_limit{kWideLanes};

std::size_t widest_lanes() noexcept {
    __builtin_cpu_init();  // this runs among the library's initialisers, perhaps before libgcc's own
    return __builtin_cpu_supports("avx512f") ? kWideLanes : __builtin_cpu_supports("avx2") ? kLanes : 0;
}

// Read when the library loads, not on first use behind a guard that a fork
// could catch held.
const std::size_t cpu_width = widest_lanes();
}  // namespace

std::size_t lane_width() {
    const std::size_t limit = lane_limit.load(std::memory_order_relaxed);
    return cpu_width < limit ? cpu_width : limit < kLanes ? 0 : limit < kWideLanes ? kLanes : kWideLanes;
}

void set_lane_width_limit(std::size_t limit) { lane_limit.store(limit, std::memory_order_relaxed); }

}  // namespace detail

// The linear-profile constant: 12 digits of sqrt(3), as the profile's
// transform has always been evaluated (not sqrt(3) to full precision).
static constexpr double kSqrt3Linear = 1.73205080757;

Complex roughness_w(Complex q, std::int32_t code) {
    switch (code) {
    case 1: {
        Complex s = kSqrt3Linear * q;
        // sin(s)/s -> 1 as s -> 0; below 1e-9 the quotient is 1 to the last bit.
        if (magnitude(s) < 1e-9) return {1.0, 0.0};
        return divide(sin(s), s);
    }
    case 2:
        return cos(q);
    case 3: {
        Complex q2 = square(q);
        return divide(Complex{1.0, 0.0}, 1.0 + Complex{q2.re / 2.0, q2.im / 2.0});
    }
    case 4: {
        Complex q2 = square(q);
        return exp(Complex{-(q2.re / 2.0), -(q2.im / 2.0)});
    }
    default:
        return {1.0, 0.0};
    }
}

namespace {

[[gnu::always_inline]] inline Medium medium_impl(Complex n, Complex n_inv, Complex kx, double k0) {
    Medium m;
    m.n = n;
    Complex u = kx * n_inv;
    m.cos = sqrt_upper(1.0 - square(u));
    m.kz = (k0 * n) * m.cos;
    m.eta_s = n * m.cos;
    // Grazing p: n / cos diverges; the clamp keeps the admittance finite (the
    // interface then reflects totally instead of producing NaN).
    Complex c = magnitude(m.cos) < 1e-12 ? Complex{1e-12, 0.0} : m.cos;
    m.eta_p = divide(n, c);
    return m;
}

[[gnu::always_inline]] inline RoughFactors interface_roughness_impl(Complex kz_i, Complex kz_j, double sigma_nm,
                                                                   std::int32_t code) {
    RoughFactors f;
    if (code >= 1 && code <= 4) {
        double two_sigma = 2.0 * sigma_nm;
        f.front = roughness_w(two_sigma * kz_i, code);
        f.back = roughness_w(two_sigma * kz_j, code);
        f.trans = roughness_w((kz_i - kz_j) * sigma_nm, code);
        f.active = true;
    } else if (code == 5) {
        // Nevot-Croce: reflection damped by exp(-2 kz_i kz_j sigma^2),
        // transmission raised by exp((kz_i - kz_j)^2 sigma^2 / 2).
        double s2 = sigma_nm * sigma_nm;
        Complex r = exp((kz_i * kz_j) * (-2.0 * s2));
        Complex t2 = square(kz_i - kz_j) * s2;
        f.front = r;
        f.back = r;
        f.trans = exp(Complex{t2.re / 2.0, t2.im / 2.0});
        f.active = true;
    }
    return f;
}

[[gnu::always_inline]] inline Section interface_section_impl(Complex eta_i, Complex eta_j, const RoughFactors& rough) {
    Complex den = eta_i + eta_j;
    Complex g;
    if (!reciprocal_in_range(den, g)) {
        double h = magnitude(den);
        // Opposite admittances (n and -n): no finite Fresnel coefficients; a
        // tiny denominator gives huge but finite amplitudes instead of inf/NaN.
        if (h < 1e-100) {
            den = {1e-100, 1e-100};
            h = magnitude(den);
        }
        g = reciprocal(den, h);
    }
    Section s{(eta_i - eta_j) * g, (2.0 * eta_j) * g, (2.0 * eta_i) * g, (eta_j - eta_i) * g};
    if (rough.active) {
        s.r_front = s.r_front * rough.front;
        s.r_back = s.r_back * rough.back;
        s.t_fwd = s.t_fwd * rough.trans;
        s.t_back = s.t_back * rough.trans;
    }
    return s;
}

[[gnu::always_inline]] inline Complex propagation_factor_impl(Complex kz, double d_nm) {
    Complex x = kz * d_nm;
    // exp(-|Im x|): a lossless film (Im x = 0) skips the call, exp(-0) = 1.
    double e = x.im == 0.0 ? 1.0 : detail::decay_exp(-std::fabs(x.im));
    double s, c;
    detail::phase_sincos(x.re, s, c);
    return {e * c, e * s};
}

}  // namespace

namespace {

// The denominator of a star product: D, or for |D| < 1e-100 a tiny number
// with the phase of D (1e-300 added to the real part so that D = 0 gives
// 1e-300), returned as its reciprocal. A D of ordinary size (the rule of
// reciprocal_in_range, |D| >= 2^-300) is not tiny and needs no magnitude.
[[gnu::always_inline]] inline Complex star_inverse(Complex d) {
    Complex inv;
    if (reciprocal_in_range(d, inv)) return inv;
    double h = magnitude(d);
    if (h < 1e-100) {
        d = Complex{1e-100 * d.re / (h + 1e-300), 1e-100 * d.im / (h + 1e-300)};
        d.re = d.re + 1e-300;
        h = magnitude(d);
    }
    return reciprocal(d, h);
}

// acc <- acc * b, written out once for both the general product and the
// per-interface step of the kernel.
[[gnu::always_inline]] inline void star_into(Section& a, const Section& b) {
    Complex inv = star_inverse(1.0 - a.r_back * b.r_front);
    Complex r_front = a.r_front + ((a.t_back * b.r_front) * a.t_fwd) * inv;
    Complex t_fwd = (b.t_fwd * a.t_fwd) * inv;
    Complex t_back = (a.t_back * b.t_back) * inv;
    Complex r_back = b.r_back + ((b.t_fwd * a.r_back) * b.t_back) * inv;
    a = Section{r_front, t_back, t_fwd, r_back};
}

}  // namespace

Section star(const Section& a, const Section& b) {
    Section out = a;
    star_into(out, b);
    return out;
}

BlockAmplitudes block_intensities(const Section& s, Complex eta_front, Complex eta_back) {
    // Flux through a medium is proportional to Re(eta); an evanescent or
    // lossless-grazing outer medium carries none, so no transmittance.
    double a = eta_front.re < 1e-15 ? 0.0 : eta_front.re;
    double b = eta_back.re < 1e-15 ? 0.0 : eta_back.re;
    BlockAmplitudes out;
    out.r_front = s.r_front;
    out.t_back = s.t_back;
    out.t_fwd = s.t_fwd;
    out.r_back = s.r_back;
    out.R_front = norm(s.r_front);
    out.R_back = norm(s.r_back);
    out.T_fwd = a > 1e-15 ? norm(s.t_fwd) * b / a : 0.0;
    out.T_back = b > 1e-15 ? norm(s.t_back) * a / b : 0.0;
    return out;
}

namespace {

struct PolRun {
    Section acc{{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}};
    Complex eta_first;
    Complex eta_prev;
};

// One implementation for every entry point. The polarisation-dependent steps
// run once per wanted polarisation on the same shared medium values, so a
// single-polarisation call yields exactly its half of the dual result; and K
// independent points (same block, same per-layer arrays) advance in lockstep
// so that their dependency chains (divisions, square roots) overlap. Each
// point's arithmetic is the same whatever K is.
template <bool WantS, bool WantP, std::size_t K>
void run_blocks(std::size_t start, std::size_t end, const BlockStack* const st[K], const double lam_nm[K],
                const Complex kx[K], BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    double k0[K];
    Medium prev[K];
    PolRun s[K], p[K];
    for (std::size_t k = 0; k < K; ++k) {
        k0[k] = kTwoPi / lam_nm[k];
        prev[k] = medium_impl(qv::at(st[k]->n, start), qv::at(st[k]->n_inv, start), kx[k], k0[k]);
        if constexpr (WantS) s[k].eta_first = s[k].eta_prev = prev[k].eta_s;
        if constexpr (WantP) p[k].eta_first = p[k].eta_prev = prev[k].eta_p;
    }
    for (std::size_t j = start + 1; j <= end; ++j) {
        for (std::size_t k = 0; k < K; ++k) {
            const BlockStack& b = *st[k];
            const Complex nj = qv::at(b.n, j);
            const Complex ninv = qv::at(b.n_inv, j);
            const double sigma = qv::at(b.roughness_nm, j);
            const std::int32_t code = qv::at(b.roughness_codes, j);
            const Medium cur = medium_impl(nj, ninv, kx[k], k0[k]);
            const RoughFactors rough =
                code == 0 ? RoughFactors{} : interface_roughness_impl(prev[k].kz, cur.kz, sigma, code);
            Complex ph{1.0, 0.0};
            bool film = false;
            if (j < end) {
                const double d = qv::at(b.d_nm, j);
                // A thickness of 1e-12 nm or less (zero, negative, NaN) adds no phase.
                if (d > 1e-12) {
                    ph = propagation_factor_impl(cur.kz, d);
                    film = true;
                }
            }
            if constexpr (WantS) {
                star_into(s[k].acc, interface_section_impl(s[k].eta_prev, cur.eta_s, rough));
                if (film) propagate(s[k].acc, ph);
                s[k].eta_prev = cur.eta_s;
            }
            if constexpr (WantP) {
                star_into(p[k].acc, interface_section_impl(p[k].eta_prev, cur.eta_p, rough));
                if (film) propagate(p[k].acc, ph);
                p[k].eta_prev = cur.eta_p;
            }
            prev[k] = cur;
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        if constexpr (WantS) out_s[k] = block_intensities(s[k].acc, s[k].eta_first, s[k].eta_prev);
        if constexpr (WantP) out_p[k] = block_intensities(p[k].acc, p[k].eta_first, p[k].eta_prev);
    }
}

template <std::size_t K>
void run_dispatch(bool want_s, bool want_p, std::size_t start, std::size_t end, const BlockStack* const st[K],
                  const double lam_nm[K], const Complex kx[K], BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    if (want_s && want_p)
        run_blocks<true, true, K>(start, end, st, lam_nm, kx, out_s, out_p);
    else if (want_s)
        run_blocks<true, false, K>(start, end, st, lam_nm, kx, out_s, out_p);
    else if (want_p)
        run_blocks<false, true, K>(start, end, st, lam_nm, kx, out_s, out_p);
}

}  // namespace

std::array<BlockAmplitudes, 2> solve_coherent_block_fields_dual(std::size_t start_idx, std::size_t end_idx,
                                                                const BlockStack& stack, double lam_nm,
                                                                Complex nsin_fi) {
    std::array<BlockAmplitudes, 2> out;
    const BlockStack* st[1] = {&stack};
    run_blocks<true, true, 1>(start_idx, end_idx, st, &lam_nm, &nsin_fi, &out[0], &out[1]);
    return out;
}

BlockAmplitudes solve_pol_specialized(Polarisation pol, std::size_t start_idx, std::size_t end_idx,
                                      const BlockStack& stack, double lam_nm, Complex nsin_fi) {
    BlockAmplitudes out;
    const BlockStack* st[1] = {&stack};
    if (pol == Polarisation::s)
        run_blocks<true, false, 1>(start_idx, end_idx, st, &lam_nm, &nsin_fi, &out, nullptr);
    else
        run_blocks<false, true, 1>(start_idx, end_idx, st, &lam_nm, &nsin_fi, nullptr, &out);
    return out;
}

void solve_block_batch(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx, const BlockStack& layers,
                       std::span<const PointRows> rows, std::span<const double> lam_nm,
                       std::span<const Complex> nsin_fi, BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    const std::size_t count = rows.size();
    if (lam_nm.size() != count || nsin_fi.size() != count) throw InternalError("solve_block_batch: length mismatch");
    // Groups of eight (AVX-512), then four (AVX2) through the lane kernels; the
    // rest through the scalar kernel. Each point's bits are the same on every
    // path.
    const std::size_t width = detail::lane_width();
    // Point k as the scalar kernel's stack.
    auto stack_of = [&](std::size_t k) {
        BlockStack st = layers;
        st.n = rows[k].n;
        st.n_inv = rows[k].n_inv;
        st.wav = rows[k].wav;
        return st;
    };
    // Points first .. first + n - 1 one by one on the scalar kernel.
    auto scalar_points = [&](std::size_t first, std::size_t n) {
        for (std::size_t k = first; k < first + n; ++k) {
            const BlockStack st = stack_of(k);
            const BlockStack* const one[1] = {&st};
            run_dispatch<1>(want_s, want_p, start_idx, end_idx, one, lam_nm.data() + k, nsin_fi.data() + k,
                            want_s ? out_s + k : nullptr, want_p ? out_p + k : nullptr);
        }
    };
    std::size_t i = 0;
    if (width >= detail::kLanes && count >= detail::kLanes) {
        // Roughness is looked for once for every group of the batch (the
        // lane kernel checks the layer arrays against end_idx itself).
        const std::span<const std::int32_t> codes = layers.roughness_codes;
        const std::size_t stop = end_idx < codes.size() ? end_idx + 1 : codes.size();
        std::int32_t any_code = 0;  // an OR over the codes: nonzero where one is
        for (std::size_t j = start_idx + 1; j < stop; ++j) any_code |= codes[j];
        const bool rough = any_code != 0;
        auto group = [&](std::size_t first) {
            return detail::LaneGroup{&layers, rows.data() + first, lam_nm.data() + first, nsin_fi.data() + first,
                                     rough};
        };
        if (width >= detail::kWideLanes)
            for (; i + detail::kWideLanes <= count; i += detail::kWideLanes)
                if (!detail::solve_block_lanes_wide(want_s, want_p, start_idx, end_idx, group(i),
                                                    want_s ? out_s + i : nullptr, want_p ? out_p + i : nullptr))
                    scalar_points(i, detail::kWideLanes);
        for (; i + detail::kLanes <= count; i += detail::kLanes)
            if (!detail::solve_block_lanes(want_s, want_p, start_idx, end_idx, group(i), want_s ? out_s + i : nullptr,
                                           want_p ? out_p + i : nullptr))
                scalar_points(i, detail::kLanes);
    } else
        // No lane kernel on this CPU (or allowed): groups of four on the
        // scalar kernel side by side.
        for (; i + detail::kLanes <= count; i += detail::kLanes) {
            static_assert(detail::kLanes == 4);
            const BlockStack st[detail::kLanes] = {stack_of(i), stack_of(i + 1), stack_of(i + 2), stack_of(i + 3)};
            const BlockStack* const ptr[detail::kLanes] = {&st[0], &st[1], &st[2], &st[3]};
            run_dispatch<detail::kLanes>(want_s, want_p, start_idx, end_idx, ptr, lam_nm.data() + i,
                                         nsin_fi.data() + i, want_s ? out_s + i : nullptr,
                                         want_p ? out_p + i : nullptr);
        }
    scalar_points(i, count - i);
}

Medium medium(Complex n, Complex n_inv, Complex kx, double k0) { return medium_impl(n, n_inv, kx, k0); }

RoughFactors interface_roughness(Complex kz_i, Complex kz_j, double sigma_nm, std::int32_t code) {
    return interface_roughness_impl(kz_i, kz_j, sigma_nm, code);
}

Section interface_section(Complex eta_i, Complex eta_j, const RoughFactors& rough) {
    return interface_section_impl(eta_i, eta_j, rough);
}

Complex propagation_factor(Complex kz, double d_nm) { return propagation_factor_impl(kz, d_nm); }

}  // namespace qv::smatrix
