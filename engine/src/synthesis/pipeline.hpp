// The needle pipeline of a design run and its macro loop. The pipeline owns
// what the loop changes or consults: the design stack, the folded needle
// demands with the grid and the merit spec to refold them, the validated settings,
// the inner loop's settings, the seed of each host material and the
// stagnation detector. `run` lets the needle cycles insert thin layers,
// optionally cleans up and inflates, clamps, records each macro cycle, hands
// it to a progress hook and stops on a budget, on stagnation, when the cycles
// run out or when the hook fails; then it refines, clamps and scores the
// final design, or the best design the run met when that finishes better.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/cleanup.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/inflate.hpp"
#include "synthesis/needle_cycle.hpp"
#include "synthesis/pipeline_config.hpp"
#include "synthesis/spectral_inputs.hpp"
#include "synthesis/stagnation.hpp"
#include "synthesis/termination.hpp"

namespace qv::synthesis {

// One macro cycle.
struct PipelinePhaseResult {
    std::uint64_t macro_cycle = 0;  // from 1
    double mf_after_needle = 0.0;
    std::optional<double> mf_after_cleanup;
    std::optional<double> mf_after_inflate;
    double mf_end = 0.0;  // the last of the three that is present
    std::uint64_t layer_count = 0;  // spans at the end of the cycle
    double total_thickness_nm = 0.0;
    qv::vec<NeedleCycleResult> needle_results;
    std::optional<CleanupResult> cleanup;
    std::optional<InflateResult> inflate;
    std::optional<ClampReport> clamp_report;  // absent when nothing was removed or capped
};

struct PipelineResult {
    Termination termination = Termination::MaxIterationsReached;
    double final_mf = 0.0;
    std::uint64_t final_layer_count = 0;
    double final_total_thickness_nm = 0.0;
    std::optional<std::string> stagnation_detail;
    qv::vec<PipelinePhaseResult> phases;
    std::optional<ClampReport> clamp_report;  // what the finish removed or capped
};

// Called with the cycle number and the cycle just recorded; a failure ends
// the loop with USER_ABORT (the finish still runs). Called on the loop's
// thread.
using ProgressHook = std::function<Status(std::uint64_t, const PipelinePhaseResult&)>;

struct NeedlePipeline {
    PipelineConfig config;
    DesignStack stack;
    SpectralInputs inputs;
    StagnationDetector detector;
    NeedleCycleConfig needle_config;
    ContrastMap contrast;

    // Validates the settings, refuses a pinned multi-row span thicker than
    // the ceiling and a policy that can never remove a rejected seed while
    // needles are inserted, and builds the detector.
    static Result<NeedlePipeline> create(DesignStack stack, SpectralInputs inputs, PipelineConfig config,
                                         NeedleCycleConfig needle_config, ContrastMap contrast);

    // The macro loop on `ctx` (built for this run, with the pipeline's clamp
    // bounds and policy). A needle refused for the layer budget ends the run
    // as the budget reached; an inflation that leaves the design worse is
    // undone. The stack becomes the returned design. On an
    // error nothing is returned and the stack keeps the state it reached.
    // `call` names the run in a memory refusal.
    Result<PipelineResult> run(SmatrixContext& ctx, const ProgressHook& hook,
                               std::string_view call = "NeedlePipeline.run");
};

bool clamp_report_empty(const ClampReport& r) noexcept;

}  // namespace qv::synthesis
