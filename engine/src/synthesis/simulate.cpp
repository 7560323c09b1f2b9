// Simulation of a design stack on the context's grid. The curves come from
// the S-matrix solver (fully coherent mode: one block from ambient to
// substrate); the deposits from one backward and one forward sweep over the
// layers per point (deposit_sweep.hpp), which give the derivatives of the
// amplitudes with respect to every film's thickness:
//   dR/dd = 2 Re(dr/dd conj r),   dT/dd = 2 f Re(dt/dd conj t),
// f the ratio of the real admittances of substrate and ambient. The sweep
// forms r and t of the whole stack on its way, so a simulation with deposits
// takes the curves they cover from it (R = |r|^2, T = f |t|^2) instead of
// solving the stack again, unless a target reads a phase. Every point writes
// only its own entries, and a point's values are the same on every path
// (scalar or lanes), so the result does not depend on the number of threads
// or the CPU's vector width.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/solver_curves.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

namespace {

constexpr std::size_t kDepBlockPoints = smatrix::detail::kDepBlock;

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

// The curves a deposit sweep formed ([R, T][s, p], null where not wanted)
// into `sim`, with the unpolarised means where both polarisations are there
// (as the solver forms them: (s + p) / 2, into rows [R, T][2], which the
// caller provides then); the means' rows into `means` ([R, T], null where
// not formed), for curves still being filled.
Status store_swept(SimCurves& sim, const SweptCurves& curve, double* (&means)[2]) {
    const CurveId ids[2][3] = {{CurveId::Rs, CurveId::Rp, CurveId::Ru}, {CurveId::Ts, CurveId::Tp, CurveId::Tu}};
    for (std::size_t c = 0; c < 2; ++c) {
        const std::shared_ptr<qv::Buffer<double>>& s = curve[c][0];
        const std::shared_ptr<qv::Buffer<double>>& p = curve[c][1];
        means[c] = nullptr;
        if (s && p) {
            qv::Buffer<double>& mean = *curve[c][2];
            check(s->size() == p->size() && mean.size() == s->size(), "simulate: the swept curves differ in length");
            for (std::size_t i = 0; i < s->size(); ++i) mean[i] = ((*s)[i] + (*p)[i]) * 0.5;
            means[c] = mean.data();
            QV_TRY(store_intensity(sim, ids[c][2], curve[c][2]));
        }
        if (s) QV_TRY(store_intensity(sim, ids[c][0], s));
        if (p) QV_TRY(store_intensity(sim, ids[c][1], p));
    }
    return Status::success();
}

}  // namespace

Result<smatrix::Solver> SmatrixContext::solver_for(const DesignStack& stack) const {
    if (stack.num_wavs != wavelengths_.size())
        return Error(qv::format("stack grid {} != {} wavelengths", stack.num_wavs, wavelengths_.size()));
    return solver_of(stack.solver_arrays(), wavelengths_, sin_angles_);
}

