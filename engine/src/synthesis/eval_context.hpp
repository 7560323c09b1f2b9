// The evaluation context of coating synthesis: the (angle, wavelength) grid,
// the compiled MeritSpec, the least-squares settings and the
// thickness bounds. It turns a design stack into simulated curves (with, on
// request, the thickness derivatives of the curves: the "deposits"), into a
// merit, and (thickness_refine.hpp) into refined thicknesses.
//
// Grid points are angle-major: point p = ia * n_w + iw. The whole stack from
// ambient to substrate is simulated as one coherent block (coherent flags are
// not read). Simulated curves carry their angles in degrees, in grid order,
// so every reader matches a key's angle to its own row. Unpolarised curves
// are the means of s and p: Ru = (Rs + Rp) / 2, Tu = (Ts + Tp) / 2, and their
// deposits alike; curves seen from the substrate side are not simulated, and
// a MeritSpec that asks for one is refused when the context is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/lsq_config.hpp"
#include "merit/merit_spec.hpp"

namespace qv::smatrix {
class Solver;
}

namespace qv::synthesis {

class DepositReader;
struct SpareDeposits;

// Which deposit curves a simulation computes (the others are left empty).
struct DepositNeeds {
    bool rs = true, rp = true, ts = true, tp = true;
};

// Thickness derivatives of one simulation: per curve (Rs, Rp, Ts, Tp) entry
// [p * n_par + j] = d curve(p) / d thickness of parameter row j (nm^-1).
struct CurveDeposits {
    qv::vec<double> rs, rp, ts, tp;
    std::size_t n_points = 0;
    std::size_t n_par = 0;
    DepositNeeds filled;
};

// What a simulation with deposits computes, and what of its caller's it
// works with.
struct DepositRequest {
    // The films whose thickness derivatives are computed, one deposit row
    // each (each < the film count); none: the curves alone.
    std::span<const std::size_t> deposit_rows;
    // The deposit curves to compute.
    DepositNeeds needs;
    // A solver_for of a stack whose rows differ from this one's in
    // thickness only, or null.
    const smatrix::Solver* same_rows = nullptr;
    // The buffers of the caller's last simulation, filled in place and
    // handed back, or null.
    SpareDeposits* spare = nullptr;
};

struct Simulation {
    SimCurves curves;
    std::optional<CurveDeposits> deposits;
};

// A merit charged per key whose curve cannot be evaluated.
inline constexpr double kMissingCurvePenalty = 1e6;

class SmatrixContext {
public:
    struct Settings {
        qv::vec<double> wavelengths_nm;  // finite, strictly increasing, not empty
        qv::vec<double> angles_deg;      // finite, strictly increasing, each in [0, 90), not empty
        MeritSpec spec;
        LmConfig lm;
        double clamp_min_nm = 0.0;
        double clamp_max_nm = 1e6;
        ThinLayerPolicy thin_layer_policy = ThinLayerPolicy::Remove;
    };
    // Checks the grid, the bounds (0 <= clamp_min < clamp_max), the
    // least-squares settings and that every key's curve can be simulated.
    static Status check_settings(const Settings& settings);
    // A context over checked settings.
    static Result<SmatrixContext> create(Settings settings);

    std::span<const double> wavelengths() const noexcept { return wavelengths_; }
    std::span<const double> angles_deg() const noexcept { return angles_deg_; }
    std::span<const double> sin_angles() const noexcept { return sin_angles_; }
    const MeritSpec& spec() const noexcept { return spec_; }
    const LmConfig& lm() const noexcept { return lm_; }
    double clamp_min() const noexcept { return clamp_min_; }
    double clamp_max() const noexcept { return clamp_max_; }
    ThinLayerPolicy thin_layer_policy() const noexcept { return policy_; }
    const ClampReport& clamp_report() const noexcept { return clamp_report_; }
    // Hands the accumulated clamp outcomes to the owner and starts afresh.
    ClampReport take_clamp_report() { return std::exchange(clamp_report_, ClampReport{}); }
    void merge_clamp_report(ClampReport r) { clamp_report_.merge(std::move(r)); }

