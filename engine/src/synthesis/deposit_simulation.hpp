// The deposits of a simulation: the derivatives of the curves with respect
// to every film's thickness, from one backward and one forward sweep over
// the layers per point (deposit_sweep.hpp), which give the derivatives of
// the amplitudes:
//   dR/dd = 2 Re(dr/dd conj r),   dT/dd = 2 f Re(dt/dd conj t),
// f the ratio of the real admittances of substrate and ambient. The sweep
// forms r and t of the whole stack on its way, so a simulation with deposits
// takes the curves they cover from it (R = |r|^2, T = f |t|^2) instead of
// solving the stack again, unless a target reads a phase. Every point writes
// only its own entries, and a point's values are the same on every path
// (scalar or lanes), so the result does not depend on the number of threads
// or the CPU's vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/eval_context.hpp"

namespace qv::synthesis {

// One simulation's sweeps of the grid, set up once (the grid's index rows,
// the deposit buffers and their sinks, the swept curves, the threads'
// scratch: the caller's spare ones where it gives them), the way of sweeping
// chosen then:
// - no reader: the whole grid's deposits point by point, into the
//   simulation (whole_grid);
// - for a reader, slab by slab in the order of the points (angle by angle,
//   then wavelength block by wavelength block), the reader's chain-rule
//   terms reading the curves made by the same sweeps: a grid that is one
//   slab is swept once, the curves beside the deposits (one_slab); larger
//   ones either sweep each slab with its curves, the reader taking what the
//   curves up to the slab's end complete, each slab starting one block
//   early (slabs_with_curves); or, where the reader needs the whole grid's
//   curves first, sweep the curves alone (without the forward sweep), then
//   each slab's blocks the reader reads (curves_then_blocks_read).
// r and t do not depend on the deposit rows swept beside them, so every way
// gives the reader the same curves.
class DepositSimulation {
public:
    // `arrays`: the stack's layer arrays; `rows`: a solver of the stack's
    // rows on the context's grid, whose index tables the sweeps read. All
    // are borrowed for the simulation's time.
    DepositSimulation(const SmatrixContext& ctx, const SolverArrays& arrays, const smatrix::Solver& rows,
                      const DepositRequest& request, DepositReader* reader);
    DepositSimulation(const DepositSimulation&) = delete;
    DepositSimulation& operator=(const DepositSimulation&) = delete;

    // Sweeps the grid into `out` (its curves where no phase target had the
    // solver make them, with no reader its deposits) and hands the buffers
    // back to the caller's spare ones.
    Status run(Simulation& out);

private:
    using Strategy = Status (DepositSimulation::*)(Simulation& out);

    Status whole_grid(Simulation& out);
    Status one_slab(Simulation& out);
    Status slabs_with_curves(Simulation& out);
    Status curves_then_blocks_read(Simulation& out);

    // Deposit buffers of `n_points` rows (a slab's or the grid's), and the
    // sinks' deposit rows in them.
    void hold_deposits(std::size_t n_points);
    // Every block of the grid, in the sweep's order, on the pool.
    void sweep_grid(const DepositSinks& to);
    // The blocks [first, end) (those `read` marks where given), on the pool.
    void sweep_blocks(const DepositSinks& to, std::size_t first, std::size_t end, const std::uint8_t* read);
    // `to` with the swept curves' rows.
    DepositSinks with_curves(DepositSinks to) const;
    // The unpolarised means of block k's points, where `to` took both
    // polarisations of a curve whose mean is held.
    void block_means(const DepositSinks& to, std::size_t k) const;
    // The swept curves (and their means) into the simulation's.
    Status store_curves(SimCurves& sim);
    DepositSlab slab(std::size_t held_from, std::size_t first, std::size_t end) const;

    const SolverArrays& arrays_;
    std::span<const std::size_t> deposit_rows_;
    DepositReader* reader_;
    SpareDeposits* spare_;
    bool phase_;  // the solver made the curves
    std::size_t n_points_;
    smatrix::IndexColumns columns_;
    DepositGrid grid_;
    std::size_t n_curves_;
    std::size_t slab_blocks_;
    bool curves_first_;  // the reader reads the whole grid's curves before any slab
    CurveDeposits deposits_;
    DepositSinks sinks_;  // the deposit rows
    SweptCurves own_curves_;
    SweptCurves& curves_;
    DepositSinks intensities_;  // the swept curves' rows alone
    std::optional<qv::pool::ScratchSlots<DepositSweep>> own_sweeps_;
    qv::pool::ScratchSlots<DepositSweep>* sweeps_;
    double block_ns_;
    Strategy strategy_;
};

}  // namespace qv::synthesis
