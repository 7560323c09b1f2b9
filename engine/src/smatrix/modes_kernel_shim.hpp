// TEMPORARY stand-in for the coherent-block kernel until it lands on main;
// replaced by the shared kernel on merge. Not to be landed.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/internal_error.hpp"

namespace qv::smatrix::shim {

using cplx = std::complex<double>;

// The default is the identity section: no reflection and unit transmission, so star(Section{}, X)
// returns X unchanged.
struct Section {
    cplx r_front{0.0, 0.0}, t_back{1.0, 0.0}, t_fwd{1.0, 0.0}, r_back{0.0, 0.0};
};

// Computes 1/z as conj(z)/|z|², using hypot for the magnitude.
inline cplx recip(cplx z) {
    double h = std::hypot(z.real(), z.imag());
    return {z.real() / h / h, -z.imag() / h / h};
}

// Cascades A followed by B. D = 1 − A.r_back·B.r_front carries the repeated bounces between them.
// A D below 1e-100 is rescaled to that size in its own direction, then 1e-300 is added.
inline Section star(const Section& A, const Section& B) {
    cplx D = 1.0 - A.r_back * B.r_front;
    double m = std::hypot(D.real(), D.imag());
    if (m < 1e-100) {
        D = 1e-100 * D / (m + 1e-300);
        D += 1e-300;
    }
    Section S;
    S.r_front = A.r_front + A.t_back * B.r_front * A.t_fwd / D;
    S.t_fwd = B.t_fwd * A.t_fwd / D;
    S.t_back = A.t_back * B.t_back / D;
    S.r_back = B.r_back + B.t_fwd * A.r_back * B.t_back / D;
    return S;
}

// Roughness factor selected by code 1–4. Any other code gives 1. Code 1 returns 1 near a zero
// argument instead of computing 0/0.
inline cplx W(cplx q, std::int32_t code) {
    switch (code) {
        case 1: {
            cplx s = 1.73205080757 * q;
            if (std::abs(s) < 1e-9) return 1.0;
            return std::sin(s) / s;
        }
        case 2: return std::cos(q);
        case 3: return 1.0 / (1.0 + q * q / 2.0);
        case 4: return std::exp(-q * q / 2.0);
        default: return 1.0;
    }
}

// Flips the principal root so the imaginary part is non-negative: w = −3−4i gives −1+2i.
inline cplx cos_branch(cplx w) {
    cplx c = std::sqrt(w);
    if (c.imag() < 0) c = -c;
    return c;
}

// Interface i -> j in BlockAmplitudes order.
inline Section interface(int pol, cplx n_i, cplx n_j, cplx c_i, cplx c_j, cplx kz_i, cplx kz_j, double sigma,
                         std::int32_t code) {
    // Admittance-like eta is n·c for pol 0 and n/c otherwise. In the second case a c below 1e-12
    // in magnitude is replaced by 1e-12.
    cplx eta_i, eta_j;
    if (pol == 0) {
        eta_i = n_i * c_i;
        eta_j = n_j * c_j;
    } else {
        cplx ci = std::abs(c_i) < 1e-12 ? cplx(1e-12, 0) : c_i;
        cplx cj = std::abs(c_j) < 1e-12 ? cplx(1e-12, 0) : c_j;
        eta_i = n_i / ci;
        eta_j = n_j / cj;
    }
    cplx den = eta_i + eta_j;
    if (std::hypot(den.real(), den.imag()) < 1e-100) den = cplx(1e-100, 1e-100);
    cplx g = recip(den);
    Section s;
    s.r_front = (eta_i - eta_j) * g;
    s.t_fwd = 2.0 * eta_i * g;
    s.r_back = (eta_j - eta_i) * g;
    s.t_back = 2.0 * eta_j * g;
    // Codes 1–4 scale each reflection by W(2σ·kz) of its own side and both transmissions by
    // W(σ(kz_i − kz_j)). Code 5 uses exponentials instead, and other codes keep the plain
    // coefficients.
    if (code >= 1 && code <= 4) {
        s.r_front *= W(2.0 * sigma * kz_i, code);
        s.r_back *= W(2.0 * sigma * kz_j, code);
        cplx ft = W(sigma * (kz_i - kz_j), code);
        s.t_fwd *= ft;
        s.t_back *= ft;
    } else if (code == 5) {
        cplx fr = std::exp(-2.0 * kz_i * kz_j * sigma * sigma);
        cplx dk = kz_i - kz_j;
        cplx ft = std::exp(dk * dk * sigma * sigma / 2.0);
        s.r_front *= fr;
        s.r_back *= fr;
        s.t_fwd *= ft;
        s.t_back *= ft;
    }
    return s;
}

inline Section solve_pol(int pol, std::size_t start, std::size_t end, std::span<const cplx> n,
                         std::span<const cplx> inv, double lam, cplx kx, std::span<const double> d,
                         std::span<const double> rv, std::span<const std::int32_t> rt) {
    double k0 = 6.283185307179586 / lam;
    Section S;
    // c = sqrt(1 − (kx·inv_j)²) on the branch above, and kz = k0·n_j·c.
    auto medium = [&](std::size_t j, cplx& c, cplx& kz) {
        cplx u = kx * qv::at(inv, j);
        c = cos_branch(1.0 - u * u);
        kz = k0 * qv::at(n, j) * c;
    };
    cplx c_prev, kz_prev;
    medium(start, c_prev, kz_prev);
    // Each step stars in interface j−1→j, using the roughness at index j. Each layer strictly
    // between start and end that is thicker than 1e-12 also gets a reflection-free propagation
    // section.
    for (std::size_t j = start + 1; j <= end; ++j) {
        cplx c, kz;
        medium(j, c, kz);
        Section I = interface(pol, n[j - 1], n[j], c_prev, c, kz_prev, kz, qv::at(rv, j), qv::at(rt, j));
        S = star(S, I);
        if (j < end && qv::at(d, j) > 1e-12) {
            cplx x = kz * d[j];
            // Decays as exp(−|Im x|) whatever the sign of Im kz.
            cplx ph = std::exp(cplx(0, x.real())) * std::exp(-std::abs(x.imag()));
            Section P;
            P.r_front = 0;
            P.r_back = 0;
            P.t_fwd = ph;
            P.t_back = ph;
            S = star(S, P);
        }
        c_prev = c;
        kz_prev = kz;
    }
    return S;
}

}  // namespace qv::smatrix::shim
