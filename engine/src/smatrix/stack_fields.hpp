// Stack fields of one coherent block: for every layer, the partial S-matrices
// of everything above it and below it, with its direction cosine and normal
// wave number, so that any depth of the block can be evaluated with a fixed
// amount of work. Also the Redheffer star product on value-and-derivative
// pairs, which carries a needle-thickness derivative through a join.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/decay_exp.hpp"
#include "smatrix/phase_sincos.hpp"

namespace qv::smatrix {

// One block at one wavelength, tangential wave number and polarisation. All
// arrays are indexed by the layer's index in the whole stack; entries of
// `above` and `below` outside [start_idx, end_idx] are the identity.
//   above[j]: S-matrix from the front medium down to the top of layer j
//   below[j]: S-matrix from the bottom of layer j down to the back medium
// For an interior layer h and 0 <= z <= d[h] the block is
//   above[h] * P_h(z) * P_h(d[h] - z) * below[h].
struct StackFields {
    qv::vec<Section> above;
    qv::vec<Section> below;
    qv::vec<Complex> n;
    qv::vec<Complex> cos_theta;
    qv::vec<Complex> kz;  // 1/nm, imaginary part made non-negative (propagation never amplifies)
    qv::vec<Complex> phase;  // exp(i kz d) of each interior layer thicker than 1e-12 nm (others unset)
    qv::vec<double> d;
    std::size_t start_idx = 0;
    std::size_t end_idx = 0;
    // The point the fields were built for.
    double wavelength_nm = 0.0;
    Complex kx;
    Polarisation pol = Polarisation::s;
};

// One (wavelength, angle, polarisation) point of a whole stack: the indices
// at that wavelength and the per-layer rows, all indexed by layer.
struct StackPoint {
    std::span<const Complex> n;
    std::span<const double> thicknesses_nm;
    RoughnessRows roughness;
    double wavelength_nm = 0.0;
    Complex kx;  // n_ambient sin(theta)
    Polarisation pol = Polarisation::s;
};

// A coherent block of the stack: front medium start_idx, back medium
// end_idx, films between.
struct BlockRange {
    std::size_t start_idx = 0;
    std::size_t end_idx = 0;
};

// A quadruple with its derivative with respect to one real parameter.
struct DualSMatrix {
    Complex r_front, dr_front, t_back, dt_back, t_fwd, dt_fwd, r_back, dr_back;
};

// Needle-thickness derivatives of the four amplitudes (r_front, t_back,
// t_fwd, r_back), 1/nm.
using Slopes4 = std::array<Complex, 4>;

// Requires start_idx < end_idx < n.size(); thicknesses must reach end_idx - 1
// and the roughness rows end_idx (checked, internal error).
StackFields build_stack_fields_range(const StackPoint& point, BlockRange block);
// The same into `out`, whose arrays are reused (no allocation once they are
// large enough): for callers that build fields for many points. `twin`, if
// given, holds the fields of the same point, layers and block in the other
// polarisation: its film phase factors (which do not depend on the
// polarisation) are taken over instead of computed again.
void build_stack_fields_into(StackFields& out, const StackPoint& point, BlockRange block,
                             const StackFields* twin = nullptr);

// A * B (A in front of B) with the product-rule derivative.
DualSMatrix star_dual(const DualSMatrix& a, const DualSMatrix& b);

namespace detail {

// Direction cosine in a medium of index n for the tangential index kx: the
// forward root of 1 - (kx/n)^2 (Im >= 0), with kx/n formed as
// kx * conj(n) / |n|^2.
Complex direction_cosine(Complex kx, Complex n);

// Optical admittance: n cos for s, n / cos for p with the cosine clamped to
// 1e-12 at grazing incidence (where n / cos would blow up).
Complex admittance(Complex n, Complex cos_theta, Polarisation pol);

// The two pieces of a host layer around a needle at depth z: exp(i kz z)
// and exp(i kz (d - z)), each as exp(-Im(kz) x) (cos(Re(kz) x) + i sin(Re(kz) x))
// for any x. A piece may reach above or below the layer (a depth within the
// tolerance above the block, or beyond the last layer) and propagates without
// the clamp of a whole film. The bottom piece's phase is the whole layer's
// phase turned back by the top piece's, which spares one sine and cosine per
// depth.
class HostPieces {
public:
    HostPieces(Complex kz, double d_nm);
    struct Pair {
        Complex top;
        Complex bottom;
    };
    // The needle lane kernels repeat these formulas for several points at
    // once (needle_lanes_kernel.inc), with the same sine, cosine and
    // exponential.
    Pair at(double depth_nm) const {
        const double phase = kz_.re * depth_nm;
        double s, c;
        phase_sincos(phase, s, c);
        const double amp_top = decay_exp(-(kz_.im * depth_nm));
        const double amp_bottom = decay_exp(-(kz_.im * (d_nm_ - depth_nm)));
        const Complex turn{full_.re * c + full_.im * s, full_.im * c - full_.re * s};
        return {{amp_top * c, amp_top * s}, {amp_bottom * turn.re, amp_bottom * turn.im}};
    }

    Complex kz() const { return kz_; }
    double d_nm() const { return d_nm_; }
    Complex full() const { return full_; }
    // exp(i kz d), the product of the two pieces at any depth.
    Complex whole() const {
        const double amp = decay_exp(-(kz_.im * d_nm_));
        return {amp * full_.re, amp * full_.im};
    }

private:
    Complex kz_;
    double d_nm_;
    Complex full_;  // cos + i sin of Re(kz) d
};

// 1/D and its derivative for a star-product denominator D with derivative
// dD. |D| < 1e-100 is replaced by the plain product's tiny denominator with
// the phase of D, and dD rescaled by the same ratio (0/0, so non-finite, for
// D exactly 0).
struct DualReciprocal {
    Complex g;
    Complex dg;
};
// The guard of a star-product denominator: where |d| < 1e-100, d becomes
// the plain product's tiny denominator with the phase of d and the result
// is true, with `rescale` the ratio a derivative of d takes along. `ad` is
// |d| afterwards.
inline bool guard_tiny_denominator(Complex& d, double& ad, Complex& rescale) {
    ad = magnitude(d);
    if (!(ad < 1e-100)) return false;
    Complex d_new{1e-100 * d.re / (ad + 1e-300), 1e-100 * d.im / (ad + 1e-300)};
    d_new.re = d_new.re + 1e-300;
    const Complex ratio = d_new * conj(d);
    const double dn = norm(d);
    rescale = {ratio.re / dn, ratio.im / dn};
    d = d_new;
    ad = magnitude(d);
    return true;
}

inline DualReciprocal dual_reciprocal(Complex d, Complex dd) {
    double ad = 0.0;
    Complex rescale;
    if (guard_tiny_denominator(d, ad, rescale)) dd = dd * rescale;
    const Complex g = reciprocal(d, ad);
    return {g, -(dd * square(g))};
}

}  // namespace detail

}  // namespace qv::smatrix
