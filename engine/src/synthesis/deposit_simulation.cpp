#include "synthesis/deposit_simulation.hpp"

#include <algorithm>
#include <utility>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"

namespace qv::synthesis {

namespace {

constexpr std::size_t kBlock = smatrix::detail::kDepBlock;

// The unpolarised mean of points [first, end) as the solver forms it:
// (s + p) / 2.
void unpolarised_mean(const double* s, const double* p, double* mean, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) mean[i] = (s[i] + p[i]) * 0.5;
}

// The curves a deposit sweep formed ([R, T][s, p], null where not wanted)
// into `sim`, with the unpolarised means where both polarisations are there
// (rows [R, T][2], which the sweep fills block by block).
Status store_swept(SimCurves& sim, const SweptCurves& curve) {
    const CurveId ids[2][3] = {{CurveId::Rs, CurveId::Rp, CurveId::Ru}, {CurveId::Ts, CurveId::Tp, CurveId::Tu}};
    for (std::size_t c = 0; c < 2; ++c) {
        const std::shared_ptr<qv::Buffer<double>>& s = curve[c][0];
        const std::shared_ptr<qv::Buffer<double>>& p = curve[c][1];
        if (s && p) {
            const qv::Buffer<double>& mean = *curve[c][2];
            check(s->size() == p->size() && mean.size() == s->size(), "simulate: the swept curves differ in length");
            QV_TRY(store_intensity(sim, ids[c][2], curve[c][2]));
        }
        if (s) QV_TRY(store_intensity(sim, ids[c][0], s));
        if (p) QV_TRY(store_intensity(sim, ids[c][1], p));
    }
    return Status::success();
}

// The curves from the sweep: R where a dR row is wanted, T where a dT row is
// (the targets read no others), and their mean where both polarisations
// are; in the caller's rows where no simulation's curves hold them any more.
// The rows into `intensities`.
void swept_curve_rows(SweptCurves& curve, const DepositNeeds& needs, std::size_t n_points, DepositSinks& intensities) {
    const bool want[2][3] = {{needs.rs, needs.rp, needs.rs && needs.rp}, {needs.ts, needs.tp, needs.ts && needs.tp}};
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t q = 0; q < 3; ++q) {
            if (want[c][q])
                spectralweave::writable_row(curve[c][q], n_points);
            else
                curve[c][q].reset();
        }
    for (std::size_t q = 0; q < 2; ++q) {
        intensities.R[q] = want[0][q] ? curve[0][q]->data() : nullptr;
        intensities.T[q] = want[1][q] ? curve[1][q]->data() : nullptr;
    }
}

}  // namespace

