// Cleanup after a needle step: merge neighbouring films of the same
// material, remove thin films one at a time (each time the removal that
// leaves the lowest merit, then a refinement), merge again and refine once
// more.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"

namespace qv::synthesis {

struct CleanupResult {
    double merit_before = 0.0;
    double merit_after = 0.0;
    std::uint64_t layers_before = 0;
    std::uint64_t layers_after = 0;
    std::uint64_t layers_removed_thin = 0;
    std::uint64_t layers_merged = 0;
};

// min_nm: films thinner than this are removal candidates (0.5 nm when
// absent); max_removals: the removal budget (the film count after the first
// merge when absent). Errors end the cleanup; the stack keeps what was done.
Result<CleanupResult> cleanup_design(SmatrixContext& ctx, DesignStack& stack, std::optional<double> min_nm,
                                     std::optional<std::uint64_t> max_removals);

}  // namespace qv::synthesis
