/*
 * Turns a caller's run settings into the ones the pipeline uses, filling the cleanup floor from
 * the clamp floor before checking anything.
 */
#include "synthesis/pipeline_config.hpp"

namespace qv::synthesis {

Result<PipelineConfig> PipelineConfig::validated(PipelineConfig c) {
    if (!c.cleanup_min_nm) c.cleanup_min_nm = c.clamp_min_nm;
    if (c.clamp_min_nm < 0.0) return Error("clamp_min_nm must be non-negative.");
    if (c.clamp_min_nm >= c.clamp_max_nm) return Error("clamp_max_nm must be greater than clamp_min_nm.");
    if (c.stagnation_window < 2) return Error("stagnation_window must be >= 2.");
    return c;
}

}  // namespace qv::synthesis
