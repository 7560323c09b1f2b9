// A whole design run from evaluated film arrays: the stack assembled once,
// the seeds turned into the needle contrast, the MeritSpec folded
// into needle demands, the settings validated, the evaluation context and the
// pipeline set up, and the macro loop run with its finish. The first failing
// step ends the run with its text.
#pragma once

#include <span>
#include <string>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/pipeline.hpp"
#include "synthesis/stack_assembly.hpp"

namespace qv::synthesis {

// A needle seed: the host material it goes into, its own name and its index
// on the grid.
struct ArraySeed {
    std::string host;
    std::string name;
    NkRow nk;
};

// Host -> seed row (material the seed's name, 0 nm, coherent, optimised and a
// needle host; no roughness). A seed whose row is not on the grid fails with
// "contrast '{host}': nk length {} != {} wavelengths"; of two seeds for one
// host the later wins.
Result<ContrastMap> contrast_map_from_seeds(std::span<const ArraySeed> seeds, std::size_t n_wavelengths);

struct DesignRunInputs {
    std::string ambient_name;
    NkRow ambient_nk;
    std::string substrate_name;
    NkRow substrate_nk;
    qv::vec<ArrayFilm> films;
    structure::expansion::GroupMap groups;
    qv::vec<ArraySeed> seeds;
    qv::vec<double> wavelengths_nm;
    qv::vec<double> angles_deg;
    MeritSpec spec;
    PipelineConfig config;
    NeedleCycleConfig needle_config;
    LmConfig lm;
};

struct DesignRunOutcome {
    PipelineResult result;
    DesignStack stack;               // the final design
    qv::vec<std::string> warnings;  // the assembly's
};

Result<DesignRunOutcome> run_design(DesignRunInputs inputs, const ProgressHook& hook);

}  // namespace qv::synthesis
