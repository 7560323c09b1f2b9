#include "synthesis/thickness_refine.hpp"

#include <algorithm>
#include <optional>

#include "core/format.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/deposit_jacobian.hpp"
#include "synthesis/lsq_driver.hpp"
#include "synthesis/thickness_trials.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

qv::vec<Param> build_params(const DesignStack& stack) {
    qv::vec<Param> params;
    for (std::size_t k = 0; k < stack.spans.size(); ++k) {
        const Span& s = stack.spans[k];
        if (stack.span_scalable(k)) {
            Param p;
            double total = 0.0;
            for (std::size_t r = s.bulk_start; r < s.end; ++r) {
                p.rows.push_back(r);
                total += stack.films[r].thickness;
            }
            const double n = static_cast<double>(p.rows.size());
            // Rows that total 0 nm have no proportions to keep: they share
            // the total equally (thickness / total would be 0/0).
            for (std::size_t r : p.rows)
                p.fractions.push_back(total == 0.0 ? 1.0 / n : stack.films[r].thickness / total);
            params.push_back(std::move(p));
            continue;
        }
        for (std::size_t r = s.bulk_start; r < s.end; ++r)
            if (stack.films[r].optimize) params.push_back(Param{{r}, {}});
    }
    return params;
}

qv::vec<double> param_values(const DesignStack& stack, std::span<const Param> params) {
    qv::vec<double> x;
    x.reserve(params.size());
    for (const Param& p : params) {
        double v = 0.0;
        for (std::size_t r : p.rows) v += qv::at(stack.films, r).thickness;
        x.push_back(v);
    }
    return x;
}

namespace {

// Writes x through `set(row, thickness)` for every parameter row (rows
// checked against `n_films` first).
template <class Set>
Status apply_params_with(std::size_t n_films, std::span<const Param> params, std::span<const double> x, Set&& set) {
    check(x.size() >= params.size(), "apply_params: fewer values than parameters");
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (!p.is_span()) {
            const std::size_t k = p.rows.at(0);
            if (k >= n_films) return Error(qv::format("film_idx {} out of range", k));
            set(k, x[i]);
            continue;
        }
        const std::size_t n = std::min(p.rows.size(), p.fractions.size());
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t k = p.rows[j];
            if (k >= n_films) return Error(qv::format("film_idx {} out of range", k));
            set(k, p.fractions[j] * x[i]);
        }
    }
    return Status::success();
}

}  // namespace

Status apply_params(qv::vec<LayerSpec>& films, std::span<const Param> params, std::span<const double> x) {
    return apply_params_with(films.size(), params, x, [&](std::size_t k, double d) { films[k].thickness = d; });
}

Status apply_params(std::span<double> thicknesses, std::span<const Param> params, std::span<const double> x) {
    return apply_params_with(thicknesses.size(), params, x, [&](std::size_t k, double d) { thicknesses[k] = d; });
}

qv::vec<std::size_t> deposit_rows_of(std::span<const Param> params) {
    qv::vec<std::size_t> rows;
    for (const Param& p : params) rows.insert(rows.end(), p.rows.begin(), p.rows.end());
    return rows;
}

Result<RefineOutcome> optimize_thicknesses_report(SmatrixContext& ctx, DesignStack& stack) {
    const qv::vec<Param> params = build_params(stack);
    if (params.empty()) {
        QV_ASSIGN_OR_RETURN(double merit, ctx.evaluate_merit(stack));
        return RefineOutcome{merit, std::nullopt};
    }
    WorkShape shape = work_shape(ctx, stack);
    shape.n_par = deposit_rows_of(params).size();
    qv::admit("optimize_thicknesses", [&] { return refinement_bytes(shape); }, [&] { return shape_text(shape); });
    // Private copies: the residual function is called from pool threads
    // while the caller's stack stays untouched until the run has ended.
    const DesignStack base = stack.clone();
    const SmatrixContext frozen = ctx;
    // Trial stacks differ from the base in thickness only: they share its
    // rows and its solver.
    QV_ASSIGN_OR_RETURN(smatrix::Solver rows_solver, frozen.solver_for(base));
    // Both let their tables and buffers go as soon as they are done with
    // (the final merit may need a solver of its own).
    std::optional<ThicknessTrials> trials(std::in_place, frozen, base, params, std::move(rows_solver));
    auto residual = [&](std::span<const double> x, qv::vec<double>& out) -> Status { return trials->residuals(x, out); };

    const double lb_value = ctx.thin_layer_policy() == ThinLayerPolicy::ClampUpAlways ? ctx.clamp_min() : 0.0;
    qv::vec<double> x0 = param_values(stack, params);
    const qv::vec<double> lb(params.size(), lb_value);
    const qv::vec<double> ub(params.size(), ctx.clamp_max());
    // std::clamp keeps a NaN as it is; the driver's checks refuse it.
    for (double& v : x0) v = std::clamp(v, lb_value, ctx.clamp_max());

    std::optional<DepositJacobian> analytic(std::in_place, frozen, base, params, &trials->rows_solver());
    NoJacobian none;
    JacobianSource& source = ctx.lm().jacobian == JacobianMode::Analytic ? static_cast<JacobianSource&>(*analytic)
                                                                          : static_cast<JacobianSource&>(none);
    QV_ASSIGN_OR_RETURN(ThicknessReport report, run_optimizer(LsqProblem{residual, source, x0, lb, ub}, ctx.lm()));
    analytic.reset();

    QV_TRY(apply_params(stack.films, params, report.x));
    QV_ASSIGN_OR_RETURN(ClampReport clamp,
                        stack.clamp_all_policy(ctx.clamp_min(), ctx.clamp_max(), ctx.thin_layer_policy(), false));
    ctx.merge_clamp_report(std::move(clamp));
    // The clamp pass may have removed or re-emitted rows (then a solver of
    // the new rows, with the start's gone first); otherwise the start's
    // solver serves the result too.
    if (!trials->same_rows(stack)) trials.reset();
    QV_ASSIGN_OR_RETURN(double merit, trials ? trials->merit_of(stack) : ctx.evaluate_merit(stack));
    return RefineOutcome{merit, std::move(report)};
}

Result<double> optimize_thicknesses(SmatrixContext& ctx, DesignStack& stack) {
    QV_ASSIGN_OR_RETURN(RefineOutcome r, optimize_thicknesses_report(ctx, stack));
    return r.merit;
}

}  // namespace qv::synthesis
