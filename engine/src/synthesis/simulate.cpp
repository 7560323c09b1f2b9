// Simulation of a design stack on the context's grid. The curves come from
// the S-matrix solver (fully coherent mode: one block from ambient to
// substrate), or with deposits from their sweep (deposit_simulation.hpp).
#include <optional>
#include <utility>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/deposit_simulation.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/solver_curves.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

namespace {

Result<smatrix::Solver> solver_of(const SolverArrays& arrays, std::span<const double> wavelengths,
                                  std::span<const double> sin_angles) {
    const StackRows rows{arrays.n_rows, wavelengths, arrays.indices,
                         LayerRows{arrays.thicknesses, arrays.incoherent_flags,
                                   RoughnessRows{arrays.rough_types, arrays.rough_vals}}};
    return smatrix::Solver::from_rows(rows, sin_angles,
                                      static_cast<std::int32_t>(smatrix::CoherenceMode::fully_coherent));
}

// The stack's six intensity curves (and with `phase` the complex
// transmissions) from the solver into `sim`: on `same_rows` with the
// stack's thicknesses where given.
Status solve_curves(SimCurves& sim, const SolverArrays& arrays, const smatrix::Solver* same_rows,
                    std::span<const double> wavelengths, std::span<const double> sin_angles, bool phase) {
    std::optional<smatrix::Solver> solver;
    if (same_rows != nullptr) {
        QV_ASSIGN_OR_RETURN(solver, same_rows->with_thicknesses(arrays.thicknesses));
    } else {
        QV_ASSIGN_OR_RETURN(solver, solver_of(arrays, wavelengths, sin_angles));
    }
    smatrix::RequestMask request = request_of(kIntensityOutputs);
    if (phase) request |= request_of(kTransmissionOutputs);
    QV_ASSIGN_OR_RETURN(smatrix::Solution sol, solver->solve(request));
    return store_solution(sim, sol);
}

}  // namespace

Status SmatrixContext::check_grid(const DesignStack& stack) const {
    if (stack.num_wavs != wavelengths_.size())
        return Error(qv::format("stack grid {} != {} wavelengths", stack.num_wavs, wavelengths_.size()));
    return Status::success();
}

Result<smatrix::Solver> SmatrixContext::solver_for(const DesignStack& stack) const {
    QV_TRY(check_grid(stack));
    return solver_of(stack.solver_arrays(), wavelengths_, sin_angles_);
}

Result<SimCurves> SmatrixContext::simulate(const DesignStack& stack, const smatrix::Solver* same_rows) const {
    DepositRequest request;
    request.same_rows = same_rows;
    QV_ASSIGN_OR_RETURN(Simulation sim, run_simulation(stack, request, nullptr));
    return std::move(sim.curves);
}

Result<Simulation> SmatrixContext::simulate_with_deposits(const DesignStack& stack,
                                                          const DepositRequest& request) const {
    return run_simulation(stack, request, nullptr);
}

Status SmatrixContext::simulate_slab_by_slab(const DesignStack& stack, const DepositRequest& request,
                                             DepositReader& reader) const {
    QV_TRY(run_simulation(stack, request, &reader));
    return Status::success();
}

Status SmatrixContext::admit_simulation(const DesignStack& stack, const DepositRequest& request,
                                        const DepositReader* reader) const {
    QV_TRY(check_grid(stack));
    // The curves, and the deposits (of the grid or of a slab), live at
    // once: a grid that cannot hold them fails here, before the rows are
    // built.
    WorkShape shape = work_shape(*this, stack);
    shape.n_par = request.deposit_rows.size();
    qv::admit(
        "simulate",
        [&] {
            return request.deposit_rows.empty() ? simulation_bytes(shape)
                   : reader != nullptr          ? deposit_slab_simulation_bytes(shape)
                                                : deposit_simulation_bytes(shape);
        },
        [&] { return shape_text(shape); });
    return Status::success();
}

const SolverArrays& SmatrixContext::simulation_arrays(const DesignStack& stack, const DepositRequest& request,
                                                      SolverArrays& own) const {
    // A caller's solver of the rows holds the index rows: only the layers'
    // thicknesses and roughness are read then (into the caller's spare
    // arrays, where it gives them).
    if (request.same_rows != nullptr && request.spare != nullptr) {
        stack.layer_arrays_into(request.spare->layers);
        return request.spare->layers;
    }
    own = request.same_rows != nullptr ? stack.layer_arrays() : stack.solver_arrays();
    return own;
}

Result<Simulation> SmatrixContext::run_simulation(const DesignStack& stack, const DepositRequest& request,
                                                  DepositReader* reader) const {
    // Every refinement step, needle scan and trial edit of a run simulates:
    // the run's polls for interruption between its heavy steps.
    qv::poll_interrupt();
    QV_TRY(admit_simulation(stack, request, reader));
    SolverArrays own_arrays;
    const SolverArrays& arrays = simulation_arrays(stack, request, own_arrays);
    if (arrays.n_rows < 2) return Error("degenerate stack");
    for (std::size_t j : request.deposit_rows)
        check(j < stack.film_count(), "simulate: a deposit row is not a film index");
    const smatrix::Solver* same_rows = request.same_rows;
    if (same_rows != nullptr)
        check(same_rows->n_layers() == arrays.n_rows && same_rows->n_wavs() == wavelengths_.size() &&
                  same_rows->n_angles() == angles_deg_.size(),
              "simulate: the shared solver does not hold this stack's rows");

    Simulation out;
    if (grids_.angles) {
        out.curves = grids_;
    } else {
        QV_ASSIGN_OR_RETURN(out.curves, make_sim_curves(angles_deg_, wavelengths_, 0.0, 1.0, 1.0));
    }
    // With deposits and no phase the sweep gives the curves.
    const bool deposits = !request.deposit_rows.empty();
    if (!deposits || wants_phase_)
        QV_TRY(solve_curves(out.curves, arrays, same_rows, wavelengths_, sin_angles_, wants_phase_));
    if (wants_passes_) set_passes(out.curves, stack, arrays.thicknesses);
    if (!deposits) return out;

    // The sweeps read the grid's index rows from the tables of the caller's
    // solver of the rows, or of one made here.
    std::optional<smatrix::Solver> own_rows;
    if (same_rows == nullptr) {
        QV_ASSIGN_OR_RETURN(own_rows, solver_of(arrays, wavelengths_, sin_angles_));
        same_rows = &*own_rows;
    }
    DepositSimulation sweeps(*this, arrays, *same_rows, request, reader);
    QV_TRY(sweeps.run(out));
    return out;
}

void set_passes(SimCurves& sim, const DesignStack& media, std::span<const double> thicknesses_nm) {
    double total = 0.0;
    for (double d : thicknesses_nm) total += d;
    sim.total_d = total;
    const std::size_t mid = media.num_wavs / 2;
    sim.n_front = media.ambient.index()[mid].real();
    sim.n_back = media.substrate.index()[mid].real();
}

}  // namespace qv::synthesis
