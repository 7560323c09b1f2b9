// Stack fields of one coherent block: for every layer, the partial S-matrices
// of everything above it and below it, with its direction cosine and normal
// wave number, so that any depth of the block can be evaluated with a fixed
// amount of work. Also the Redheffer star product on value-and-derivative
// pairs, which carries a needle-thickness derivative through a join.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/complex.hpp"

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
    qv::vec<double> d;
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

// `nsin_fi` is kx = n_ambient * sin(theta); `pol` 0 is s, any other value p.
// Requires start_idx < end_idx < n_slice.size(); thicknesses must reach
// end_idx - 1 and the roughness arrays end_idx (checked, internal error).
StackFields build_stack_fields_range(std::size_t start_idx, std::size_t end_idx, std::span<const Complex> n_slice,
                                     std::span<const double> thicknesses_nm, double wavelength_nm, Complex nsin_fi,
                                     std::span<const double> rough_vals_nm,
                                     std::span<const std::int32_t> rough_types, std::int32_t pol);

// A * B (A in front of B) with the product-rule derivative.
DualSMatrix star_dual(const DualSMatrix& a, const DualSMatrix& b);

namespace detail {

// Direction cosine in a medium of index n for the tangential index kx: the
// forward root of 1 - (kx/n)^2 (Im >= 0), with kx/n formed as
// kx * conj(n) / |n|^2.
Complex direction_cosine(Complex kx, Complex n);

// Optical admittance: n cos for s, n / cos for p with the cosine clamped to
// 1e-12 at grazing incidence (where n / cos would blow up).
Complex admittance(Complex n, Complex cos_theta, std::int32_t pol);

// exp(i kz x) as exp(-Im(kz) x) (cos(Re(kz) x) + i sin(Re(kz) x)) for any x:
// the pieces of a host layer around a needle, which may reach above or below
// the layer (a depth within the tolerance above the block, or beyond the last
// layer), propagate without the clamp of a whole film.
Complex piece_factor(Complex kz, double x_nm);

// 1/D and its derivative for a star-product denominator D with derivative
// dD. |D| < 1e-100 is replaced by the plain product's tiny denominator with
// the phase of D, and dD rescaled by the same ratio (0/0, so non-finite, for
// D exactly 0).
struct DualReciprocal {
    Complex g;
    Complex dg;
};
DualReciprocal dual_reciprocal(Complex d, Complex dd);

}  // namespace detail

}  // namespace qv::smatrix
