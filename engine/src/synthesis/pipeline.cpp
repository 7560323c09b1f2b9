#include "synthesis/pipeline.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "synthesis/design_checkpoint.hpp"
#include "synthesis/thickness_refine.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

bool clamp_report_empty(const ClampReport& r) noexcept {
    return r.spans_removed.empty() && r.spans_capped == 0 && r.rows_removed == 0;
}

namespace {

std::optional<ClampReport> unless_empty(ClampReport r) {
    if (clamp_report_empty(r)) return std::nullopt;
    return r;
}

}  // namespace

Result<NeedlePipeline> NeedlePipeline::create(DesignStack stack, SpectralInputs inputs, PipelineConfig config,
                                              NeedleCycleConfig needle_config, ContrastMap contrast) {
    QV_ASSIGN_OR_RETURN(PipelineConfig valid, PipelineConfig::validated(std::move(config)));
    for (std::size_t s = 0; s < stack.spans.size(); ++s) {
        const Span& span = stack.spans[s];
        if (span.end - span.start < 2 || stack.span_scalable(s)) continue;
        const double t = stack.span_thickness(s);
        if (t > valid.clamp_max_nm)
            return Error(qv::format("NeedlePipeline: span '{}' is {} nm thick, above the clamp_max_nm ceiling of {} nm "
                                    "- refusing rather than rescaling a pinned profile",
                                    stack.span_label(s), qv::fmt_fixed(t, 1), qv::fmt_fixed(valid.clamp_max_nm, 1)));
    }
    if (valid.thin_layer_policy == ThinLayerPolicy::ClampUpAlways && valid.needles_per_cycle != 0)
        return Error(qv::format(
            "NeedlePipeline: thin_layer_policy 'clamp_up_always' conflicts with needles_per_cycle = {} - with the "
            "floor as a hard LM bound nothing can ever be eliminated, so a rejected seed parks at the floor and the "
            "layer count only ever grows. Use 'clamp_up_final' (the documented default for needle runs) or set "
            "needles_per_cycle = 0.",
            valid.needles_per_cycle));
    NeedlePipeline p{std::move(valid), std::move(stack), std::move(inputs), {}, needle_config, std::move(contrast)};
    p.detector = StagnationDetector::with_settings(p.config.stagnation_window, p.config.stagnation_gradient_tol,
                                                   p.config.stagnation_oscillation_ratio,
                                                   p.config.stagnation_divergence_count);
    return p;
}

