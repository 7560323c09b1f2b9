// Simulation of a design stack on the context's grid. The curves come from
// the S-matrix solver (fully coherent mode: one block from ambient to
// substrate); the deposits from one backward and one forward sweep over the
// layers per point (deposit_sweep.hpp), which give the derivatives of the
// amplitudes with respect to every film's thickness:
//   dR/dd = 2 Re(dr/dd conj r),   dT/dd = 2 f Re(dt/dd conj t),
// f the ratio of the real admittances of substrate and ambient. Every point
// writes only its own entries, so the result does not depend on the number
// of threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/request_mask.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

namespace {

constexpr int kBitRs = 0, kBitRp = 1, kBitTs = 2, kBitTp = 3, kBitRavg = 4, kBitTavg = 5, kBitTsC = 31, kBitTpC = 32;
constexpr smatrix::RequestMask bit(int b) { return smatrix::RequestMask{1} << b; }

const smatrix::Solution::Real& real_output(const smatrix::Solution& sol, const char* name) {
    for (const auto& r : sol.real_outputs)
        if (std::strcmp(r.name, name) == 0) return r;
    throw InternalError(qv::format("simulate: the solver did not return {}", name));
}

const smatrix::Solution::Cplx& complex_output(const smatrix::Solution& sol, const char* name) {
    for (const auto& r : sol.complex_outputs)
        if (std::strcmp(r.name, name) == 0) return r;
    throw InternalError(qv::format("simulate: the solver did not return {}", name));
}

SharedArray shared_row(const qv::Buffer<double>& b, std::size_t n) {
    check(b.size() == n, "simulate: a solver row does not cover the grid");
    return spectralweave::make_shared_array(std::span<const double>(b.data(), b.size()));
}

SharedComplexArray shared_complex_row(const qv::Buffer<qv::Complex>& b, std::size_t n) {
    check(b.size() == n, "simulate: a solver row does not cover the grid");
    qv::vec<std::complex<double>> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = {b.data()[i].re, b.data()[i].im};
    return make_shared_complex(z);
}

}  // namespace

namespace {

Result<smatrix::Solver> solver_of(const SolverArrays& arrays, std::span<const double> wavelengths,
                                  std::span<const double> sin_angles) {
    const StackRows rows{arrays.n_rows, wavelengths, arrays.indices,
                         LayerRows{arrays.thicknesses, arrays.incoherent_flags,
                                   RoughnessRows{arrays.rough_types, arrays.rough_vals}}};
    return smatrix::Solver::from_rows(rows, sin_angles,
                                      static_cast<std::int32_t>(smatrix::CoherenceMode::fully_coherent));
}

}  // namespace

Result<smatrix::Solver> SmatrixContext::solver_for(const DesignStack& stack) const {
    if (stack.num_wavs != wavelengths_.size())
        return Error(qv::format("stack grid {} != {} wavelengths", stack.num_wavs, wavelengths_.size()));
    return solver_of(stack.solver_arrays(), wavelengths_, sin_angles_);
}

