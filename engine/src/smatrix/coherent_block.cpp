#include "smatrix/coherent_block.hpp"

#include "core/internal_error.hpp"

namespace qv::smatrix {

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

Medium medium(Complex n, Complex n_inv, Complex kx, double k0) {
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

RoughFactors interface_roughness(Complex kz_i, Complex kz_j, double sigma_nm, std::int32_t code) {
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

Section interface_section(Complex eta_i, Complex eta_j, const RoughFactors& rough) {
    Complex den = eta_i + eta_j;
    double h = magnitude(den);
    // Opposite admittances (n and -n): no finite Fresnel coefficients; a tiny
    // denominator gives huge but finite amplitudes instead of inf/NaN.
    if (h < 1e-100) {
        den = {1e-100, 1e-100};
        h = magnitude(den);
    }
    Complex g = reciprocal(den, h);
    Section s{(eta_i - eta_j) * g, (2.0 * eta_j) * g, (2.0 * eta_i) * g, (eta_j - eta_i) * g};
    if (rough.active) {
        s.r_front = s.r_front * rough.front;
        s.r_back = s.r_back * rough.back;
        s.t_fwd = s.t_fwd * rough.trans;
        s.t_back = s.t_back * rough.trans;
    }
    return s;
}

Complex propagation_factor(Complex kz, double d_nm) {
    Complex x = kz * d_nm;
    // exp(-|Im x|): a lossless film (Im x = 0) skips the call, exp(-0) = 1.
    double e = x.im == 0.0 ? 1.0 : std::exp(-std::fabs(x.im));
    return {e * std::cos(x.re), e * std::sin(x.re)};
}

namespace {

// The denominator of a star product: D, or for |D| < 1e-100 a tiny number
// with the phase of D (1e-300 added to the real part so that D = 0 gives
// 1e-300), returned as its reciprocal.
inline Complex star_inverse(Complex d) {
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
inline void star_into(Section& a, const Section& b) {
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

inline Complex eta_of(const Medium& m, bool p) { return p ? m.eta_p : m.eta_s; }

// One implementation for the three entry points: the polarisation-dependent
// steps run once per wanted polarisation on the same shared medium values, so
// a single-polarisation call yields exactly its half of the dual result.
template <bool WantS, bool WantP>
void run_block(std::size_t start, std::size_t end, const BlockStack& st, double lam_nm, Complex kx,
               BlockAmplitudes* out_s, BlockAmplitudes* out_p) {
    const double k0 = kTwoPi / lam_nm;
    Medium prev = medium(qv::at(st.n, start), qv::at(st.n_inv, start), kx, k0);
    PolRun s, p;
    if constexpr (WantS) s.eta_first = s.eta_prev = prev.eta_s;
    if constexpr (WantP) p.eta_first = p.eta_prev = prev.eta_p;
    for (std::size_t j = start + 1; j <= end; ++j) {
        const Complex nj = qv::at(st.n, j);
        const Complex ninv = qv::at(st.n_inv, j);
        const double sigma = qv::at(st.rough_nm, j);
        const std::int32_t code = qv::at(st.rough_types, j);
        Medium cur = medium(nj, ninv, kx, k0);
        RoughFactors rough = interface_roughness(prev.kz, cur.kz, sigma, code);
        Complex ph{1.0, 0.0};
        bool film = false;
        if (j < end) {
            double d = qv::at(st.d_nm, j);
            // A thickness of 1e-12 nm or less (zero, negative, NaN) adds no phase.
            if (d > 1e-12) {
                ph = propagation_factor(cur.kz, d);
                film = true;
            }
        }
        if constexpr (WantS) {
            star_into(s.acc, interface_section(s.eta_prev, cur.eta_s, rough));
            if (film) propagate(s.acc, ph);
            s.eta_prev = cur.eta_s;
        }
        if constexpr (WantP) {
            star_into(p.acc, interface_section(p.eta_prev, cur.eta_p, rough));
            if (film) propagate(p.acc, ph);
            p.eta_prev = cur.eta_p;
        }
        prev = cur;
    }
    if constexpr (WantS) *out_s = block_intensities(s.acc, s.eta_first, s.eta_prev);
    if constexpr (WantP) *out_p = block_intensities(p.acc, p.eta_first, p.eta_prev);
}

}  // namespace

std::array<BlockAmplitudes, 2> solve_coherent_block_fields_dual(std::size_t start_idx, std::size_t end_idx,
                                                                const BlockStack& stack, double lam_nm,
                                                                Complex nsin_fi) {
    std::array<BlockAmplitudes, 2> out;
    run_block<true, true>(start_idx, end_idx, stack, lam_nm, nsin_fi, &out[0], &out[1]);
    return out;
}

BlockAmplitudes solve_pol_specialized(Polarisation pol, std::size_t start_idx, std::size_t end_idx,
                                      const BlockStack& stack, double lam_nm, Complex nsin_fi) {
    BlockAmplitudes out;
    if (pol == Polarisation::s)
        run_block<true, false>(start_idx, end_idx, stack, lam_nm, nsin_fi, &out, nullptr);
    else
        run_block<false, true>(start_idx, end_idx, stack, lam_nm, nsin_fi, nullptr, &out);
    return out;
}

}  // namespace qv::smatrix
