// The inner needle loop of a design run: refine the thicknesses, then cycle
// by cycle scan every seed over the sites of its host films, take the site
// and seed with the most negative needle value, estimate the merit gain of a
// thin seed layer there, insert it when the gain reaches the threshold, and
// refine again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/spectral_inputs.hpp"

namespace qv::synthesis {

struct NeedleCycleConfig {
    std::uint64_t max_needles = 10;          // insertions per call; 0 refines only
    double convergence_threshold = 1e-4;     // least predicted gain that inserts
    double needle_seed_thickness_nm = 5.0;   // inserted thickness, and the gain estimate's
    double scan_step_nm = 2.0;               // site spacing, > 0
    bool refold_per_cycle = true;            // refold the demands on the current design
};

struct NeedleInsertion {
    std::size_t film_idx = 0;           // host film before the insertion
    double depth_into_layer_nm = 0.0;   // where it was split
    SharedName material;                // the seed's name
};

struct NeedleCycleResult {
    std::uint64_t cycle = 0;  // from 1 within one call
    double merit_before = 0.0;
    double merit_after = 0.0;  // merit_before when nothing was inserted
    std::optional<double> best_p;
    std::optional<double> predicted_improvement;
    std::uint64_t layer_count = 0;  // film rows at the end of the cycle
    std::optional<NeedleInsertion> insertion;
    // Why the demands of this cycle's scan were not refolded on the current
    // design (the previous ones were used), when that failed.
    std::optional<std::string> refold_error;
    // The winning needle was not inserted because the two spans it adds would
    // take the stack past the layer budget.
    bool layer_budget_reached = false;
    // The needle was inserted and refined, but the refined and clamped stack
    // scored worse than before it: the stack was restored and the cycle
    // records no insertion.
    bool insertion_withdrawn = false;
};

// Host material -> the seed inserted into films of that material (its name
// and index row; its thickness and flags are not used).
using ContrastMap = qv::ordered_map<std::string, LayerSpec, std::less<>>;

// A seed layer as a needle inserts it, and as a contrast map holds it: the
// seed material's name and index row, `thickness_nm` thick, smooth,
// coherent, refined and open to needles.
LayerSpec needle_seed(SharedName material, SharedNk nk, double thickness_nm = 0.0);

// Runs the loop on `stack`. With a layer budget, a needle is inserted only
// while the stack's span count plus the two spans it adds stays within it.
// An insertion that leaves the refined stack worse than before is withdrawn
// and ends the loop (the same scan would find the same needle again). On an
// error the records are dropped; the stack keeps what was done.
Result<qv::vec<NeedleCycleResult>> run_needle_cycles(SmatrixContext& ctx, DesignStack& stack,
                                                     const SpectralInputs& inputs, const ContrastMap& contrast,
                                                     const NeedleCycleConfig& config,
                                                     std::optional<std::uint64_t> max_spans = std::nullopt);

}  // namespace qv::synthesis