    std::size_t n_points() const noexcept { return wavelengths_.size() * angles_deg_.size(); }
    // Whether a simulation also fills the complex transmission rows (some
    // target reads a phase).
    bool simulates_phase() const noexcept { return wants_phase_; }
    // Whether a simulation also sets the total thickness and the ambient's
    // and the substrate's index (some target reads differential passes).
    bool simulates_passes() const noexcept { return wants_passes_; }

    // The solver of the stack's rows on the grid. Its index tables serve
    // every stack with the same rows and other thicknesses (a refinement's
    // trial stacks), which then skip building them.
    Result<smatrix::Solver> solver_for(const DesignStack& stack) const;
    // Curves of the stack. `same_rows`: a solver_for of a stack whose rows
    // differ from this one's in thickness only, or null.
    Result<SimCurves> simulate(const DesignStack& stack, const smatrix::Solver* same_rows = nullptr) const;
    // Curves of the stack with the deposits of the whole grid. With no
    // phase target the curves come from the sweep's own amplitudes (only
    // those the deposits cover: R where a dR curve is computed, T where a
    // dT one is, their means where both polarisations are) instead of a
    // solve. Points run on the worker pool and may be started from a pool
    // task.
    Result<Simulation> simulate_with_deposits(const DesignStack& stack, const DepositRequest& request) const;
    // The same with deposit rows, handed to `reader` slab by slab
    // (deposit_sweep.hpp) with the curves, no slab's deposits held beside
    // another's.
    Status simulate_slab_by_slab(const DesignStack& stack, const DepositRequest& request,
                                 DepositReader& reader) const;
    // Per key the sum of squared residuals, kMissingCurvePenalty for a key
    // that cannot be evaluated.
    Result<double> evaluate_merit(const DesignStack& stack) const;
    // The concatenated residuals of all keys into `out` (resized); a key
    // that cannot be evaluated fails with "missing curve {name}".
    Status residuals_of(const SimCurves& sim, qv::vec<double>& out) const;

private:
    SmatrixContext() = default;

    // Refuses a stack on another grid than the context's.
    Status check_grid(const DesignStack& stack) const;

    // The check of the stack's grid and the admission of a simulation's
    // working set (its deposits whole, or by slab with a reader).
    Status admit_simulation(const DesignStack& stack, const DepositRequest& request,
                            const DepositReader* reader) const;
    // The stack's arrays a simulation reads: with the caller's solver of
    // the rows the layer arrays alone (in its spare ones where given), else
    // all of them (into `own`).
    const SolverArrays& simulation_arrays(const DesignStack& stack, const DepositRequest& request,
                                          SolverArrays& own) const;
    // The curves, and with deposit rows the deposits: whole into the
    // simulation, or with a reader slab by slab into it.
    Result<Simulation> run_simulation(const DesignStack& stack, const DepositRequest& request,
                                      DepositReader* reader) const;

    qv::vec<double> wavelengths_;
    qv::vec<double> angles_deg_;
    qv::vec<double> sin_angles_;
    MeritSpec spec_;
    LmConfig lm_;
    double clamp_min_ = 0.0;
    double clamp_max_ = 1e6;
    ThinLayerPolicy policy_ = ThinLayerPolicy::Remove;
    ClampReport clamp_report_;
    bool wants_phase_ = false;
    bool wants_passes_ = false;
    // The grids as a simulation's curves hold them, shared by every
    // simulation (no n_angles() where the grids are ones the curves refuse).
    SimCurves grids_;
};

// The total thickness of `thicknesses_nm` (the stack's rows, outer media
// included) and the outer media's indices at the middle wavelength of
// `media`: what the differential passes read.
void set_passes(SimCurves& sim, const DesignStack& media, std::span<const double> thicknesses_nm);

}  // namespace qv::synthesis
