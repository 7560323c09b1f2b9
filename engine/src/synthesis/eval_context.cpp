#include "synthesis/eval_context.hpp"

#include "core/format.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/design_angles.hpp"
#include "merit/residuals.hpp"

namespace qv::synthesis {

Status SmatrixContext::check_settings(const Settings& s) {
    if (s.wavelengths_nm.empty()) return Error("wavelengths must not be empty");
    if (!strictly_increasing_finite(s.wavelengths_nm))
        return Error("wavelengths must be finite and strictly increasing");
    if (s.angles_deg.empty()) return Error("angles_deg must not be empty");
    if (!strictly_increasing_finite(s.angles_deg)) return Error("angles_deg must be finite and strictly increasing");
    for (double a : s.angles_deg)
        if (!(a >= 0.0 && a < 90.0)) return Error(qv::format("angle {} degrees lies outside [0, 90)", a));
    if (!(s.clamp_min_nm >= 0.0 && s.clamp_min_nm < s.clamp_max_nm))
        return Error("need 0 <= clamp_min < clamp_max");
    QV_TRY(check_lm_config(s.lm));
    // Light from the substrate side needs a second solve per point that the
    // design road does not make: a target on such a curve could only ever be
    // scored as missing, so it is refused here with its name.
    for (const MeritKey& key : s.spec.keys())
        if (!is_front(key.curve))
            return Error(qv::format("curve {} (incidence from the substrate side) cannot be simulated on the design "
                                    "road; use a curve of incidence from the ambient",
                                    curve_name(key.curve)));
    return Status::success();
}

Result<SmatrixContext> SmatrixContext::create(Settings s) {
    QV_TRY(check_settings(s));
    SmatrixContext c;
    c.wavelengths_ = std::move(s.wavelengths_nm);
    c.angles_deg_ = std::move(s.angles_deg);
    // The needle scans' conversion, so that a run's simulations and scans
    // meet the same kx bit for bit.
    c.sin_angles_ = design_sines(c.angles_deg_);
    for (const MeritTarget& t : s.spec.targets()) {
        c.wants_phase_ = c.wants_phase_ || t.phase;
        c.wants_passes_ = c.wants_passes_ || t.differential_passes.has_value();
    }
    c.spec_ = std::move(s.spec);
    c.lm_ = s.lm;
    c.clamp_min_ = s.clamp_min_nm;
    c.clamp_max_ = s.clamp_max_nm;
    c.policy_ = s.thin_layer_policy;
    if (auto grids = make_sim_curves(c.angles_deg_, c.wavelengths_, 0.0, 1.0, 1.0); grids.ok())
        c.grids_ = std::move(grids).value();
    return c;
}

Result<double> SmatrixContext::evaluate_merit(const DesignStack& stack) const {
    QV_ASSIGN_OR_RETURN(SimCurves sim, simulate(stack));
    return merit(spec_, sim, kMissingCurvePenalty);
}

Status SmatrixContext::residuals_of(const SimCurves& sim, qv::vec<double>& out) const {
    out.resize(spec_.n_residuals());
    const GroupOutcome r = residuals(spec_, sim, out);
    if (r.ok()) return Status::success();
    if (r.reason == GroupOutcome::Reason::NoRow)
        return Error(qv::format("missing curve {}", curve_name(static_cast<CurveId>(r.curve))));
    return Error(describe_missing(spec_, sim, r));
}

}  // namespace qv::synthesis