Result<Simulation> SmatrixContext::simulate_inner(const DesignStack& stack, std::span<const std::size_t> deposit_rows,
                                                  const smatrix::Solver* same_rows, DepositNeeds needs,
                                                  DepositTables* tables) const {
    // Every refinement step, needle scan and trial edit of a run simulates:
    // the run's polls for interruption between its heavy steps.
    qv::poll_interrupt();
    const std::size_t n_w = wavelengths_.size();
    const std::size_t n_a = angles_deg_.size();
    const std::size_t n_p = n_w * n_a;
    if (stack.num_wavs != n_w) return Error(qv::format("stack grid {} != {} wavelengths", stack.num_wavs, n_w));
    // The curves, and the deposits with their tables, live at once: a grid
    // that cannot hold them fails here, before the rows are built.
    WorkShape shape = work_shape(*this, stack);
    shape.n_par = deposit_rows.size();
    qv::admit_bytes(deposit_rows.empty() ? simulation_bytes(shape) : deposit_simulation_bytes(shape));
    const SolverArrays arrays = stack.solver_arrays();
    const std::size_t n_rows = arrays.n_rows;
    if (n_rows < 2) return Error("degenerate stack");
    for (std::size_t j : deposit_rows)
        check(j < stack.film_count(), "simulate: a deposit row is not a film index");

    std::optional<smatrix::Solver> solver;
    if (same_rows != nullptr) {
        check(same_rows->n_layers() == n_rows && same_rows->n_wavs() == n_w && same_rows->n_angles() == n_a,
              "simulate: the shared solver does not hold this stack's rows");
        QV_ASSIGN_OR_RETURN(solver, same_rows->with_thicknesses(arrays.thicknesses));
    } else {
        QV_ASSIGN_OR_RETURN(solver, solver_of(arrays, wavelengths_, sin_angles_));
    }
    smatrix::RequestMask mask = bit(kBitRs) | bit(kBitRp) | bit(kBitTs) | bit(kBitTp) | bit(kBitRavg) | bit(kBitTavg);
    if (wants_phase_) mask |= bit(kBitTsC) | bit(kBitTpC);
    QV_ASSIGN_OR_RETURN(smatrix::Solution sol, solver->solve(mask));

    Simulation out;
    QV_ASSIGN_OR_RETURN(out.curves, make_sim_curves(angles_deg_, wavelengths_, 0.0, 1.0, 1.0));
    SimCurves& sim = out.curves;
    QV_TRY(store_intensity(sim, CurveId::Rs, shared_row(real_output(sol, "Rs").values, n_p)));
    QV_TRY(store_intensity(sim, CurveId::Rp, shared_row(real_output(sol, "Rp").values, n_p)));
    QV_TRY(store_intensity(sim, CurveId::Ru, shared_row(real_output(sol, "R_avg").values, n_p)));
    QV_TRY(store_intensity(sim, CurveId::Ts, shared_row(real_output(sol, "Ts").values, n_p)));
    QV_TRY(store_intensity(sim, CurveId::Tp, shared_row(real_output(sol, "Tp").values, n_p)));
    QV_TRY(store_intensity(sim, CurveId::Tu, shared_row(real_output(sol, "T_avg").values, n_p)));
    if (wants_phase_) {
        QV_TRY(store_complex(sim, CurveId::Ts, shared_complex_row(complex_output(sol, "ts_c").values, n_p)));
        QV_TRY(store_complex(sim, CurveId::Tp, shared_complex_row(complex_output(sol, "tp_c").values, n_p)));
    }
    if (wants_passes_) {
        double total = 0.0;
        for (double d : arrays.thicknesses) total += d;
        sim.total_d = total;
        const std::size_t mid = n_w / 2;
        sim.n_front = stack.ambient.index()[mid].real();
        sim.n_back = stack.substrate.index()[mid].real();
    }
    if (deposit_rows.empty()) return out;

    const std::size_t n_par = deposit_rows.size();
    CurveDeposits dep;
    dep.n_points = n_p;
    dep.n_par = n_par;
    dep.filled = needs;
    qv::admit_items(4 * n_p, n_par * sizeof(double));
    dep.rs.assign(n_p * n_par, 0.0);
    dep.rp.assign(n_p * n_par, 0.0);
    dep.ts.assign(n_p * n_par, 0.0);
    dep.tp.assign(n_p * n_par, 0.0);
    // The index rows by wavelength, with their reciprocals, for every angle.
    qv::vec<qv::Complex> n_all, n_inv_all;
    auto point_of = [&](std::size_t p) {
        const std::size_t ia = p / n_w, iw = p % n_w;
        const std::span<const qv::Complex> n{n_all.data() + iw * n_rows, n_rows};
        const std::span<const qv::Complex> n_inv{n_inv_all.data() + iw * n_rows, n_rows};
        // kx = n_ambient sin(theta); an absorbing ambient gives a complex kx.
        return DepositPoint{n, n_inv, RoughnessRows{arrays.rough_types, arrays.rough_vals}, wavelengths_[iw],
                            n[0] * sin_angles_[ia]};
    };
    const bool cached = tables != nullptr && tables->built() && tables->n_points == n_p && tables->n_layers == n_rows;
    if (!cached) {
        check(arrays.indices.size() == 2 * n_w * n_rows, "simulate: the index rows do not cover the grid");
        qv::admit_items(2 * n_w, n_rows * sizeof(qv::Complex));
        n_all.resize(n_w * n_rows);
        n_inv_all.resize(n_w * n_rows);
        for (std::size_t i = 0; i < n_w * n_rows; ++i) {
            n_all[i] = qv::Complex{arrays.indices[2 * i], arrays.indices[2 * i + 1]};
            n_inv_all[i] = inverse_index(n_all[i]);
        }
    }
    if (tables != nullptr && !cached) {
        DepositTables& tb = *tables;
        qv::admit_items(3 * n_p, n_rows * sizeof(smatrix::Section));
        tb = DepositTables{};
        tb.kz.resize(n_p * n_rows);
        tb.iface_s.resize(n_p * n_rows);
        tb.iface_p.resize(n_p * n_rows);
        tb.flux.resize(2 * n_p);
        tb.normal.resize(n_p);
        qv::pool::for_each_scratch<DepositSweep>(n_p, 2, [&](std::size_t p, DepositSweep& sweep) {
            const std::size_t at = p * n_rows;
            PointMedia m;
            sweep.media_into(point_of(p), std::span(tb.kz).subspan(at, n_rows),
                             std::span(tb.iface_s).subspan(at, n_rows), std::span(tb.iface_p).subspan(at, n_rows), m);
            tb.flux[2 * p] = m.flux[0];
            tb.flux[2 * p + 1] = m.flux[1];
            tb.normal[p] = m.normal ? 1 : 0;
        });
        tb.n_layers = n_rows;
        tb.n_points = n_p;
    }
    qv::pool::for_each_scratch<DepositSweep>(n_p, 2, [&](std::size_t p, DepositSweep& sweep) {
        const PointMedia media = tables != nullptr ? tables->at(p) : sweep.media(point_of(p));
        const std::size_t at = p * n_par;
        auto row = [&](bool need, qv::vec<double>& v) { return need ? v.data() + at : nullptr; };
        sweep.run(media, arrays.thicknesses, deposit_rows, DepositRows{row(needs.rs, dep.rs), row(needs.ts, dep.ts)},
                  DepositRows{row(needs.rp, dep.rp), row(needs.tp, dep.tp)});
    });
    out.deposits = std::move(dep);
    return out;
}

}  // namespace qv::synthesis
