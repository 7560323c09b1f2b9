// The settings of one design run: the budgets that end the macro loop, the
// thickness floor and ceiling of the clamp passes, the needles per macro
// cycle, cleanup and inflation with their parameters, the stagnation test and
// the thin-layer policy. `validated` fills the one derived default and
// refuses contradictory values.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "synthesis/thin_layer_policy.hpp"

namespace qv::synthesis {

struct PipelineConfig {
    std::uint64_t max_film_layers = 40;     // spans (design layers) that end the run
    double max_total_thickness_nm = 5000.0; // summed film thickness that ends the run
    std::uint64_t max_macro_cycles = 50;    // 0: only the finish runs
    double merit_target = 0.0;              // > 0: a merit at or below it ends the run
    double clamp_min_nm = 2.0;              // floor of every clamp pass
    double clamp_max_nm = 1000.0;           // ceiling; also the limit of a pinned span
    std::uint64_t needles_per_cycle = 3;    // the inner needle loop's max_needles in a run
    bool enable_cleanup = true;
    std::optional<double> cleanup_min_nm;   // absent: clamp_min_nm (filled by `validated`)
    std::optional<std::uint64_t> cleanup_max_removals;
    bool enable_inflate = false;
    double inflate_addon_qwot = 2.0;
    double inflate_reference_wl = 550.0;  // nm
    std::optional<std::uint64_t> inflate_max_layers;
    std::uint64_t stagnation_window = 5;  // >= 2
    double stagnation_gradient_tol = 1e-4;
    double stagnation_oscillation_ratio = 0.75;
    std::uint64_t stagnation_divergence_count = 3;
    ThinLayerPolicy thin_layer_policy = ThinLayerPolicy::Remove;

    // Fills an absent cleanup_min_nm with clamp_min_nm, then checks
    // 0 <= clamp_min_nm < clamp_max_nm and stagnation_window >= 2 (plain float
    // comparisons: a NaN bound passes). Nothing else is checked.
    static Result<PipelineConfig> validated(PipelineConfig config);
};

}  // namespace qv::synthesis
