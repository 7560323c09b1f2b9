// Thickness refinement: the optimise-flagged films of a design stack become
// the parameters of a bounded least-squares run on the context's merit, the
// solution is written back and the context's thickness bounds are enforced
// with a clamp pass.
//
// Parameters, span by span (only bulk rows; an interface slice row keeps its
// thickness): a scalable span (bulk of two or more rows, all flagged) is one
// parameter, its total, every bulk row keeping its fraction of it; any other
// span gives one parameter per flagged bulk row. Bounds are [0, clamp_max],
// or [clamp_min, clamp_max] under ClampUpAlways; the start point is the
// current value clamped to them.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/lsq_config.hpp"

namespace qv::synthesis {

// One parameter: a film row's thickness (one row, no fractions) or a span's
// total over its bulk rows (one fraction per row).
struct Param {
    qv::vec<std::size_t> rows;
    qv::vec<double> fractions;

    bool is_span() const noexcept { return !fractions.empty(); }
};

qv::vec<Param> build_params(const DesignStack& stack);
// The parameters' current values (a span's total summed in row order).
qv::vec<double> param_values(const DesignStack& stack, std::span<const Param> params);
// Writes x into the film thicknesses ("film_idx {} out of range" for a row
// outside the films; rows before it keep what was written).
Status apply_params(qv::vec<LayerSpec>& films, std::span<const Param> params, std::span<const double> x);
// The same into a row of film thicknesses (entry k: film k).
Status apply_params(std::span<double> thicknesses, std::span<const Param> params, std::span<const double> x);
// The film rows the deposits are asked for, parameter by parameter.
qv::vec<std::size_t> deposit_rows_of(std::span<const Param> params);

struct RefineOutcome {
    double merit = 0.0;
    std::optional<ThicknessReport> report;  // absent when nothing was a parameter
};

// Refines the stack in place (see above), merges the clamp pass's report into
// the context's and returns the new merit with the solver's report.
Result<RefineOutcome> optimize_thicknesses_report(SmatrixContext& ctx, DesignStack& stack);
Result<double> optimize_thicknesses(SmatrixContext& ctx, DesignStack& stack);

}  // namespace qv::synthesis
