// The MeritSpec folded into the needle kernels' per-point demands.
//
// The needle kernels of the solver take, per (angle, wavelength) point,
// polarisation and channel, one quadratic demand (target, weight) and return
// weight x (Q - target) x dQ/d(delta): half the slope of weight x (Q - target)^2
// with respect to the thickness delta of a thin layer. The fold chooses the
// demands so that the needle value summed over points, channels and both
// polarisations is half the slope of the merit itself (sum of squared
// residuals), for every curve the merit reads:
//   - a demand on an s or p curve reaches only that polarisation's channels;
//   - an unpolarised curve is the mean of its s and p curves, so its demand
//     reaches both with half the weight, each linearised about the simulated
//     s or p value when simulated curves are given (exact at normal incidence
//     without them, where s and p agree);
//   - the phase kernel returns the whole slope of weight x (phase - target)^2,
//     so phase demands go in with half their weight, and a differential
//     phase demand's target is shifted by the reference phase the kernel does
//     not see;
//   - a phase residual counts wrapped to the nearest turn, as the merit
//     counts it (the target moves by the dropped turns), and an integral
//     phase demand puts the mean residual on every point with m times the
//     weight, so that the kernel's own wrap leaves it alone;
//   - colour demands become per-point derivatives (grads_r, grads_t), and
//     each polarisation's gain_shift carries half the slope that its
//     differential phase references gain from the extra thickness of the
//     needle.
//
// Points are angle-major: point = angle index x n_wavelengths + wavelength index.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "merit/merit_spec.hpp"

namespace qv::synthesis {

// Weight sums and weight-averaged targets of one channel, one entry per point.
struct NeedleChannel {
    qv::vec<double> targets;
    qv::vec<double> weights;
};

// The channels of one polarisation.
struct PolarisedNeedleTargets {
    NeedleChannel r, t, a, rb, tb, ab;
    // One per amplitude: 0 front reflection r, 1 back-side transmission tb,
    // 2 transmission t, 3 back-side reflection rb.
    std::array<NeedleChannel, 4> phi;
    qv::vec<double> grads_r;  // colour derivatives on the reflectance
    qv::vec<double> grads_t;  // on the transmittance
    // Added to this polarisation's needle value: half the slope that its
    // differential phase references gain from the needle's own thickness,
    // per phi channel (0 where it has no such demand).
    std::array<double, 4> gain_shift{0.0, 0.0, 0.0, 0.0};
};

struct NeedleTargets {
    std::size_t n_angles = 0;
    std::size_t n_wavelengths = 0;
    std::array<PolarisedNeedleTargets, 2> pol;  // s, then p

    std::size_t n_points() const noexcept { return n_angles * n_wavelengths; }
    // The gain shifts of both polarisations and every channel, summed (s
    // first, channels in order): what a needle value over both adds.
    double total_gain_shift() const noexcept;
};

// Folds the merit spec onto the grid (angles in degrees, wavelengths in nm). With
// simulated curves one-sided and band demands the design meets are dropped
// point by point, integral demands become per-point demands with the mean's
// gradient, and colour demands are folded; without them every demand folds
// as an exact one. Errors: a phase demand on a curve without an amplitude, a
// transform the kernels cannot follow, a failing colour demand, an empty grid
// while the merit spec holds demands.
Result<NeedleTargets> build_needle_targets(const MeritSpec& spec, std::span<const double> angles_deg,
                                           std::span<const double> wavelengths_nm, const SimCurves* sim);

// Linear interpolation held at the end values; 0 for an empty xs. xs ascending,
// ys at least as long.
double interp_clamped(std::span<const double> xs, std::span<const double> ys, double x);

// Index of the entry nearest v (the first on equal distances; a NaN distance
// never wins); 0 for an empty list. A linear scan.
std::size_t nearest_index(std::span<const double> xs, double v) noexcept;

// nearest_index over one list asked many times: by bisection when the list is
// finite and ascending (checked once, at construction) and v is finite, by
// the scan otherwise; the same index either way. The list must outlive it.
class NearestIndex {
public:
    explicit NearestIndex(std::span<const double> xs) noexcept;
    std::size_t operator()(double v) const noexcept;

private:
    std::span<const double> xs_;
    bool ascending_ = false;
};

}  // namespace qv::synthesis
