// The needle gradient over depth: the needle function of a layer stack for
// every (angle, wavelength) point and every depth of a grid, for the requested
// channels and polarisations, computed point by point on the worker pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "core/complex.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/needle_request.hpp"

namespace qv::smatrix {

// Targets and weights of the demand channels r, t, a, phi, tb, rb, ab
// (targets before weights), then the colour-gradient deposits grads_r and
// grads_t. Each present array holds one value (every point) or one value per
// point, angle-major. An absent target is 0, an absent weight 1.
inline constexpr std::size_t kDemandArrays = 16;
inline constexpr std::array<const char*, kDemandArrays> kDemandNames{
    "targets_r",  "weights_r",  "targets_t",  "weights_t",  "targets_a",  "weights_a",
    "targets_phi", "weights_phi", "targets_tb", "weights_tb", "targets_rb", "weights_rb",
    "targets_ab", "weights_ab", "grads_r",    "grads_t"};
inline constexpr std::size_t kGradsR = 14;
inline constexpr std::size_t kGradsT = 15;

struct NeedleTargetArrays {
    std::array<std::optional<std::span<const double>>, kDemandArrays> arrays{};
};

struct NeedleGradientInput {
    // The stack, its wavelength grid and index rows. The multiblock outputs
    // read stack.layers.incoherent_flags only when `has_incoherent_flags`
    // (an absent array and a wrong one get different messages).
    StackRows stack;
    bool has_incoherent_flags = false;
    std::span<const double> sin_theta;
    std::span<const Complex> needle_n_per_wav;
    std::span<const double> z_grid_nm;
    NeedleRequestMask requested = 0;
    NeedleTargetArrays demand;
    std::size_t start_idx = 0;
    std::optional<std::size_t> end_idx;  // absent: n_layers - 1
    std::size_t channel = 0;             // block amplitude of the phase and dispersion quantities
    bool calc_s = true;
    bool calc_p = true;
    std::optional<std::span<const bool>> host_mask;  // multiblock hosts allowed
    double gain_shift_phi = 0.0;
};

// One thread's time for a needle gradient's point, roughly: per layer (its
// sweeps, a few times a solve's) and per site (its values); the pool sizes
// a gradient's threads, and its callers theirs, from them.
inline constexpr double kNeedleNsPerLayerPoint = 40.0;
inline constexpr double kNeedleNsPerSitePoint = 10.0;
inline double needle_work_ns(std::size_t points, std::size_t layers, std::size_t sites) {
    return static_cast<double>(points) *
           (static_cast<double>(layers) * kNeedleNsPerLayerPoint + static_cast<double>(sites) * kNeedleNsPerSitePoint);
}

// Validates every input (the first fault returns its text), then evaluates
// all points in parallel. Every array of the solution holds n_points * n_z
// values; a multiblock depth whose host the host mask excludes reads 0.
qv::Result<NeedleSolution> needle_gradient(const NeedleGradientInput& in);

}  // namespace qv::smatrix
