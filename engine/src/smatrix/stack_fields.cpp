/*
 * Builds the field tables of one coherent block of a layer stack at one wavelength, polarisation
 * and in-plane wave number. For every layer it stores the direction cosine and the normal wave
 * number, and for each interface a section that may include roughness. Two cascades of sections
 * follow: above[j] is the product from the block's start to layer j, and below[j-1] the product
 * from interface j-1|j to the block's end. build_stack_fields_into reuses the caller's storage and
 * can copy phase factors from a twin. star_dual composes two S-matrices that carry first
 * derivatives beside their values.
 */
#include "smatrix/stack_fields.hpp"

#include <cmath>

#include "core/internal_error.hpp"

namespace qv::smatrix {

namespace detail {

// The cosine is sqrt(1 - (kx/n)^2), with kx = n_ambient sin(theta); the quotient kx/n is formed as
// kx conj(n) / |n|^2, a real division of each part.
Complex direction_cosine(Complex kx, Complex n) {
    const double nn = norm(n);
    const Complex p = kx * conj(n);
    const Complex u{p.re / nn, p.im / nn};
    return sqrt_upper(1.0 - square(u));
}

Complex admittance(Complex n, Complex cos_theta, Polarisation pol) {
    if (pol == Polarisation::s) return n * cos_theta;
    // For p the admittance n / cos grows without bound at grazing angles, so a cosine under 1e-12
    // in magnitude is replaced by 1e-12 to keep the quotient finite.
    const Complex c = magnitude(cos_theta) < 1e-12 ? Complex{1e-12, 0.0} : cos_theta;
    return divide(n, c);
}

HostPieces::HostPieces(Complex kz, double d_nm) : kz_(kz), d_nm_(d_nm) {
    // Only Re(kz) enters, so full_ has unit magnitude and holds the whole layer's phase without
    // its attenuation.
    const double phase = kz.re * d_nm;
    full_ = {std::cos(phase), std::sin(phase)};
}

}  // namespace detail

namespace {

// Shaped like identity with e in place of its two ones: it reflects nothing and scales what passes
// in either direction.
Section propagation(Complex e) { return {Complex{0.0, 0.0}, e, e, Complex{0.0, 0.0}}; }

}  // namespace

StackFields build_stack_fields_range(const StackPoint& point, BlockRange block) {
    StackFields f;
    build_stack_fields_into(f, point, block);
    return f;
}

void build_stack_fields_into(StackFields& f, const StackPoint& point, BlockRange block, const StackFields* twin) {
    const std::size_t start_idx = block.start_idx, end_idx = block.end_idx;
    const std::span<const Complex> n_slice = point.n;
    const std::span<const double> thicknesses_nm = point.thicknesses_nm;
    const Polarisation pol = point.pol;
    const Complex nsin_fi = point.kx;
    // end_idx must be a layer of the slice because the loops below read n_slice[end_idx] and
    // below[end_idx - 1]; a block with no interface is refused.
    qv::check(start_idx < end_idx && end_idx < n_slice.size(),
              "assertion failed: start_idx < end_idx && end_idx < n_slice.len()");
    const std::size_t n_layers = n_slice.size();
    // The wavelength is in nm, so kz is in nm^-1 and kz times a thickness in nm is a phase in
    // radians.
    const double k0 = kTwoPi / point.wavelength_nm;
    const Section identity{{0.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}};

    f.start_idx = start_idx;
    f.end_idx = end_idx;
    f.wavelength_nm = point.wavelength_nm;
    f.kx = point.kx;
    f.pol = pol;
    // assign and resize reuse the capacity of a StackFields that is filled again, which is why
    // this overload takes f by reference.
    f.n.assign(n_slice.begin(), n_slice.end());
    f.d.assign(thicknesses_nm.begin(), thicknesses_nm.end());
    f.cos_theta.resize(n_layers);
    f.kz.resize(n_layers);
    f.above.assign(n_layers, identity);
    f.below.assign(n_layers, identity);

    // Raw normal wave numbers q_j = k0 n_j cos_j, kept in kz until the
    // interfaces are built: roughness reads q, while propagation uses kz =
    // Re q + i|Im q| (they differ only in a medium with gain).
    for (std::size_t j = 0; j < n_layers; ++j) {
        const Complex c = detail::direction_cosine(nsin_fi, n_slice[j]);
        f.cos_theta[j] = c;
        f.kz[j] = (k0 * n_slice[j]) * c;
    }

    // Interfaces j-1 | j, parked in below[j-1] until the backward pass
    // replaces each by the partial product that starts with it. Roughness
    // acts only for sigma > 0 (a NaN sigma applies and poisons the interface).
    for (std::size_t j = start_idx + 1; j <= end_idx; ++j) {
        const Complex eta_i = detail::admittance(n_slice[j - 1], f.cos_theta[j - 1], pol);
        const Complex eta_j = detail::admittance(n_slice[j], f.cos_theta[j], pol);
        const double sigma = qv::at(point.roughness.nm, j);
        const std::int32_t code = qv::at(point.roughness.codes, j);
        RoughFactors rough;
        // Code 0 also turns roughness off; otherwise rough stays default-built and the interface
        // is sharp.
        if (!(sigma <= 0.0) && code != 0) rough = interface_roughness(f.kz[j - 1], f.kz[j], sigma, code);
        f.below[j - 1] = interface_section(eta_i, eta_j, rough);
    }
    // This must run after the interface loop, which reads the raw q of both neighbours.
    for (Complex& kz : f.kz) kz.im = std::fabs(kz.im);

    // Interior layers propagate only above 1e-12 nm: a thinner (or negative)
    // layer contributes its two interfaces and nothing else.
    auto propagates = [&](std::size_t j) { return qv::at(thicknesses_nm, j) > 1e-12; };

    // Each film's phase factor once, for both passes.
    const bool shared = twin != nullptr && twin->phase.size() == n_layers && twin->start_idx == start_idx &&
                        twin->end_idx == end_idx;
    // The twin's factors are taken as they stand, so it must have been built with this point's kz
    // and thicknesses.
    if (shared)
        f.phase.assign(twin->phase.begin(), twin->phase.end());
    else
        f.phase.assign(n_layers, Complex{1.0, 0.0});
    // Ambient and substrate keep factor 1: only films strictly inside the block propagate.
    for (std::size_t j = start_idx + 1; j < end_idx && !shared; ++j)
        if (propagates(j)) f.phase[j] = propagation_factor(f.kz[j], thicknesses_nm[j]);

    Section cur = identity;
    // Forward pass: after step j, cur runs from the block's start through interface j|j+1. For a
    // block 0..2 this gives above[1] = I01 and above[2] = I01 * P1 * I12.
    for (std::size_t j = start_idx; j < end_idx; ++j) {
        if (j > start_idx && propagates(j)) propagate(cur, f.phase[j]);
        cur = star(cur, f.below[j]);
        f.above[j + 1] = cur;
    }

    cur = identity;
    // Backward pass: below[j-1] becomes interface j-1|j, then layer j, then everything down to
    // end_idx. For a block 0..2 this gives below[1] = I12 and below[0] = I01 * P1 * I12.
    for (std::size_t j = end_idx; j > start_idx; --j) {
        if (j < end_idx && propagates(j))
            cur = star(propagation(f.phase[j]), cur);
        cur = star(f.below[j - 1], cur);
        f.below[j - 1] = cur;
    }
}

DualSMatrix star_dual(const DualSMatrix& a, const DualSMatrix& b) {
    // g = 1 / (1 - a.r_back b.r_front) sums the multiple reflections between a and b;
    // dual_reciprocal also returns dg from the denominator's derivative given as its second
    // argument.
    const detail::DualReciprocal inv = detail::dual_reciprocal(1.0 - a.r_back * b.r_front,
                                                               -(a.dr_back * b.r_front + a.r_back * b.dr_front));
    const Complex g = inv.g;
    const Complex dg = inv.dg;

    DualSMatrix s;
    s.r_front = a.r_front + ((a.t_back * a.t_fwd) * b.r_front) * g;
    s.t_back = (a.t_back * b.t_back) * g;
    s.t_fwd = (a.t_fwd * b.t_fwd) * g;
    s.r_back = b.r_back + ((b.t_fwd * b.t_back) * a.r_back) * g;
    // Each derivative applies the product rule to the value line above it: each factor's
    // derivative times the others, times g, plus the value's numerator times dg.
    s.dr_front = a.dr_front +
                 ((a.dt_back * a.t_fwd) * b.r_front + (a.t_back * a.dt_fwd) * b.r_front +
                  (a.t_back * a.t_fwd) * b.dr_front) * g +
                 ((a.t_back * a.t_fwd) * b.r_front) * dg;
    s.dt_back = (a.dt_back * b.t_back + a.t_back * b.dt_back) * g + (a.t_back * b.t_back) * dg;
    s.dt_fwd = (a.dt_fwd * b.t_fwd + a.t_fwd * b.dt_fwd) * g + (a.t_fwd * b.t_fwd) * dg;
    s.dr_back = b.dr_back +
                ((b.dt_fwd * b.t_back) * a.r_back + (b.t_fwd * b.dt_back) * a.r_back +
                 (b.t_fwd * b.t_back) * a.dr_back) * g +
                ((b.t_fwd * b.t_back) * a.r_back) * dg;
    return s;
}

}  // namespace qv::smatrix
