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

// The best design met so far, by merit: the start and every step whose merit
// a cycle records (after the needles, cleanup, a kept inflation), each taken
// after its clamp pass. A run that wanders off to a worse design still
// returns the best one it found.
struct BestDesign {
    DesignStack design;
    double merit = 0.0;
    bool is_current = true;  // the pipeline's stack is the best design

    // The stack, at merit `mf`, becomes the best design when it is better.
    void consider(const DesignStack& stack, double mf) {
        is_current = merit_worse(merit, mf);
        if (!is_current) return;
        design = stack.clone();
        merit = mf;
    }
};

// One run of the macro loop: the pipeline, its context, the inner loop's
// settings, the best design met and the result as it grows.
struct MacroRun {
    NeedlePipeline& p;
    SmatrixContext& ctx;
    NeedleCycleConfig cycle_config;
    BestDesign best;
    PipelineResult result;
};

// Whether the run ends here: an ending becomes the run's termination.
bool ends(PipelineResult& result, const std::optional<Termination>& ending) {
    if (ending) result.termination = *ending;
    return ending.has_value();
}

// The budgets in their order; the merit is evaluated only with a target. A
// needle step that refused a needle for the layer budget has reached it.
Result<std::optional<Termination>> budget_reached(MacroRun& run, bool needle_refused = false) {
    const PipelineConfig& config = run.p.config;
    const DesignStack& stack = run.p.stack;
    if (needle_refused || stack.spans.size() >= config.max_film_layers)
        return std::optional(Termination::LayerBudgetReached);
    if (stack.total_thickness() >= config.max_total_thickness_nm)
        return std::optional(Termination::ThicknessBudgetReached);
    if (config.merit_target > 0.0) {
        QV_ASSIGN_OR_RETURN(const double mf, run.ctx.evaluate_merit(stack));
        if (config.merit_target >= mf) return std::optional(Termination::MeritTargetReached);
    }
    return std::optional<Termination>();
}

// The needle cycles and the merit they leave; whether a needle was refused
// for the layer budget.
Result<bool> needle_step(MacroRun& run, PipelinePhaseResult& phase) {
    NeedlePipeline& p = run.p;
    QV_ASSIGN_OR_RETURN(phase.needle_results,
                        run_needle_cycles(run.ctx, p.stack, p.inputs, p.contrast, run.cycle_config,
                                          p.config.max_film_layers));
    QV_ASSIGN_OR_RETURN(phase.mf_after_needle, run.ctx.evaluate_merit(p.stack));
    run.best.consider(p.stack, phase.mf_after_needle);
    return std::any_of(phase.needle_results.begin(), phase.needle_results.end(),
                       [](const NeedleCycleResult& r) { return r.layer_budget_reached; });
}

// Thin films out and neighbours merged, then the clamp pass.
Status cleanup_step(MacroRun& run, PipelinePhaseResult& phase, ClampReport& report) {
    const PipelineConfig& config = run.p.config;
    DesignStack& stack = run.p.stack;
    QV_ASSIGN_OR_RETURN(CleanupResult c,
                        cleanup_design(run.ctx, stack, config.cleanup_min_nm, config.cleanup_max_removals));
    phase.mf_after_cleanup = c.merit_after;
    phase.cleanup = c;
    QV_ASSIGN_OR_RETURN(ClampReport r, stack.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm,
                                                              config.thin_layer_policy, false));
    report.merge(std::move(r));
    QV_ASSIGN_OR_RETURN(const double mf, run.ctx.evaluate_merit(stack));
    run.best.consider(stack, mf);
    return Status::success();
}

// Inflation is a trial, like an insertion: when the inflated stack, refined
// and clamped, scores worse than the design it started from, that design and
// the context's clamp report are put back. The record keeps what the
// inflation reached; the cycle's merit is the one the design has.
Status inflate_step(MacroRun& run, PipelinePhaseResult& phase, ClampReport& report) {
    const PipelineConfig& config = run.p.config;
    DesignStack& stack = run.p.stack;
    DesignCheckpoint before(stack, run.ctx);
    QV_ASSIGN_OR_RETURN(InflateResult inf,
                        inflate_design(run.ctx, stack, run.p.inputs.wavelengths, config.inflate_max_layers,
                                       config.inflate_addon_qwot, config.inflate_reference_wl));
    QV_ASSIGN_OR_RETURN(ClampReport r, stack.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm,
                                                              config.thin_layer_policy, false));
    QV_ASSIGN_OR_RETURN(const double mf, run.ctx.evaluate_merit(stack));
    if (!before.keep_unless_worse(mf, inf.merit_before)) {
        phase.mf_after_inflate = inf.merit_before;
    } else {
        phase.mf_after_inflate = inf.merit_after;
        report.merge(std::move(r));
        run.best.consider(stack, mf);
    }
    phase.inflate = inf;
    return Status::success();
}