Result<Simulation> SmatrixContext::simulate_inner(const DesignStack& stack, std::span<const std::size_t> deposit_rows,
                                                  const smatrix::Solver* same_rows, DepositNeeds needs,
                                                  DepositReader* reader, SpareDeposits* spare) const {
    // Every refinement step, needle scan and trial edit of a run simulates:
    // the run's polls for interruption between its heavy steps.
    qv::poll_interrupt();
    const std::size_t n_w = wavelengths_.size();
    const std::size_t n_a = angles_deg_.size();
    const std::size_t n_p = n_w * n_a;
    if (stack.num_wavs != n_w) return Error(qv::format("stack grid {} != {} wavelengths", stack.num_wavs, n_w));
    // The curves, and the deposits (of the grid or of a slab), live at
    // once: a grid that cannot hold them fails here, before the rows are
    // built.
    WorkShape shape = work_shape(*this, stack);
    shape.n_par = deposit_rows.size();
    qv::admit(
        "simulate",
        [&] {
            return deposit_rows.empty() ? simulation_bytes(shape)
                   : reader != nullptr  ? deposit_slab_simulation_bytes(shape)
                                        : deposit_simulation_bytes(shape);
        },
        [&] { return shape_text(shape); });
    // A caller's solver of the rows holds the index rows: only the layers'
    // thicknesses and roughness are read then (into the caller's spare
    // arrays, where it gives them).
    SolverArrays own_arrays;
    const bool spare_layers = same_rows != nullptr && spare != nullptr;
    if (spare_layers)
        stack.layer_arrays_into(spare->layers);
    else
        own_arrays = same_rows != nullptr ? stack.layer_arrays() : stack.solver_arrays();
    const SolverArrays& arrays = spare_layers ? spare->layers : own_arrays;
    const std::size_t n_rows = arrays.n_rows;
    if (n_rows < 2) return Error("degenerate stack");
    for (std::size_t j : deposit_rows)
        check(j < stack.film_count(), "simulate: a deposit row is not a film index");
    if (same_rows != nullptr)
        check(same_rows->n_layers() == n_rows && same_rows->n_wavs() == n_w && same_rows->n_angles() == n_a,
              "simulate: the shared solver does not hold this stack's rows");

    Simulation out;
    if (grids_.angles) {
        out.curves = grids_;
    } else {
        QV_ASSIGN_OR_RETURN(out.curves, make_sim_curves(angles_deg_, wavelengths_, 0.0, 1.0, 1.0));
    }
    SimCurves& sim = out.curves;
    // With deposits and no phase the sweep gives the curves.
    const bool deposits = !deposit_rows.empty();
    if (!deposits || wants_phase_) QV_TRY(solve_curves(sim, arrays, same_rows, wavelengths_, sin_angles_, wants_phase_));
    if (wants_passes_) {
        double total = 0.0;
        for (double d : arrays.thicknesses) total += d;
        sim.total_d = total;
        const std::size_t mid = n_w / 2;
        sim.n_front = stack.ambient.index()[mid].real();
        sim.n_back = stack.substrate.index()[mid].real();
    }
    if (!deposits) return out;

    // The grid's index rows with their reciprocals: the tables of the
    // caller's solver of the rows, or of one made here.
    std::optional<smatrix::Solver> own;
    const smatrix::Solver* rows = same_rows;
    if (rows == nullptr) {
        QV_ASSIGN_OR_RETURN(own, solver_of(arrays, wavelengths_, sin_angles_));
        rows = &*own;
    }
    const smatrix::IndexColumns columns = rows->index_columns();
    DepositGrid grid;
    grid.n_layers = n_rows;
    grid.n = rows->indices();
    grid.n_inv = rows->inv_indices();
    // (Large grids' solvers keep no column table: the lanes gather the rows.)
    grid.columns = columns.values.empty() ? nullptr : &columns;
    grid.roughness = RoughnessRows{arrays.rough_types, arrays.rough_vals};
    grid.wavelengths_nm = wavelengths_;
    grid.sin_angles = sin_angles_;
    const std::size_t n_blocks = grid.n_blocks();

    // The deposit rows the targets read, in the buffers the caller's last
    // simulation handed back (in `spare`): every point swept writes all its
    // entries, so nothing is cleared, and nothing is allocated once the
    // buffers have the size.
    const std::size_t n_par = deposit_rows.size();
    const std::size_t n_curves = std::size_t{needs.rs} + needs.rp + needs.ts + needs.tp;
    const std::size_t slab = std::min(slab_blocks(n_blocks, n_par, n_curves), n_blocks);
    CurveDeposits dep;
    if (spare != nullptr) dep = std::exchange(spare->buffers, CurveDeposits{});
    dep.n_par = n_par;
    dep.filled = needs;
    DepositSinks sinks;
    sinks.n_par = n_par;
    // Buffers of `n_points` rows (a slab's or the grid's).
    auto allocate = [&](std::size_t n_points) {
        dep.n_points = n_points;
        qv::admit(
            "simulate", [&] { return qv::size_mul(n_curves, n_points, n_par, sizeof(double)); },
            [&] { return qv::format("for {} deposit rows of {} points and {} thickness parameters", n_curves, n_points,
                                    n_par); });
        auto deposit_row = [&](bool need, qv::vec<double>& v) -> double* {
            if (!need) {
                v = qv::vec<double>{};
                return nullptr;
            }
            v.resize(n_points * n_par);
            return v.data();
        };
        sinks.dr[0] = deposit_row(needs.rs, dep.rs);
        sinks.dr[1] = deposit_row(needs.rp, dep.rp);
        sinks.dt[0] = deposit_row(needs.ts, dep.ts);
        sinks.dt[1] = deposit_row(needs.tp, dep.tp);
    };
    // The curves from the sweep: R where a dR row is wanted, T where a dT
    // row is (the targets read no others), and their mean where both
    // polarisations are; in the caller's rows where no simulation's curves
    // hold them any more.
    SweptCurves own_curves;
    SweptCurves& curve = spare != nullptr ? spare->curves : own_curves;
    DepositSinks intensities;  // the curves alone
    if (!wants_phase_) {
        const bool want[2][3] = {{needs.rs, needs.rp, needs.rs && needs.rp}, {needs.ts, needs.tp, needs.ts && needs.tp}};
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t q = 0; q < 3; ++q) {
                if (want[c][q])
                    spectralweave::writable_row(curve[c][q], n_p);
                else
                    curve[c][q].reset();
            }
        for (std::size_t q = 0; q < 2; ++q) {
            intensities.R[q] = want[0][q] ? curve[0][q]->data() : nullptr;
            intensities.T[q] = want[1][q] ? curve[1][q]->data() : nullptr;
        }
    }
    // The sweep's per-worker scratch: the caller's, kept from one
    // simulation to the next, or this one's.
    std::optional<qv::pool::ScratchSlots<DepositSweep>> own_sweeps;
    std::optional<qv::pool::ScratchSlots<DepositSweep>>& sweeps = spare != nullptr ? spare->sweeps : own_sweeps;
    if (!sweeps) sweeps.emplace();
    // The whole grid's blocks in their order (consecutive blocks read the
    // same index columns), four or eight points side by side in vector
    // lanes, on the pool.
    // A block's work on one thread, from which the pool sizes a sweep.
    const double block_ns = sweep_work_ns(kDepBlockPoints, n_rows, n_curves, n_par);
    auto sweep_all = [&](const DepositSinks& to) {
        qv::pool::for_each_scratch(*sweeps, n_blocks, qv::pool::Work{static_cast<double>(n_blocks) * block_ns},
                                   [&](std::size_t b, DepositSweep& sweep) {
            sweep.run_block(grid, grid.block_in_sweep_order(b), arrays.thicknesses, deposit_rows, to);
        });
        qv::poll_interrupt();
    };
    // The blocks [first, end) (those `read` marks where given).
    auto sweep_blocks = [&](const DepositSinks& to, std::size_t first, std::size_t end, const std::uint8_t* read) {
        qv::pool::for_each_scratch(*sweeps, end - first, qv::pool::Work{static_cast<double>(end - first) * block_ns},
                                   [&](std::size_t i, DepositSweep& sweep) {
            const std::size_t k = first + i;
            if (read == nullptr || read[k] != 0) sweep.run_block(grid, k, arrays.thicknesses, deposit_rows, to);
        });
        qv::poll_interrupt();
    };
    auto with_curves = [&](DepositSinks to) {
        for (std::size_t q = 0; q < 2; ++q) {
            to.R[q] = intensities.R[q];
            to.T[q] = intensities.T[q];
        }
        return to;
    };

    double* means[2] = {nullptr, nullptr};  // [R, T]
    if (reader == nullptr) {
        // The whole grid's deposits, point by point.
        allocate(n_p);
        sweep_all(with_curves(sinks));
        if (!wants_phase_) QV_TRY(store_swept(sim, curve, means));
        out.deposits = std::move(dep);
        return out;
    }
    // Slab by slab, in the order of the points (angle by angle, then
    // wavelength block by wavelength block). The reader's chain-rule terms
    // read the curves, made by the same sweeps: a grid that is one slab is
    // swept once, the curves beside the deposits. Larger ones either sweep
    // each slab with its curves, the reader taking what the curves up to the
    // slab's end complete (each slab starting one block early); or, where
    // the reader needs the whole grid's curves first, sweep the curves alone
    // (without the forward sweep), then each slab's blocks the reader reads.
    // r and t do not depend on the deposit rows swept beside them, so every
    // way gives the reader the same curves.
    constexpr std::size_t kBlock = smatrix::detail::kDepBlock;
    auto slab_of = [&](std::size_t from, std::size_t first, std::size_t end) {
        return DepositSlab{&dep, from, first, end, n_w};
    };
    sinks.held_from = 0;
    if (slab == n_blocks) {
        allocate(n_blocks * kBlock);
        sweep_all(with_curves(sinks));
        if (!wants_phase_) QV_TRY(store_swept(sim, curve, means));
        if (reader->curves_first(n_p)) QV_TRY(reader->curves(sim));
        QV_TRY(reader->slab(slab_of(0, 0, n_blocks), sim));
    } else if (!reader->curves_first(n_p)) {
        if (!wants_phase_) {
            for (auto& c : curve)
                for (std::size_t q = 0; q < 2; ++q)
                    if (c[q]) std::fill(c[q]->begin(), c[q]->end(), 0.0);
            QV_TRY(store_swept(sim, curve, means));
        }
        allocate((slab + 1) * kBlock);
        for (std::size_t first = 0; first < n_blocks; first += slab) {
            const std::size_t end = std::min(first + slab, n_blocks);
            const std::size_t from = first - std::min<std::size_t>(first, 1);
            sinks.held_from = from;
            sweep_blocks(with_curves(sinks), from, end, nullptr);
            for (std::size_t c = 0; c < 2; ++c) {
                if (means[c] == nullptr) continue;
                const double* s = c == 0 ? intensities.R[0] : intensities.T[0];
                const double* p = c == 0 ? intensities.R[1] : intensities.T[1];
                for (std::size_t b = from; b < end; ++b) {
                    for (std::size_t i = grid.block_first(b), e = i + grid.block_count(b); i < e; ++i)
                        means[c][i] = (s[i] + p[i]) * 0.5;
                }
            }
            QV_TRY(reader->slab(slab_of(from, first, end), sim));
        }
    } else {
        if (!wants_phase_) {
            sweep_all(intensities);
            QV_TRY(store_swept(sim, curve, means));
        }
        QV_TRY(reader->curves(sim));
        const std::span<const std::uint8_t> read = reader->blocks_read();
        check(read.size() == n_blocks, "simulate: the deposit reader's blocks and the grid's disagree");
        const std::size_t back = std::min(reader->look_back(), n_blocks);
        allocate(std::min(slab + back, n_blocks) * kBlock);
        for (std::size_t first = 0; first < n_blocks; first += slab) {
            const std::size_t end = std::min(first + slab, n_blocks);
            const std::size_t from = first - std::min(first, back);
            if (std::none_of(read.begin() + from, read.begin() + end, [](std::uint8_t r) { return r != 0; }))
                continue;
            sinks.held_from = from;
            sweep_blocks(sinks, from, end, read.data());
            QV_TRY(reader->slab(slab_of(from, first, end), sim));
        }
    }
    if (spare != nullptr) spare->buffers = std::move(dep);
    return out;
}

}  // namespace qv::synthesis