Result<PipelineResult> NeedlePipeline::run(SmatrixContext& ctx, const ProgressHook& hook) {
    // The run at the largest design it can reach, before its first cycle.
    admit_run(ctx, *this, "NeedlePipeline.run");
    detector.history.clear();
    PipelineResult result;
    result.termination = Termination::MaxIterationsReached;

    // The budgets in their order; the merit is evaluated only with a target.
    // A needle step that refused a needle for the layer budget has reached it.
    auto budget_hit = [&](bool needle_refused = false) -> Result<std::optional<Termination>> {
        if (needle_refused || stack.spans.size() >= config.max_film_layers)
            return std::optional(Termination::LayerBudgetReached);
        if (stack.total_thickness() >= config.max_total_thickness_nm)
            return std::optional(Termination::ThicknessBudgetReached);
        if (config.merit_target > 0.0) {
            QV_ASSIGN_OR_RETURN(const double mf, ctx.evaluate_merit(stack));
            if (config.merit_target >= mf) return std::optional(Termination::MeritTargetReached);
        }
        return std::optional<Termination>();
    };

    NeedleCycleConfig cycle_config = needle_config;
    cycle_config.max_needles = config.needles_per_cycle;

    // The best design met so far, by merit: the start and every step whose
    // merit a cycle records (after the needles, cleanup, a kept inflation),
    // each taken after its clamp pass. A run that wanders off to a worse
    // design still returns the best one it found.
    DesignStack best = stack.clone();
    QV_ASSIGN_OR_RETURN(double best_mf, ctx.evaluate_merit(stack));
    bool best_is_current = true;
    auto consider = [&](double mf) {
        best_is_current = merit_worse(best_mf, mf);
        if (!best_is_current) return;
        best = stack.clone();
        best_mf = mf;
    };

    for (std::uint64_t k = 1; k <= config.max_macro_cycles; ++k) {
        qv::poll_interrupt();
        // Graded spans follow their totals before the stack is judged.
        QV_TRY(stack.refresh_profiles());
        QV_ASSIGN_OR_RETURN(const auto before, budget_hit());
        if (before) {
            result.termination = *before;
            break;
        }
        ClampReport cycle_report;
        PipelinePhaseResult phase;
        phase.macro_cycle = k;
        QV_ASSIGN_OR_RETURN(phase.needle_results,
                            run_needle_cycles(ctx, stack, inputs, contrast, cycle_config, config.max_film_layers));
        QV_ASSIGN_OR_RETURN(phase.mf_after_needle, ctx.evaluate_merit(stack));
        consider(phase.mf_after_needle);

        const bool needle_refused = std::any_of(phase.needle_results.begin(), phase.needle_results.end(),
                                                [](const NeedleCycleResult& r) { return r.layer_budget_reached; });
        QV_ASSIGN_OR_RETURN(const auto after_needle, budget_hit(needle_refused));
        if (after_needle) {
            phase.mf_end = phase.mf_after_needle;
            phase.layer_count = stack.spans.size();
            phase.total_thickness_nm = stack.total_thickness();
            phase.clamp_report = unless_empty(ctx.take_clamp_report());
            result.termination = *after_needle;
            detector.history.push_back(phase.mf_end);
            result.phases.push_back(std::move(phase));
            if (!hook(k, result.phases.back()).ok()) result.termination = Termination::UserAbort;
            break;
        }

        if (config.enable_cleanup) {
            QV_ASSIGN_OR_RETURN(CleanupResult c,
                                cleanup_design(ctx, stack, config.cleanup_min_nm, config.cleanup_max_removals));
            phase.mf_after_cleanup = c.merit_after;
            phase.cleanup = c;
            QV_ASSIGN_OR_RETURN(ClampReport r, stack.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm,
                                                                      config.thin_layer_policy, false));
            cycle_report.merge(std::move(r));
            QV_ASSIGN_OR_RETURN(const double mf, ctx.evaluate_merit(stack));
            consider(mf);
        }
        if (config.enable_inflate) {
            // Inflation is a trial, like an insertion: when the inflated
            // stack, refined and clamped, scores worse than the design it
            // started from, that design and the context's clamp report are
            // put back. The record keeps what the inflation reached; the
            // cycle's merit is the one the design has.
            DesignCheckpoint before(stack, ctx);
            QV_ASSIGN_OR_RETURN(InflateResult inf,
                                inflate_design(ctx, stack, inputs.wavelengths, config.inflate_max_layers,
                                               config.inflate_addon_qwot, config.inflate_reference_wl));
            QV_ASSIGN_OR_RETURN(ClampReport r, stack.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm,
                                                                      config.thin_layer_policy, false));
            QV_ASSIGN_OR_RETURN(const double mf, ctx.evaluate_merit(stack));
            if (!before.keep_unless_worse(mf, inf.merit_before)) {
                phase.mf_after_inflate = inf.merit_before;
            } else {
                phase.mf_after_inflate = inf.merit_after;
                cycle_report.merge(std::move(r));
                consider(mf);
            }
            phase.inflate = inf;
        }
        phase.total_thickness_nm = stack.total_thickness();
        phase.mf_end = phase.mf_after_inflate ? *phase.mf_after_inflate
                       : phase.mf_after_cleanup ? *phase.mf_after_cleanup
                                                : phase.mf_after_needle;
        cycle_report.merge(ctx.take_clamp_report());
        phase.layer_count = stack.spans.size();
        phase.clamp_report = unless_empty(std::move(cycle_report));
        detector.history.push_back(phase.mf_end);
        result.phases.push_back(std::move(phase));

        if (!hook(k, result.phases.back()).ok()) {
            result.termination = Termination::UserAbort;
            break;
        }
        if (const auto verdict = detector.check()) {
            result.termination = *verdict;
            result.stagnation_detail = detector.summary();
            break;
        }
        QV_ASSIGN_OR_RETURN(const auto at_end, budget_hit());
        if (at_end) {
            result.termination = *at_end;
            break;
        }
    }

    // The finish: refine, clamp with the final flag, score. When that ends
    // worse than the best design met, the best design is finished the same
    // way and returned if it ends better.
    struct Finished {
        double mf = 0.0;
        ClampReport report;
    };
    auto finish = [&](DesignStack& s) -> Result<Finished> {
        QV_TRY(optimize_thicknesses_report(ctx, s));
        QV_ASSIGN_OR_RETURN(ClampReport final_clamp,
                            s.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm, config.thin_layer_policy, true));
        QV_TRY(s.refresh_profiles());
        Finished out;
        QV_ASSIGN_OR_RETURN(out.mf, ctx.evaluate_merit(s));
        out.report = ctx.take_clamp_report();
        out.report.merge(std::move(final_clamp));
        return out;
    };
    QV_ASSIGN_OR_RETURN(Finished done, finish(stack));
    if (!best_is_current && merit_worse(done.mf, best_mf)) {
        QV_ASSIGN_OR_RETURN(Finished kept, finish(best));
        if (merit_worse(done.mf, kept.mf)) {
            stack = std::move(best);
            done = std::move(kept);
        }
    }
    result.final_mf = done.mf;
    result.clamp_report = unless_empty(std::move(done.report));
    result.final_total_thickness_nm = stack.total_thickness();
    result.final_layer_count = stack.spans.size();
    return result;
}

}  // namespace qv::synthesis