// The cycle's record closed (the design's size, the merit of its last step,
// what its clamp passes and the context's removed or capped) and appended to
// the result and to the detector's history.
void record_cycle(MacroRun& run, PipelinePhaseResult phase, ClampReport report) {
    const DesignStack& stack = run.p.stack;
    phase.total_thickness_nm = stack.total_thickness();
    phase.mf_end = phase.mf_after_inflate ? *phase.mf_after_inflate
                   : phase.mf_after_cleanup ? *phase.mf_after_cleanup
                                            : phase.mf_after_needle;
    report.merge(run.ctx.take_clamp_report());
    phase.layer_count = stack.spans.size();
    phase.clamp_report = unless_empty(std::move(report));
    run.p.detector.history.push_back(phase.mf_end);
    run.result.phases.push_back(std::move(phase));
}

// One macro cycle, recorded: the needles, then cleanup and inflation unless
// the needles reached a budget, which is returned.
Result<std::optional<Termination>> macro_cycle(MacroRun& run, std::uint64_t k) {
    PipelinePhaseResult phase;
    phase.macro_cycle = k;
    QV_ASSIGN_OR_RETURN(const bool needle_refused, needle_step(run, phase));
    QV_ASSIGN_OR_RETURN(const auto reached, budget_reached(run, needle_refused));
    ClampReport report;
    if (!reached && run.p.config.enable_cleanup) QV_TRY(cleanup_step(run, phase, report));
    if (!reached && run.p.config.enable_inflate) QV_TRY(inflate_step(run, phase, report));
    record_cycle(run, std::move(phase), std::move(report));
    return reached;
}

// A finished design: its merit and what the finish removed or capped.
struct Finished {
    double mf = 0.0;
    ClampReport report;
};

// The finish: refine, clamp with the final flag, score.
Result<Finished> finish(SmatrixContext& ctx, DesignStack& s, const PipelineConfig& config) {
    QV_TRY(optimize_thicknesses_report(ctx, s));
    QV_ASSIGN_OR_RETURN(ClampReport final_clamp,
                        s.clamp_all_policy(config.clamp_min_nm, config.clamp_max_nm, config.thin_layer_policy, true));
    QV_TRY(s.refresh_profiles());
    Finished out;
    QV_ASSIGN_OR_RETURN(out.mf, ctx.evaluate_merit(s));
    out.report = ctx.take_clamp_report();
    out.report.merge(std::move(final_clamp));
    return out;
}

// The run's design finished. When that ends worse than the best design met,
// the best design is finished the same way and returned if it ends better.
Status finish_run(MacroRun& run) {
    DesignStack& stack = run.p.stack;
    QV_ASSIGN_OR_RETURN(Finished done, finish(run.ctx, stack, run.p.config));
    if (!run.best.is_current && merit_worse(done.mf, run.best.merit)) {
        QV_ASSIGN_OR_RETURN(Finished kept, finish(run.ctx, run.best.design, run.p.config));
        if (merit_worse(done.mf, kept.mf)) {
            stack = std::move(run.best.design);
            done = std::move(kept);
        }
    }
    run.result.final_mf = done.mf;
    run.result.clamp_report = unless_empty(std::move(done.report));
    run.result.final_total_thickness_nm = stack.total_thickness();
    run.result.final_layer_count = stack.spans.size();
    return Status::success();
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

Result<PipelineResult> NeedlePipeline::run(SmatrixContext& ctx, const ProgressHook& hook, std::string_view call) {
    // The run at the largest design it can reach, before its first cycle.
    admit_run(ctx, *this, call);
    detector.history.clear();
    MacroRun run{*this, ctx, needle_config, BestDesign{stack.clone()}, {}};
    run.cycle_config.max_needles = config.needles_per_cycle;
    QV_ASSIGN_OR_RETURN(run.best.merit, ctx.evaluate_merit(stack));
    PipelineResult& result = run.result;
    result.termination = Termination::MaxIterationsReached;

    for (std::uint64_t k = 1; k <= config.max_macro_cycles; ++k) {
        qv::poll_interrupt();
        // Graded spans follow their totals before the stack is judged.
        QV_TRY(stack.refresh_profiles());
        QV_ASSIGN_OR_RETURN(const auto before, budget_reached(run));
        if (ends(result, before)) break;
        QV_ASSIGN_OR_RETURN(const auto needles_reached, macro_cycle(run, k));
        if (!hook(k, result.phases.back()).ok()) {
            result.termination = Termination::UserAbort;
            break;
        }
        if (ends(result, needles_reached)) break;
        if (const auto verdict = detector.check()) {
            result.termination = *verdict;
            result.stagnation_detail = detector.summary();
            break;
        }
        QV_ASSIGN_OR_RETURN(const auto at_end, budget_reached(run));
        if (ends(result, at_end)) break;
    }
    QV_TRY(finish_run(run));
    return std::move(run.result);
}

}  // namespace qv::synthesis
