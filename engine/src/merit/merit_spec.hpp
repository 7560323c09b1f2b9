// The MeritSpec: the flat, compiled form of what a design is
// optimised against. Keys pair an incidence angle (degrees) with one of the
// 18 simulated curves; target frames and colour demands are filed under a
// key. Simulated curves arrive as a SimCurves record of flat, angle-major
// rows: the value at angle index a and wavelength index w stands at
// a * (number of wavelengths) + w.
//
// Arrays inside targets and SimCurves are immutable and shared by atomic
// reference counts, so copying a MeritSpec into every evaluation
// context copies no data, and any thread may read or release them.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/complex.hpp"
#include "core/result.hpp"
#include "spectralweave/shared_array.hpp"
#include "spectralweave/target_weaver.hpp"
#include "merit/color_merit.hpp"
#include "merit/curve_id.hpp"

namespace qv::synthesis {

using spectralweave::ResidualKind;
using spectralweave::SharedArray;
// How a simulated value is put on a target's scale: the normalisation modes
// of the target store (Linear 0, Log 1, Phase 2, Complex 3).
using SimTransform = spectralweave::NormMode;

// "Linear", "Log", "Phase", "Complex".
std::string_view transform_display_name(SimTransform t) noexcept;
// "linear", "log", "phase", "complex" exactly; anything else is none.
std::optional<SimTransform> transform_from_text(std::string_view text) noexcept;

// Complex simulated curves (amplitudes) are rotated and compared with the
// library functions of std::complex.
using Complex = qv::StdComplex;
using SharedComplexArray = std::shared_ptr<const qv::Buffer<Complex>>;
SharedComplexArray make_shared_complex(std::span<const Complex> values);
inline std::span<const Complex> view(const SharedComplexArray& a) {
    return a ? a->span() : std::span<const Complex>();
}

struct MeritKey {
    double angle_deg = 0.0;
    CurveId curve = CurveId::Rs;
};

// One target frame bound to one key. Targets are on the transformed scale
// (simulated x norm_factor for Linear and Complex, log10(simulated) x
// norm_factor for Log, radians for Phase); tolerances divide deviations;
// the band (empty, or one half-width per point) serves kinds r and c.
struct MeritTarget {
    std::uint32_t key_idx = 0;
    SharedArray wl;  // nm, finite and strictly increasing
    SharedArray targets;
    SharedArray tols;
    ResidualKind kind = ResidualKind::Exact;
    SimTransform transform = SimTransform::Linear;
    double norm_factor = 1.0;
    SharedArray band;
    bool phase = false;  // constrains the phase of the complex amplitude
    // Passes of the equivalent-medium reference subtracted from the phase
    // (1 for a differential-phase target); none for absolute phase.
    std::optional<double> differential_passes;
    double weight = 1.0;
    std::optional<double> count_norm;  // divides the frame's merit sum
    bool integral = false;             // one residual: the mean deviation

    std::size_t size() const noexcept { return wl ? wl->size() : 0; }
    std::size_t residual_count() const noexcept { return integral ? 1 : size(); }
};

class MeritSpec {
public:
    std::span<const MeritKey> keys() const noexcept { return keys_; }
    std::span<const MeritTarget> targets() const noexcept { return targets_; }
    std::span<const ColorDemand> color_demands() const noexcept { return demands_; }

    // Appends a key and returns its index; equal pairs are not merged.
    std::uint32_t add_key(double angle_deg, CurveId curve);
    // Checks the target against the invariants and appends it; on refusal
    // nothing changes.
    Status add_target(MeritTarget target);
    // Appends a demand whose key index names an existing key.
    Status add_color_demand(ColorDemand demand);

    // Residuals over all targets and demands: one per point, one per
    // integral target, one per colour demand.
    std::size_t n_residuals() const noexcept { return n_residuals_; }
    // The residuals of key k's group (its targets, then its demands).
    std::size_t group_size(std::size_t k) const { return group_sizes_.at(k); }

private:
    qv::vec<MeritKey> keys_;
    qv::vec<MeritTarget> targets_;
    qv::vec<ColorDemand> demands_;
    qv::vec<std::size_t> group_sizes_;
    std::size_t n_residuals_ = 0;
};

// Simulated rows on one grid of incidence angles (degrees) and wavelengths
// (nm). Intensity rows are kept for Rs .. Tu (front) and RBs .. TBu (back),
// complex amplitudes for the s and p reflectance and transmittance.
struct SimCurves {
    SharedArray angles;
    SharedArray wavelengths;
    double total_d = 0.0;  // total physical thickness, nm
    double n_front = 1.0;  // ambient index for the equivalent-medium reference
    double n_back = 1.0;   // substrate index for it
    std::array<SharedArray, 9> rows{};          // front codes 0 .. 8 (absorptance slots stay empty)
    std::array<SharedArray, 6> back{};          // RBs, RBp, RBu, TBs, TBp, TBu
    std::array<SharedComplexArray, 6> complex_rows{};  // front codes 0 .. 5 (Ru, Tu stay empty)
    std::array<SharedComplexArray, 4> back_complex_rows{};  // RBs, RBp, TBs, TBp

    std::size_t n_angles() const noexcept { return angles ? angles->size() : 0; }
    std::size_t n_wavelengths() const noexcept { return wavelengths ? wavelengths->size() : 0; }
    std::size_t n_points() const noexcept { return n_angles() * n_wavelengths(); }

    // The stored intensity row of an R or T curve (null when absent or for
    // an absorptance).
    const SharedArray& intensity(CurveId c) const noexcept;
    // The stored complex row of a phase-capable curve (null otherwise).
    const SharedComplexArray* complex_row(CurveId c) const noexcept;
};

// A SimCurves without rows on copies of the grids. Both grids must be finite
// and strictly increasing (empty grids pass): a nearest-angle lookup and the
// interpolation over wavelength are only defined on such grids.
Result<SimCurves> make_sim_curves(std::span<const double> angles_deg, std::span<const double> wavelengths_nm,
                                  double total_d, double n_front, double n_back);

// Whether every value is finite and each exceeds the one before.
bool strictly_increasing_finite(std::span<const double> xs) noexcept;

}  // namespace qv::synthesis

namespace qv::synthesis {

// Stores an intensity row (R or T, front or back) of n_points values;
// absorptance ids are refused (absorptance derives from its companions).
Status store_intensity(SimCurves& sim, CurveId c, SharedArray row);
// Stores a complex-amplitude row of a phase-capable curve.
Status store_complex(SimCurves& sim, CurveId c, SharedComplexArray row);

}  // namespace qv::synthesis