DepositSimulation::DepositSimulation(const SmatrixContext& ctx, const SolverArrays& arrays,
                                     const smatrix::Solver& rows, const DepositRequest& request,
                                     DepositReader* reader)
    : arrays_(arrays),
      deposit_rows_(request.deposit_rows),
      reader_(reader),
      spare_(request.spare),
      phase_(ctx.simulates_phase()),
      n_points_(ctx.n_points()),
      columns_(rows.index_columns()),
      curves_(spare_ != nullptr ? spare_->curves : own_curves_) {
    // The grid's index rows with their reciprocals, from the solver's
    // tables (large grids' solvers keep no column table: the lanes gather
    // the rows).
    grid_.n_layers = arrays.n_rows;
    grid_.n = rows.indices();
    grid_.n_inv = rows.inv_indices();
    grid_.columns = columns_.values.empty() ? nullptr : &columns_;
    grid_.roughness = RoughnessRows{arrays.rough_types, arrays.rough_vals};
    grid_.wavelengths_nm = ctx.wavelengths();
    grid_.sin_angles = ctx.sin_angles();
    const std::size_t n_blocks = grid_.n_blocks();

    // The deposit rows the targets read, in the buffers the caller's last
    // simulation handed back: every point swept writes all its entries, so
    // nothing is cleared, and nothing is allocated once the buffers have the
    // size.
    const std::size_t n_par = deposit_rows_.size();
    const DepositNeeds& needs = request.needs;
    n_curves_ = std::size_t{needs.rs} + needs.rp + needs.ts + needs.tp;
    slab_blocks_ = std::min(slab_blocks(n_blocks, n_par, n_curves_), n_blocks);
    if (spare_ != nullptr) deposits_ = std::exchange(spare_->buffers, CurveDeposits{});
    deposits_.n_par = n_par;
    deposits_.filled = needs;
    sinks_.n_par = n_par;
    if (!phase_) swept_curve_rows(curves_, needs, n_points_, intensities_);
    // The sweep's per-worker scratch: the caller's, kept from one
    // simulation to the next, or this one's.
    std::optional<qv::pool::ScratchSlots<DepositSweep>>& sweeps = spare_ != nullptr ? spare_->sweeps : own_sweeps_;
    if (!sweeps) sweeps.emplace();
    sweeps_ = &*sweeps;
    // A block's work on one thread, from which the pool sizes a sweep.
    block_ns_ = sweep_work_ns(kBlock, arrays.n_rows, n_curves_, n_par);

    curves_first_ = reader_ != nullptr && reader_->curves_first(n_points_);
    strategy_ = reader_ == nullptr         ? &DepositSimulation::whole_grid
                : slab_blocks_ == n_blocks ? &DepositSimulation::one_slab
                : curves_first_            ? &DepositSimulation::curves_then_blocks_read
                                           : &DepositSimulation::slabs_with_curves;
}

Status DepositSimulation::run(Simulation& out) {
    QV_TRY((this->*strategy_)(out));
    if (reader_ != nullptr && spare_ != nullptr) spare_->buffers = std::move(deposits_);
    return Status::success();
}

Status DepositSimulation::whole_grid(Simulation& out) {
    hold_deposits(n_points_);
    sweep_grid(with_curves(sinks_));
    QV_TRY(store_curves(out.curves));
    out.deposits = std::move(deposits_);
    return Status::success();
}

Status DepositSimulation::one_slab(Simulation& out) {
    const std::size_t n_blocks = grid_.n_blocks();
    sinks_.held_from = 0;
    hold_deposits(n_blocks * kBlock);
    sweep_grid(with_curves(sinks_));
    QV_TRY(store_curves(out.curves));
    if (curves_first_) QV_TRY(reader_->curves(out.curves));
    return reader_->slab(slab(0, 0, n_blocks), out.curves);
}

Status DepositSimulation::slabs_with_curves(Simulation& out) {
    const std::size_t n_blocks = grid_.n_blocks();
    // The curves the slabs fill as they are swept (their means too): a
    // slab's reader reads them up to the slab's end, never beyond.
    if (!phase_) QV_TRY(store_curves(out.curves));
    hold_deposits((slab_blocks_ + 1) * kBlock);
    for (std::size_t first = 0; first < n_blocks; first += slab_blocks_) {
        const std::size_t end = std::min(first + slab_blocks_, n_blocks);
        const std::size_t from = first - std::min<std::size_t>(first, 1);
        sinks_.held_from = from;
        sweep_blocks(with_curves(sinks_), from, end, nullptr);
        QV_TRY(reader_->slab(slab(from, first, end), out.curves));
    }
    return Status::success();
}

Status DepositSimulation::curves_then_blocks_read(Simulation& out) {
    const std::size_t n_blocks = grid_.n_blocks();
    if (!phase_) {
        sweep_grid(intensities_);
        QV_TRY(store_curves(out.curves));
    }
    QV_TRY(reader_->curves(out.curves));
    const std::span<const std::uint8_t> read = reader_->blocks_read();
    check(read.size() == n_blocks, "simulate: the deposit reader's blocks and the grid's disagree");
    const std::size_t back = std::min(reader_->look_back(), n_blocks);
    hold_deposits(std::min(slab_blocks_ + back, n_blocks) * kBlock);
    for (std::size_t first = 0; first < n_blocks; first += slab_blocks_) {
        const std::size_t end = std::min(first + slab_blocks_, n_blocks);
        const std::size_t from = first - std::min(first, back);
        if (std::none_of(read.begin() + from, read.begin() + end, [](std::uint8_t r) { return r != 0; })) continue;
        sinks_.held_from = from;
        sweep_blocks(sinks_, from, end, read.data());
        QV_TRY(reader_->slab(slab(from, first, end), out.curves));
    }
    return Status::success();
}

