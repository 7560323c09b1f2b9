// Needle kernels of one coherent block: the derivatives of the block's four
// amplitudes with respect to the thickness of a vanishingly thin layer (the
// needle) inserted at a depth, the flux factors that turn amplitudes into
// intensities, and the channel functions that map a depth grid to the needle
// function of one merit channel.
//
// A needle value is weight * (Q - target) * dQ/d(delta): half the derivative
// of the squared-error term weight * (Q - target)^2 with respect to the needle
// thickness delta at delta = 0, so a negative value marks a depth where the
// needle material lowers the term. Depths are absolute, in nm, from the top
// of layer start_idx + 1; a depth on an interface belongs to the deeper layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "smatrix/stack_fields.hpp"

namespace qv::smatrix {

// (1, a/b, b/a, 1) with a, b the real admittances of the front and back
// media: |r_front|^2, |t_back|^2, |t_fwd|^2, |r_back|^2 times these are the
// block's R_front, T_back, T_fwd, R_back.
using FluxFactors = std::array<double, 4>;

// Slopes for a needle of index `needle_n` at `depth_nm` below the top of layer
// `host` (any depth, also negative or beyond the layer), at the point the
// fields were built for. With the host's own index as the needle these are
// the derivatives with respect to the host's own thickness.
Slopes4 needle_slopes4_ddz(const StackFields& fields, std::size_t host, double depth_nm, Complex needle_n);

FluxFactors block_flux_factors(const StackFields& fields);

// The flux factors from the real parts of the front and back admittances
// (an evanescent outer medium, below 1e-15, carries no flux).
inline FluxFactors flux_factors(double front_re, double back_re) {
    const double a = front_re < 1e-15 ? 0.0 : front_re;
    const double b = back_re < 1e-15 ? 0.0 : back_re;
    return {1.0, b > 1e-15 ? a / b : 0.0, a > 1e-15 ? b / a : 0.0, 1.0};
}

// Target and weight of one squared-error term.
struct NeedleDemand {
    double target = 0.0;
    double weight = 1.0;
};

// The channel functions of the block and point the fields were built for;
// the result holds one value per entry of z_grid. The colour-gradient
// channels take the external gradient weight instead of a demand.
qv::vec<double> p_coherent_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                       std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_grad_r_from_fields(const StackFields& fields, Complex needle_n, double grad,
                                              std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_t_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                         std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_grad_t_from_fields(const StackFields& fields, Complex needle_n, double grad,
                                              std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_a_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                         std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_phi_from_fields(const StackFields& fields, std::size_t element, Complex needle_n,
                                           NeedleDemand demand, std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_tb_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                          std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_rb_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                          std::span<const double> z_grid_nm);
qv::vec<double> p_coherent_ab_from_fields(const StackFields& fields, Complex needle_n, NeedleDemand demand,
                                          std::span<const double> z_grid_nm);

namespace detail {

// Where a depth lies: the host layer and the depth below its top (nm).
struct HostDepth {
    std::size_t host = 0;
    double depth_nm = 0.0;
};

// Host search inside the block (start_idx, end_idx), linear from the top: the
// host is the first layer whose bottom lies strictly below z, and the last
// interior layer keeps every depth beyond it. Requires end_idx >= start_idx + 2.
HostDepth locate_in_block(std::span<const double> thicknesses_nm, std::size_t start_idx, std::size_t end_idx,
                          double z_nm);
// locate_in_block for every depth of a grid, into `out` (its storage reused).
void locate_depths(std::span<const double> thicknesses_nm, BlockRange block, std::span<const double> z_grid_nm,
                   qv::vec<HostDepth>& out);

// The needle medium at one point and polarisation.
struct NeedleMedium {
    Complex kz;   // k0 n cos, imaginary part as it falls (the needle has zero thickness)
    Complex eta;  // admittance
};
NeedleMedium needle_medium(Complex kx, Complex needle_n, double wavelength_nm, Polarisation pol);

// Derivatives of a zero-thickness needle film embedded in the host medium:
// the section is the identity with derivative (dr, dt, dt, dr).
struct ThinFilm {
    Complex dr;
    Complex dt;
};
ThinFilm thin_film(Complex eta_host, const NeedleMedium& needle);

// The parts of a host's slopes that do not depend on the depth, at one
// point and polarisation. The slopes are those of above[h] * P(e_top) *
// needle * P(e_bottom) * below[h], with e_top = exp(i kz_h z) and e_bottom =
// exp(i kz_h (d_h - z)); their product is the whole layer's factor w at
// every depth, so the transmissions across the needle and the star
// product's denominator 1 - r_back r_front w^2 are formed once per host.
struct HostTerms {
    Complex r_back;    // above[h].r_back
    Complex r_front;   // below[h].r_front
    Complex tt_above;  // above[h].t_back above[h].t_fwd
    Complex tt_below;  // below[h].t_fwd below[h].t_back
    Complex cross_tb;  // above[h].t_back below[h].t_back w
    Complex cross_tf;  // above[h].t_fwd below[h].t_fwd w
    Complex g;         // 1 / (1 - r_back r_front w^2), guarded as dual_reciprocal
    Complex g2;        // g^2, times dual_reciprocal's rescaling of the derivative
    ThinFilm film;
};

HostTerms host_terms(const Section& a, const Section& b, Complex whole, const ThinFilm& film);

// The slopes at a depth from the host's terms and the two pieces there.
inline Slopes4 slopes_from_terms(const HostTerms& t, Complex e_top, Complex e_bottom) {
    // X = above[h] * P(e_top) and Y = P(e_bottom) * below[h]: X's back
    // reflection is r_back e_top^2, Y's front reflection r_front e_bottom^2.
    const Complex top2 = square(e_top);
    const Complex bottom2 = square(e_bottom);
    const Complex xrb = t.r_back * top2;
    const Complex yr = t.r_front * bottom2;

    // star_dual(star_dual((X, 0), needle), (Y, 0)) with the zero terms
    // dropped and the common factors drawn out. The first join keeps the
    // value X (the needle is the identity at zero thickness) and gives X's
    // derivatives: d r_front = t_back t_fwd dr, d t_back = t_back u,
    // d t_fwd = t_fwd u, d r_back = drb1, with u = dt + r_back dr.
    const Complex dg1 = xrb * t.film.dr;
    const Complex u = t.film.dt + dg1;
    const Complex drb1 = t.film.dr + (t.film.dt * xrb + t.film.dt * xrb) + xrb * dg1;

    // The second join: the denominator's reciprocal g is the host's, its
    // derivative (drb1 yr) g^2.
    const Complex dg = (drb1 * yr) * t.g2;
    const Complex trans = u * t.g + dg;

    Slopes4 s;
    s[0] = (t.tt_above * top2) * (t.film.dr + 2.0 * ((u * yr) * t.g) + yr * dg);
    s[1] = t.cross_tb * trans;
    s[2] = t.cross_tf * trans;
    s[3] = (t.tt_below * bottom2) * (drb1 * t.g + xrb * dg);
    return s;
}


// The interior layers (hosts) of the block at the point the fields were
// built for, ready for any number of depths: each host's propagation pieces
// (the same for s and p) and, per polarisation, its needle film. `build`
// reuses the storage of an earlier point.
class BlockHosts {
public:
    void build(const StackFields& fields);
    HostPieces::Pair at(const HostDepth& hd) const { return pieces_[hd.host - first_].at(hd.depth_nm); }
    const HostPieces& pieces(std::size_t host) const { return qv::at(pieces_, host - first_); }

private:
    std::size_t first_ = 0;
    qv::vec<HostPieces> pieces_;
};

// The slope terms of every host of the block (entry h - start_idx - 1)
// for the fields' polarisation, into `out` (its storage reused).
void build_host_terms(const StackFields& fields, const NeedleMedium& needle, qv::vec<HostTerms>& out);

// The one depth walk of a block's needle function: at_depth(k, host,
// pieces) for every located depth k, in grid order. The slopes of one
// polarisation there are slopes_at(terms of the host, pieces).
template <class Fn>
void walk_depths(const BlockHosts& hosts, std::span<const HostDepth> depths, Fn&& at_depth) {
    for (std::size_t k = 0; k < depths.size(); ++k) at_depth(k, depths[k].host, hosts.at(depths[k]));
}

inline Slopes4 slopes_at(const HostTerms& t, const HostPieces::Pair& e) {
    return slopes_from_terms(t, e.top, e.bottom);
}

// Re(conj(x) dx) and Im(conj(x) dx): half the slope of |x|^2 and |x|^2 times
// the slope of arg x.
inline double re_inner(Complex x, Complex dx) { return x.re * dx.re + x.im * dx.im; }
inline double im_inner(Complex x, Complex dx) { return x.re * dx.im - x.im * dx.re; }

// The amplitude number `element` of a quadruple (0 r_front .. 3 r_back).
Complex element_of(const Section& s, std::size_t element);

// One intensity channel of a block: the per-call factor and the per-depth value.
enum class IntensityKind { R, T, A, TB, RB, AB, GradR, GradT };
struct IntensityChannel {
    IntensityKind kind = IntensityKind::R;
    double factor = 0.0;
    double flux = 0.0;  // F2 (front) or F1 (back) where the channel needs it
    double value(const Section& x, const Slopes4& s) const;
};
// `target` and `weight` of a squared-error term; for the gradient kinds the
// external gradient weight g goes in `target` and `weight` is unused.
IntensityChannel make_intensity_channel(IntensityKind kind, const Section& x, const FluxFactors& flux,
                                        double target, double weight);

// The phase channel of amplitude `element`: the phase unwrapped to the turn
// nearest the target; zero everywhere when the amplitude vanishes.
struct PhaseChannel {
    std::size_t element = 0;
    bool vanishing = true;  // |x|^2 <= 1e-20: the phase is undefined
    double factor = 0.0;
    double abs2 = 0.0;
    Complex x;
    double value(const Slopes4& s) const;
};
PhaseChannel make_phase_channel(const Section& block, std::size_t element, double target, double weight);

// Inline: called once per depth and channel in the needle function's loop.
inline double IntensityChannel::value(const Section& x, const Slopes4& s) const {
    switch (kind) {
        case IntensityKind::R:
        case IntensityKind::GradR: return factor * re_inner(x.r_front, s[0]);
        case IntensityKind::T:
        case IntensityKind::GradT: return factor * re_inner(x.t_fwd, s[2]);
        case IntensityKind::A: return factor * (re_inner(x.r_front, s[0]) + flux * re_inner(x.t_fwd, s[2]));
        case IntensityKind::TB: return factor * re_inner(x.t_back, s[1]);
        case IntensityKind::RB: return factor * re_inner(x.r_back, s[3]);
        case IntensityKind::AB: return factor * (re_inner(x.r_back, s[3]) + flux * re_inner(x.t_back, s[1]));
    }
    return 0.0;
}

inline double PhaseChannel::value(const Slopes4& s) const {
    if (vanishing) return 0.0;
    return factor * im_inner(x, s[element]) / abs2;
}

// What one polarisation of a point writes at each depth: its intensity
// channels (an accumulating one adds to the row an earlier one wrote), the
// phase channel and the phase slope of the dispersion levels, each into its
// output row (null: not requested). The lane kernels write the same values
// for several points at once.
struct DepthOutputs {
    struct Intensity {
        IntensityChannel channel;
        double* out = nullptr;
        bool accumulate = false;
        bool on = true;  // false: this point writes nothing for the channel
    };
    Section block;
    Intensity intensity[8];
    std::size_t n_intensity = 0;
    PhaseChannel phase;
    double* phase_out = nullptr;
    double phase_shift = 0.0;  // subtracted from the phase channel when nonzero
    Complex disp_s;
    double disp_abs2 = 0.0;
    std::size_t disp_element = 0;
    double* disp_out = nullptr;

    // The most values one depth gives: every intensity channel, the phase
    // channel and the phase slope.
    static constexpr std::size_t kMaxValues = 10;

    // The values of one depth from its slopes, in plan order: the intensity
    // channels, the phase channel (before the shift), the phase slope.
    void values(const Slopes4& s, double* v) const {
        std::size_t n = 0;
        for (std::size_t c = 0; c < n_intensity; ++c) v[n++] = intensity[c].channel.value(block, s);
        if (phase_out) v[n++] = phase.value(s);
        if (disp_out) v[n] = disp_value(s);
    }

    // The values of depth k from its slopes, into their rows (the values of
    // `values`, stored as the lane kernels' flush stores them).
    void emit(std::size_t k, const Slopes4& s) const {
        for (std::size_t c = 0; c < n_intensity; ++c) {
            const Intensity& it = intensity[c];
            if (!it.on) continue;
            const double v = it.channel.value(block, s);
            it.out[k] = it.accumulate ? it.out[k] + v : v;
        }
        if (phase_out) {
            const double v = phase.value(s);
            phase_out[k] = phase_shift == 0.0 ? v : v - phase_shift;
        }
        if (disp_out) disp_out[k] = disp_value(s);
    }

    double disp_value(const Slopes4& s) const {
        return disp_abs2 > 1e-20 ? im_inner(disp_s, s[disp_element]) / disp_abs2 : 0.0;
    }
};

}  // namespace detail

}  // namespace qv::smatrix
