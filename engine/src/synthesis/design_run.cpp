/*
 * Runs a whole needle design from already evaluated arrays. It admits the run's memory estimate,
 * assembles the stack, builds the contrast map from the seeds, derives the spectral inputs and a
 * validated pipeline config, creates the evaluation context and the pipeline, then runs it. Each
 * step passes its error back through the Result macros, so the first failure ends the run before
 * later objects are built.
 */
#include "synthesis/design_run.hpp"

#include "core/checked.hpp"
#include "core/format.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

Result<ContrastMap> contrast_map_from_seeds(std::span<const ArraySeed> seeds, std::size_t n_wavelengths) {
    ContrastMap map;
    for (const ArraySeed& s : seeds) {
        // A seed of 200 values on a 201-wavelength grid fails here before any entry is added;
        // insert_or_assign lets a later seed replace an earlier one for the same host.
        if (s.nk.size() != n_wavelengths)
            return Error(format("contrast '{}': nk length {} != {} wavelengths", s.host, s.nk.size(), n_wavelengths));
        map.insert_or_assign(s.host, needle_seed(make_shared_name(s.name), make_shared_nk(s.nk)));
    }
    return map;
}

Result<DesignRunOutcome> run_design(DesignRunInputs in, const ProgressHook& hook) {
    // The grid decides most of a run's memory: a run that cannot fit even at
    // the design's film count fails before the assembly; then the pipeline
    // admits the run at the row count it can reach, under this call's name.
    WorkShape early;
    // Points are angles times wavelengths, e.g. 3 angles on 1000 wavelengths give 3000.
    early.n_points = size_mul(in.angles_deg.size(), in.wavelengths_nm.size());
    early.n_wavelengths = in.wavelengths_nm.size();
    // The films plus the ambient and substrate half-spaces.
    early.n_rows = size_add(in.films.size(), 2);
    early.n_par = in.films.size();
    early.n_residuals = in.spec.n_residuals();
    qv::admit("run_design", [&] { return run_bytes(early); }, [&] { return shape_text(early); });
    QV_ASSIGN_OR_RETURN(BuiltStack built, assemble_stack(in.ambient_name, std::move(in.ambient_nk), in.substrate_name,
                                                         std::move(in.substrate_nk), in.films, in.groups,
                                                         in.wavelengths_nm));
    QV_ASSIGN_OR_RETURN(ContrastMap contrast, contrast_map_from_seeds(in.seeds, in.wavelengths_nm.size()));
    QV_ASSIGN_OR_RETURN(SpectralInputs inputs, SpectralInputs::from_spec(in.spec, in.angles_deg, in.wavelengths_nm));
    QV_ASSIGN_OR_RETURN(PipelineConfig config, PipelineConfig::validated(in.config));

    SmatrixContext::Settings settings;
    settings.wavelengths_nm = in.wavelengths_nm;
    settings.angles_deg = in.angles_deg;
    // The spec moves into the settings only after from_spec has read it, so this step must stay
    // after that one.
    settings.spec = std::move(in.spec);
    settings.lm = in.lm;
    settings.clamp_min_nm = config.clamp_min_nm;
    settings.clamp_max_nm = config.clamp_max_nm;
    settings.thin_layer_policy = config.thin_layer_policy;
    QV_ASSIGN_OR_RETURN(SmatrixContext ctx, SmatrixContext::create(std::move(settings)));
    // The pipeline takes the assembled stack; the outcome returns pipeline.stack, the design as
    // the run left it.
    QV_ASSIGN_OR_RETURN(NeedlePipeline pipeline, NeedlePipeline::create(std::move(built.stack), std::move(inputs), config,
                                                                        in.needle_config, std::move(contrast)));
    QV_ASSIGN_OR_RETURN(PipelineResult result, pipeline.run(ctx, hook, "run_design"));
    return DesignRunOutcome{std::move(result), std::move(pipeline.stack), std::move(built.warnings)};
}

}  // namespace qv::synthesis
