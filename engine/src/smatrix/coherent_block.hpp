// The coherent-block kernel: the complex S-matrix of a contiguous run of media
// (front medium start_idx, back medium end_idx, films between) at one
// wavelength and one tangential wave number, for s, p or both polarisations,
// plus the interface, roughness and Redheffer-star rules it is built from.
//
// The index, phase and wave-number conventions are those of core/optics.hpp;
// what the solver adds to them (every kernel refers to these):
//   direction cosine cos_j = sqrt(1 - (kx/n_j)^2) on the branch Im cos_j >= 0.
//   Admittances: s  eta = n cos;  p  eta = n / cos (cos clamped to 1e-12 when
//   |cos| < 1e-12, so grazing p stays finite).
//   S-matrix element order everywhere: r_front, t_back, t_fwd, r_back.
//   Propagation never amplifies: |phase factor| = exp(-|Im kz d|).
//   Roughness value and code stored with layer j describe the interface
//   between media j-1 and j.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/complex.hpp"
#include "core/optics.hpp"
#include "core/stack_rows.hpp"

namespace qv::smatrix {

// One polarisation of one block. The field order is part of the contract
// (callers read the record by position).
struct BlockAmplitudes {
    Complex r_front;  // reflection, light from the front medium
    Complex t_back;   // transmission, light from the back medium into the front medium
    Complex t_fwd;    // transmission, light from the front medium into the back medium
    Complex r_back;   // reflection, light from the back medium
    double R_front;   // |r_front|^2
    double T_back;    // |t_back|^2 times the flux ratio back -> front
    double T_fwd;     // |t_fwd|^2 times the flux ratio front -> back
    double R_back;    // |r_back|^2
};

// The four complex elements of a section, in record order.
struct Section {
    Complex r_front;
    Complex t_back;
    Complex t_fwd;
    Complex r_back;
};

// The indices and their reciprocals of a whole wavelength grid laid out for
// the lane kernel: layer-major, the four parts apart, so that the entries of
// consecutive wavelengths are adjacent and a lane group reads them with plain
// vector loads. Row 4 l + q (q: 0 Re n, 1 Im n, 2 Re 1/n, 3 Im 1/n) holds
// layer l at every wavelength: entry (4 l + q) * n_wavs + w.
struct IndexColumns {
    std::span<const double> values;
    std::size_t n_wavs = 0;
    std::size_t n_layers = 0;
};

// The arrays of one wavelength, indexed by medium (medium 0 is the stack's
// ambient). `n_inv` must hold the true reciprocals of `n` (the kernel forms
// kx / n_j from them). Optionally the same values as wavelength `wav` of a
// column table (the lane kernel then loads groups of consecutive
// wavelengths from it).
struct BlockStack {
    std::span<const Complex> n;
    std::span<const Complex> n_inv;
    std::span<const double> d_nm;
    std::span<const double> roughness_nm;
    std::span<const std::int32_t> roughness_codes;
    const IndexColumns* columns = nullptr;
    std::size_t wav = 0;
};

// The polarisation-independent quantities of medium j at one (wavelength,
// kx): direction cosine, normal wave number and both admittances.
struct Medium {
    Complex n;
    Complex cos;    // Im >= 0, unclamped
    Complex kz;     // k0 n cos, nm^-1
    Complex eta_s;  // n cos
    Complex eta_p;  // n / cos, cos clamped to 1e-12 below |cos| = 1e-12
};
Medium medium(Complex n, Complex n_inv, Complex kx, double k0);

// Roughness factors of one interface (media i = j-1 and j, code and sigma of
// entry j): on r_front, on r_back, on both transmissions. `active` is false
// for a code that applies no factor (0, negative, 6 and above).
struct RoughFactors {
    Complex front{1.0, 0.0};
    Complex back{1.0, 0.0};
    Complex trans{1.0, 0.0};
    bool active = false;
};
RoughFactors interface_roughness(Complex kz_i, Complex kz_j, double sigma_nm, std::int32_t code);

// Fresnel section of the interface i -> j in admittance form (both
// polarisations; at normal incidence p equals s), roughness applied:
// r = (eta_i - eta_j) g, t = 2 eta_i g, r' = (eta_j - eta_i) g, t' = 2 eta_j g,
// g = 1/(eta_i + eta_j) with |eta_i + eta_j| < 1e-100 replaced by 1e-100(1 + i).
Section interface_section(Complex eta_i, Complex eta_j, const RoughFactors& rough);

// Single-pass factor of a film: exp(i Re x) exp(-|Im x|) with x = kz d; a
// medium never amplifies.
Complex propagation_factor(Complex kz, double d_nm);

// acc <- acc * (0, ph, ph, 0): the film's phase on the accumulated section.
inline void propagate(Section& acc, Complex ph) {
    acc.t_back = acc.t_back * ph;
    acc.t_fwd = acc.t_fwd * ph;
    acc.r_back = (acc.r_back * ph) * ph;
}

// Intensities of a finished block from its amplitudes and the real parts of
// the outer admittances (a front, b back; each counts as 0 below 1e-15).
BlockAmplitudes block_intensities(const Section& s, Complex eta_front, Complex eta_back);

// Interface roughness factor W(q) of a roughness code: 1 linear profile
// sin(s)/s with s = 1.73205080757 q (W = 1 for |s| < 1e-9), 2 step profile
// cos q, 3 exponential profile 1/(1 + q^2/2), 4 error-function profile
// exp(-q^2/2); every other code (5, the Nevot-Croce rule, included) 1.
Complex roughness_w(Complex q, std::int32_t code);

// Redheffer star product a * b of two sections, a in front of b. A vanishing
// denominator D = 1 - a.r_back b.r_front (|D| < 1e-100) is replaced by a tiny
// one with the phase of D, so nothing turns infinite.
Section star(const Section& a, const Section& b);

// Both polarisations in one pass (s first, p second); the single-polarisation
// forms return exactly the corresponding record of the dual form.
std::array<BlockAmplitudes, 2> solve_coherent_block_fields_dual(std::size_t start_idx, std::size_t end_idx,
                                                                const BlockStack& stack, double lam_nm,
                                                                Complex nsin_fi);
BlockAmplitudes solve_pol_specialized(Polarisation pol, std::size_t start_idx, std::size_t end_idx,
                                      const BlockStack& stack, double lam_nm, Complex nsin_fi);

// What one point of a batch has of its own beyond the stack's per-layer
// arrays: its wavelength's index rows (as in BlockStack) and that
// wavelength's place in the column table.
struct PointRows {
    std::span<const Complex> n;
    std::span<const Complex> n_inv;
    std::size_t wav = 0;
};

// The same kernel over several points of one block at once (same start and
// end), for callers that solve many points: every point reads the per-layer
// arrays and the column table of `layers` (whose index rows are not read),
// and its own index rows, wavelength and kx. Each point's result is exactly
// what the single-point forms give for the stack of `layers` with the
// point's rows. out_s / out_p receive one record per point for the
// polarisations wanted.
// Eight: one group of the widest lane kernel (two of the AVX2 one).
inline constexpr std::size_t kBlockBatch = 8;
void solve_block_batch(bool want_s, bool want_p, std::size_t start_idx, std::size_t end_idx, const BlockStack& layers,
                       std::span<const PointRows> rows, std::span<const double> lam_nm,
                       std::span<const Complex> nsin_fi, BlockAmplitudes* out_s, BlockAmplitudes* out_p);

}  // namespace qv::smatrix
