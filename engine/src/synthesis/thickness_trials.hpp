// The trial evaluations of a thickness refinement. Every stack a refinement
// evaluates differs from its start stack in the parameters' film thicknesses
// only, so a trial needs no stack of its own: the parameters are written into
// a row of thicknesses, the solver of the start's rows takes that row in place
// and solves, and the curves take over the solve's rows as they are. Curves,
// residuals and merits equal SmatrixContext::simulate's of the trial stack bit
// for bit.
//
// Calls may run on several pool threads at once (the finite-difference
// Jacobian calls the residual function so): each call borrows a private
// working set (a solver and its thickness row) from a small free list, made on
// first need and kept, so a call allocates only the solve's outputs.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

class ThicknessTrials {
public:
    // The trials of `params` around `base` on `ctx`'s grid with `rows`, the
    // context's solver_for(base). `ctx` and `params` are borrowed and must
    // outlive this; `base` is read here only.
    ThicknessTrials(const SmatrixContext& ctx, const DesignStack& base, std::span<const Param> params,
                    smatrix::Solver rows);
    ThicknessTrials(const ThicknessTrials&) = delete;
    ThicknessTrials& operator=(const ThicknessTrials&) = delete;

    // The solver of the start's rows (its thicknesses the start's).
    const smatrix::Solver& rows_solver() const noexcept { return rows_; }

    // The curves of the start stack with the parameters at x.
    Result<SimCurves> curves(std::span<const double> x) const;
    // Their residuals into `out` (SmatrixContext::residuals_of).
    Status residuals(std::span<const double> x, qv::vec<double>& out) const;

    // Whether `stack` has the start's rows (the same index rows, flags and
    // roughness, row for row) with any thicknesses.
    bool same_rows(const DesignStack& stack) const;
    // The merit of a stack with the start's rows (same_rows).
    Result<double> merit_of(const DesignStack& stack) const;

private:
    struct Work {
        std::optional<smatrix::Solver> solver;
        qv::vec<double> thicknesses;  // ambient, films, substrate
        // The intensity curves of its last solve (those the mask asks for,
        // in the order of kIntensityOutputs): the next solve writes into
        // those no caller still holds.
        std::array<std::shared_ptr<qv::Buffer<double>>, 6> rows;
    };
    // A working set for one call, back on the free list when it ends.
    class Lease;

    // Solves the thickness row the lease holds and stores the curves.
    Result<SimCurves> solve(Work& work) const;

    const SmatrixContext& ctx_;
    std::span<const Param> params_;
    smatrix::Solver rows_;
    DesignStack rows_of_;  // the start's row records (their indices shared)
    qv::vec<double> start_thicknesses_;
    SimCurves empty_;  // the grids, shared by every call's curves
    smatrix::RequestMask mask_ = 0;

    mutable std::mutex free_lock_;
    mutable qv::vec<std::unique_ptr<Work>> free_;
};

}  // namespace qv::synthesis
