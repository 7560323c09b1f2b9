#include "synthesis/working_set.hpp"

#include <algorithm>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "synthesis/eval_context.hpp"
#include "synthesis/needle_pass.hpp"
#include "synthesis/pipeline.hpp"
#include "synthesis/tall_skinny_qr.hpp"

namespace qv::synthesis {

namespace {

// NeedleTargets: per polarisation six (targets, weights) channels, four
// phase channels and the two colour buckets, each one float64 per point.
constexpr std::size_t kNeedleTargetRows = 2 * (6 * 2 + 4 * 2 + 2);
// Beside them the fold holds its demands' own rows (an integral demand's
// targets and values, a colour demand's spectrum): a few of the merit spec's
// target lengths, allowed for at 4 MB.
constexpr std::size_t kFoldScratchBytes = std::size_t{4} << 20;

// A simulation per point: the solver's six real outputs (Rs, Rp, R_avg, Ts,
// Tp, T_avg) and their copies into the curves; with phase rows its two
// complex outputs, each copied twice on its way into the curves.
constexpr std::size_t kSimPointBytes = 2 * 6 * sizeof(double);
constexpr std::size_t kPhasePointBytes = 3 * 2 * 2 * sizeof(double);
// Beside its rows a simulation holds the pool workers' chunk scratch and,
// while it runs, pages the allocator has not yet handed back after the
// previous one: measured at a few MB, allowed for at 32 MB.
constexpr std::size_t kSimScratchBytes = std::size_t{32} << 20;
// Per wavelength and row: the stack's flat index row and the solver's index
// tables (indices, reciprocals, and the lane kernel's four columns).
constexpr std::size_t kSimRowBytes = 3 * 2 * sizeof(double) + 4 * sizeof(double);
// Deposits: at most four curves' derivatives per point and parameter. The
// sweep's curves (R and T per polarisation and their means) per point. Per
// pool thread and row the sweep's scratch: its block's media records (kz
// and two interface sections of four complex amplitudes for eight points),
// the lane kernel's working values and the scalar path's rows, allowed for
// at 4 KB.
constexpr std::size_t kDepositParBytes = 4 * sizeof(double);
constexpr std::size_t kSweptPointBytes = 6 * sizeof(double);
constexpr std::size_t kSweepThreadRowBytes = std::size_t{4} << 10;
// A needle scan hands each call of the solver's needle engine sites enough to
// fill about 2^20 values per output (at least one site), and takes at most
// eight outputs (six intensity channels and the two colour buckets) per call;
// a cycle runs kScansInFlight scans at once.
constexpr std::size_t kScanValues = std::size_t{1} << 20;
constexpr std::size_t kScanOutputs = 8;

std::size_t points_times(const WorkShape& s, std::size_t per_point) { return size_mul(s.n_points, per_point); }

std::size_t wav_rows_times(const WorkShape& s, std::size_t per_entry) {
    return size_mul(s.n_wavelengths, s.n_rows, per_entry);
}

}  // namespace

WorkShape work_shape(const SmatrixContext& ctx, const DesignStack& stack) {
    WorkShape s;
    s.n_points = ctx.n_points();
    s.n_wavelengths = ctx.wavelengths().size();
    s.n_rows = size_add(stack.film_count(), 2);
    s.n_par = stack.film_count();
    s.n_residuals = ctx.spec().n_residuals();
    s.phase = ctx.simulates_phase();
    return s;
}

std::size_t needle_targets_bytes(std::size_t n_points) {
    return size_add(size_mul(n_points, kNeedleTargetRows, sizeof(double)), kFoldScratchBytes);
}

std::size_t simulation_bytes(const WorkShape& s) {
    const std::size_t per_point = kSimPointBytes + (s.phase ? kPhasePointBytes : 0);
    return size_add(size_add(points_times(s, per_point), wav_rows_times(s, kSimRowBytes)), kSimScratchBytes);
}

namespace {

// A simulation with deposits beside `deposits` bytes of them: the solver's
// rows and outputs (with a phase target the solver gives the curves), the
// sweep's curves and the pool threads' sweep scratch.
std::size_t sweep_bytes(const WorkShape& s, std::size_t deposits) {
    const std::size_t threads = static_cast<std::size_t>(qv::pool::concurrency()) + 1;
    const std::size_t scratch = size_mul(threads, s.n_rows, kSweepThreadRowBytes);
    return size_add(size_add(simulation_bytes(s), points_times(s, kSweptPointBytes)), size_add(scratch, deposits));
}

}  // namespace

std::size_t deposit_simulation_bytes(const WorkShape& s) {
    return sweep_bytes(s, points_times(s, size_mul(s.n_par, kDepositParBytes)));
}

std::size_t deposit_slab_simulation_bytes(const WorkShape& s) {
    // A slab is at most the grid: slab_target_bytes of deposits over the
    // curves read or kSlabMinBlocks blocks of four curves, whichever is more
    // (whole blocks, so up to a block beyond), and the block before its
    // first, which an off-grid target's terms read again.
    const std::size_t grid = points_times(s, size_mul(s.n_par, kDepositParBytes));
    const std::size_t block = size_mul(smatrix::detail::kDepBlock, s.n_par, kDepositParBytes);
    const std::size_t slab = std::max(slab_target_bytes(grid), size_mul(kSlabMinBlocks, block));
    return sweep_bytes(s, std::min(grid, size_add(slab, size_mul(2, block))));
}

// Least squares over m residuals and n parameters: the Jacobian, the central
// differences' two residual vectors per column, the tall-skinny QR's block
// factors and per-thread block copies (the trust-region loop's, with the
// diagonal rows, the larger), a few dozen m- and n-vectors and the n x n
// factors.
std::size_t least_squares_bytes(const WorkShape& s) {
    const std::size_t m = s.n_residuals, n = s.n_par;
    const std::size_t jacobians = size_mul(3, m, n, sizeof(double));
    const std::size_t qr = TsqrWork::bytes(m, n, true, static_cast<std::size_t>(qv::pool::concurrency()));
    const std::size_t vectors = size_mul(size_add(m, n), 32, sizeof(double));
    const std::size_t factors = size_mul(n, n, 8, sizeof(double));
    return size_add(size_add(jacobians, qr), size_add(vectors, factors));
}

std::size_t refinement_bytes(const WorkShape& s) {
    // The central differences run up to one column per pool thread beside
    // the caller's; the analytic Jacobian is one simulation with a slab of
    // deposits (its rows accumulate in the loop's J, counted there), and
    // falls back to the differences for rows it cannot express.
    const std::size_t side_by_side = std::min(s.n_par, static_cast<std::size_t>(qv::pool::concurrency())) + 1;
    const std::size_t differences = size_mul(side_by_side, simulation_bytes(s));
    const std::size_t jacobian = std::max(differences, deposit_slab_simulation_bytes(s));
    return size_add(size_add(wav_rows_times(s, kSimRowBytes), jacobian), least_squares_bytes(s));
}

std::size_t run_bytes(const WorkShape& s) {
    const std::size_t demands = size_mul(3, needle_targets_bytes(s.n_points));
    const std::size_t scan = size_mul(std::max(kScanValues, s.n_points), kScanOutputs, kScansInFlight, sizeof(double));
    return size_add(size_add(demands, simulation_bytes(s)), size_add(scan, refinement_bytes(s)));
}

WorkShape run_shape(const SmatrixContext& ctx, const NeedlePipeline& p) {
    WorkShape s = work_shape(ctx, p.stack);
    const std::uint64_t spans = p.stack.spans.size();
    const std::uint64_t budget = p.config.max_film_layers > spans ? p.config.max_film_layers - spans : 0;
    std::uint64_t needles = 0;
    if (__builtin_mul_overflow(p.config.needles_per_cycle, p.config.max_macro_cycles, &needles) ||
        __builtin_mul_overflow(needles, std::uint64_t{2}, &needles))
        needles = budget;
    const std::uint64_t added = std::min(budget, needles);
    s.n_rows = size_add(s.n_rows, static_cast<std::size_t>(added));
    s.n_par = size_add(s.n_par, static_cast<std::size_t>(added));
    return s;
}

std::string shape_text(const WorkShape& s) {
    return qv::format("for {} points, {} rows, {} thickness parameters and {} residuals", s.n_points, s.n_rows, s.n_par,
                      s.n_residuals);
}

void admit_run(const SmatrixContext& ctx, const NeedlePipeline& p, std::string_view call) {
    qv::admit(
        call, [&] { return run_bytes(run_shape(ctx, p)); },
        [&] {
            return qv::format("for {} points and {} residuals at max_film_layers {}", ctx.n_points(),
                              ctx.spec().n_residuals(), p.config.max_film_layers);
        });
}

}  // namespace qv::synthesis