void DepositSimulation::hold_deposits(std::size_t n_points) {
    const std::size_t n_par = deposit_rows_.size();
    deposits_.n_points = n_points;
    qv::admit(
        "simulate", [&] { return qv::size_mul(n_curves_, n_points, n_par, sizeof(double)); },
        [&] {
            return qv::format("for {} deposit rows of {} points and {} thickness parameters", n_curves_, n_points,
                              n_par);
        });
    const DepositNeeds& needs = deposits_.filled;
    auto deposit_row = [&](bool need, qv::vec<double>& v) -> double* {
        if (!need) {
            v = qv::vec<double>{};
            return nullptr;
        }
        v.resize(n_points * n_par);
        return v.data();
    };
    sinks_.dr[0] = deposit_row(needs.rs, deposits_.rs);
    sinks_.dr[1] = deposit_row(needs.rp, deposits_.rp);
    sinks_.dt[0] = deposit_row(needs.ts, deposits_.ts);
    sinks_.dt[1] = deposit_row(needs.tp, deposits_.tp);
}

// The whole grid's blocks in the sweep's order (consecutive blocks read the
// same index columns), four or eight points side by side in vector lanes.
void DepositSimulation::sweep_grid(const DepositSinks& to) {
    const std::size_t n_blocks = grid_.n_blocks();
    qv::pool::for_each_scratch(*sweeps_, n_blocks, qv::pool::Work{static_cast<double>(n_blocks) * block_ns_},
                               [&](std::size_t i, DepositSweep& sweep) {
        const std::size_t k = grid_.block_in_sweep_order(i);
        sweep.run_block(grid_, k, arrays_.thicknesses, deposit_rows_, to);
        block_means(to, k);
    });
    qv::poll_interrupt();
}

void DepositSimulation::sweep_blocks(const DepositSinks& to, std::size_t first, std::size_t end,
                                     const std::uint8_t* read) {
    qv::pool::for_each_scratch(*sweeps_, end - first, qv::pool::Work{static_cast<double>(end - first) * block_ns_},
                               [&](std::size_t i, DepositSweep& sweep) {
        const std::size_t k = first + i;
        if (read != nullptr && read[k] == 0) return;
        sweep.run_block(grid_, k, arrays_.thicknesses, deposit_rows_, to);
        block_means(to, k);
    });
    qv::poll_interrupt();
}

DepositSinks DepositSimulation::with_curves(DepositSinks to) const {
    for (std::size_t q = 0; q < 2; ++q) {
        to.R[q] = intensities_.R[q];
        to.T[q] = intensities_.T[q];
    }
    return to;
}

// The thread that swept the block forms its means, while the block's values
// are in its cache (blocks are consecutive points).
void DepositSimulation::block_means(const DepositSinks& to, std::size_t k) const {
    if (phase_) return;
    const std::size_t first = grid_.block_first(k), end = first + grid_.block_count(k);
    const double* const rows[2][2] = {{to.R[0], to.R[1]}, {to.T[0], to.T[1]}};
    for (std::size_t c = 0; c < 2; ++c)
        if (rows[c][0] != nullptr && rows[c][1] != nullptr && curves_[c][2])
            unpolarised_mean(rows[c][0], rows[c][1], curves_[c][2]->data(), first, end);
}

Status DepositSimulation::store_curves(SimCurves& sim) {
    if (phase_) return Status::success();
    return store_swept(sim, curves_);
}

DepositSlab DepositSimulation::slab(std::size_t held_from, std::size_t first, std::size_t end) const {
    return DepositSlab{&deposits_, held_from, first, end, grid_.wavelengths_nm.size()};
}

}  // namespace qv::synthesis
