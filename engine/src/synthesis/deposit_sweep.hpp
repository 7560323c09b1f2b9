// Thickness derivatives of the reflectance and transmittance of a whole
// coherent stack at one (wavelength, angle) point, for every film at once,
// in one backward and one forward sweep over the layers.
//
// Backward: rho_j, the reflection seen from the top of layer j looking down
// (rho_last = 0), through each interface section (r_front, t_back, t_fwd,
// r_back) and each film's phase e_j = exp(i kz_j d_j):
//   G_{j-1} = r_front_j + t_back_j t_fwd_j rho_j g_j,  g_j = 1 / (1 - r_back_j rho_j),
//   rho_{j-1} = e_{j-1}^2 G_{j-1},  r = G_0,  t = prod t_fwd_j g_j prod e_j.
// Forward: D_k = dr / d rho_k and W_k = sum over the interfaces above k of
// d ln g / d rho_k, carried down by m_k = d rho_k / d rho_{k+1}:
//   dr/dd_k = 2i kz_k rho_k D_k,   dt/dd_k = i kz_k t (1 + 2 W_k rho_k).
// Each point costs O(layers). The points go in blocks of eight wavelengths
// at one angle: first the media of the block (normal wave numbers, interface sections and flux
// factors, the solver's), then the sweeps, both from a block record that
// stays in the core's cache; where the CPU has AVX2 or AVX-512F, four or
// eight points run side by side in vector lanes (smatrix/deposit_lanes.hpp),
// each lane bit for bit the scalar path. Nothing of size points x layers is
// stored: the media are formed again on every simulation (about what a solve
// spends on them), which costs less than reading them back from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/pool.hpp"
#include "core/stack_rows.hpp"
#include "smatrix/coherent_block.hpp"
#include "smatrix/deposit_lanes.hpp"
#include "synthesis/eval_context.hpp"

namespace qv::synthesis {

// The point's stack: indices and their reciprocals (inverse_index) by layer
// (ambient first, substrate last), the roughness rows, the wavelength and
// kx = n_0 sin(theta).
struct DepositPoint {
    std::span<const qv::Complex> n;
    std::span<const qv::Complex> n_inv;
    RoughnessRows roughness;
    double wavelength_nm = 0.0;
    qv::Complex kx;
};

// The stacks of a grid's points (point p = angle * wavelengths + wavelength):
// the index rows by wavelength with their reciprocals, the same values in a
// column table for the lane kernel (the solver's tables of the rows), the
// roughness rows, the grid.
struct DepositGrid {
    std::size_t n_layers = 0;
    std::span<const qv::Complex> n;      // [w * n_layers + j]
    std::span<const qv::Complex> n_inv;  // their reciprocals
    const smatrix::IndexColumns* columns = nullptr;
    RoughnessRows roughness;
    std::span<const double> wavelengths_nm;
    std::span<const double> sin_angles;

    std::size_t n_points() const noexcept { return wavelengths_nm.size() * sin_angles.size(); }
    // Blocks of up to kDepBlock consecutive wavelengths at one angle,
    // numbered in the order of the grid's points (deposit_block_of).
    std::size_t n_blocks() const noexcept;
    // The first point and the number of points of block k.
    std::size_t block_first(std::size_t k) const noexcept;
    std::size_t block_count(std::size_t k) const noexcept;
    // The i-th block a sweep of the whole grid visits: wavelength block by
    // wavelength block and, within one, angle by angle, so that consecutive
    // blocks read the same lines of the column table, which then stay in
    // the core's cache from one angle to the next.
    std::size_t block_in_sweep_order(std::size_t i) const noexcept;
    DepositPoint point(std::size_t p) const;
    // The grid's roughness rows and column table, and point p's index rows,
    // as the lane kernel reads them.
    smatrix::BlockStack layers() const;
    smatrix::PointRows point_rows(std::size_t p) const;
};

// The parts of the section of one interface the sweep reads, t_back t_fwd
// formed once.
struct SweepSection {
    qv::Complex r_front;
    qv::Complex tt;
    qv::Complex t_fwd;
    qv::Complex r_back;
};

// The thickness-independent values of one point, per layer j: kz_j (its
// imaginary part made non-negative: a medium never amplifies) and, per
// polarisation (0 s, 1 p), the section of interface j-1 | j (entry 0
// unused); the flux factor Re(eta_back) / Re(eta_front) per polarisation.
// At normal incidence (`normal`) the p values are not formed.
struct PointMedia {
    std::span<const qv::Complex> kz;
    std::span<const SweepSection> iface[2];
    double flux[2] = {0.0, 0.0};
    bool normal = false;
};

// Where one polarisation's deposits go: entry j of each row for film
// films[j] (layer films[j] + 1); a null row is not wanted (and not computed:
// with no dt row in either polarisation the transmission is skipped).
struct DepositRows {
    double* dr = nullptr;
    double* dt = nullptr;
};

// r and t of the whole stack per polarisation (0 s, 1 p) with the flux
// factor of its transmittance; only the polarisations a sweep wanted are
// set (t only where a dt row was wanted); at normal incidence p is s.
struct StackAmplitudes {
    qv::Complex r[2];
    qv::Complex t[2];
    double flux[2] = {0.0, 0.0};
};

// The amplitudes a sweep makes beside its deposit rows, per polarisation
// (0 s, 1 p): r, and t with r.
struct AmplitudeNeeds {
    bool r[2] = {false, false};
    bool t[2] = {false, false};
};

// Where the sweeps of a grid write, per polarisation q: the deposits of
// point p in row p of dr[q] and dt[q] (row k at k * n_par; null: not
// wanted), or with `held_from` set, those of lane i of block k in row
// (k - held_from) * kDepBlock + i (a slab's blocks, held from block
// held_from on);
// and the point's intensities R[q][p] = |r|^2 and T[q][p] = flux |t|^2
// (null: not wanted). A sweep with intensities and no deposit rows makes
// the amplitudes alone (no forward sweep).
struct DepositSinks {
    double* dr[2] = {nullptr, nullptr};
    double* dt[2] = {nullptr, nullptr};
    std::size_t n_par = 0;
    std::optional<std::size_t> held_from;
    double* R[2] = {nullptr, nullptr};
    double* T[2] = {nullptr, nullptr};
};

// One thread's time for a point's sweep: per layer and curve swept (the
// media, the backward and the forward recurrence), and per deposit written
// (a film's derivative of a curve); the pool sizes a sweep's threads from
// them. bench/bench_pool.py times a sweep against them.
inline constexpr double kSweepNsPerLayerCurve = 6.0;
inline constexpr double kSweepNsPerDeposit = 3.0;

// The work of sweeping `points` points of a stack of `layers` layers for
// `curves` curves (a polarisation's R or T) with `n_par` deposits each.
inline double sweep_work_ns(std::size_t points, std::size_t layers, std::size_t curves, std::size_t n_par) {
    const double c = static_cast<double>(curves == 0 ? 1 : curves);
    return static_cast<double>(points) * c *
           (static_cast<double>(layers) * kSweepNsPerLayerCurve + static_cast<double>(n_par) * kSweepNsPerDeposit);
}

// Per-worker scratch, reused from block to block (no allocation once the
// arrays are as long as the stack).
class DepositSweep {
public:
    // Every point of block `block` of the grid (DepositGrid::n_blocks) into
    // `out` (a slab's sinks: one that holds the block), the thicknesses by
    // layer: in vector lanes as wide as the solver's (smatrix::detail::lane_width), on the scalar path
    // for the rest of the block, for groups that mix normal and oblique
    // incidence and for groups a lane of which needs the C library. Every
    // point's values are the scalar path's.
    void run_block(const DepositGrid& grid, std::size_t block, std::span<const double> thicknesses_nm,
                   std::span<const std::size_t> films, const DepositSinks& out);

    // dR/dd and dT/dd (1/nm) of the films for s into `s` and p into `p`,
    // thicknesses by layer, and the stack's amplitudes: the scalar sweep of
    // one point. At normal incidence the p row is a copy of the s row.
    // `amplitudes`: the polarisations' r (and t) wanted beside their rows
    // (swept, without the forward sweep, where no row is wanted).
    StackAmplitudes run(const PointMedia& media, std::span<const double> thicknesses_nm,
                        std::span<const std::size_t> films, DepositRows s, DepositRows p,
                        const AmplitudeNeeds& amplitudes = {});

private:
    // The media of the block being swept: its points' records lane-major
    // (smatrix::detail::deposit_slot), flux factors and normal flags.
    struct Block {
        std::size_t index = 0;
        std::size_t first = 0;
        std::size_t count = 0;
        std::size_t n_layers = 0;
        qv::vec<double> records;
        double flux[2 * smatrix::detail::kDepBlock] = {};
        bool normal[smatrix::detail::kDepBlock] = {};
    };

    // The media of block `block` of the grid into block_.
    void media_block(const DepositGrid& grid, std::size_t block);
    // The media of lanes [lane, lane + width) of block_ on the lane kernel;
    // false where they go to the scalar path.
    bool media_group(const DepositGrid& grid, std::size_t lane, std::size_t width);
    // The media of lane `lane` of block_ on the scalar path.
    void media_into(const DepositPoint& point, std::size_t lane);
    // The media of lane `lane` of block_ in this scratch.
    PointMedia media(std::size_t lane);
    // The deposit rows of lane `lane` of block_ in `out` per polarisation.
    DepositRows rows_of(const DepositSinks& out, std::size_t q, std::size_t lane) const;
    // Lanes [lane, lane + count) of block_ on the scalar path.
    void sweep_points(std::size_t lane, std::size_t count, std::span<const double> thicknesses_nm,
                      std::span<const std::size_t> films, const DepositSinks& out);
    // Lanes [lane, lane + width) of block_ on the lane kernel; false
    // (nothing written) where they go to the scalar path.
    bool sweep_group(std::size_t lane, std::size_t width, std::span<const double> thicknesses_nm,
                     std::span<const std::size_t> films, const DepositSinks& out);
    template <std::size_t NP, bool WantT>
    void sweep(const PointMedia& media, const std::size_t (&pols)[NP], std::span<const std::size_t> films,
               const DepositRows (&out)[NP], qv::Complex* r, qv::Complex* t);

    Block block_;
    qv::vec<smatrix::Medium> medium_;
    qv::vec<qv::Complex> kz_;
    qv::vec<SweepSection> iface_s_, iface_p_;
    qv::vec<qv::Complex> e_;    // single-pass phase of each interior film (1 for the media)
    qv::vec<qv::Complex> e2_;   // its square, the round trip
    // Per polarisation q of a sweep, entry q * layers + j:
    qv::vec<qv::Complex> rho_;  // reflection at the top of layer j looking down
    qv::vec<qv::Complex> g_;    // 1 / (1 - r_back_j rho_j)
    qv::vec<qv::Complex> dr_;   // dr / d d_j
    qv::vec<qv::Complex> dt_;   // dt / d d_j
    qv::vec<double> lanes_;     // the lane kernel's working values
};

// The blocks of a grid of n_w wavelengths (kDepBlock wavelengths each, the
// last one shorter) at n_a angles are numbered in the order of the grid's
// points: angle by angle, then wavelength block by wavelength block.
constexpr std::size_t deposit_blocks_per_angle(std::size_t n_w) noexcept {
    return (n_w + smatrix::detail::kDepBlock - 1) / smatrix::detail::kDepBlock;
}
constexpr std::size_t deposit_block_count(std::size_t n_w, std::size_t n_a) noexcept {
    return deposit_blocks_per_angle(n_w) * n_a;
}
// The block of grid point p.
constexpr std::size_t deposit_block_of(std::size_t p, std::size_t n_w) noexcept {
    return p / n_w * deposit_blocks_per_angle(n_w) + p % n_w / smatrix::detail::kDepBlock;
}

// The deposits of a slab: its own blocks [first, end) of a grid's blocks
// (deposit_block_of), held from block held_from <= first on (blocks before
// the slab's own that its rows read again): row (k - held_from) * kDepBlock
// + i of each curve holds lane i of block k. Where the reader named the
// blocks it reads (DepositReader::blocks_read), only those are filled.
struct DepositSlab {
    const CurveDeposits* deposits = nullptr;
    std::size_t held_from = 0;
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t n_wavelengths = 0;  // to find a point's block

    // The row of grid point p, whose block lies in the slab.
    std::size_t row_of(std::size_t p) const;
};

// What reads a simulation's deposits slab by slab (the analytic Jacobian),
// the slabs in the order of the points, each slab's buffers reused by the
// next. Either each slab comes with the curves filled up to its end (the
// reader reads nothing beyond), and holds the block just before its own too
// (an off-grid target's lower neighbour); or (curves_first) the whole grid's
// curves come first, then the reader names the blocks it reads (the others
// are not swept) and how many blocks before a slab's own it still reads in
// that slab (a slab then begins that many blocks earlier, those swept
// again).
class DepositReader {
public:
    virtual bool curves_first(std::size_t n_points) const = 0;
    virtual Status curves(const SimCurves& sim) = 0;
    // One byte per block of the grid, nonzero where the reader reads the
    // block.
    virtual std::span<const std::uint8_t> blocks_read() const = 0;
    virtual std::size_t look_back() const = 0;
    virtual Status slab(const DepositSlab& slab, const SimCurves& sim) = 0;

protected:
    ~DepositReader() = default;
};

// Blocks of a slab of a grid of n_blocks: the fewest slabs of at most
// slab_target_bytes of deposits (whole blocks) over the curves the targets read, but at
// least kSlabMinBlocks blocks (or the grid), the blocks split evenly among
// them; set by the grid, the parameter count and the curves, never the
// threads. The whole grid's deposits are one to four times the Jacobian (a
// curve per polarisation of R and T a target reads): slabs of an eighth of
// them, a megabyte at least, keep them below half of it. Each slab after the
// first is one more sweep and contraction on the pool (about 0.1-0.2 ms of
// waking threads on its own) and may sweep the block before its own again:
// at most eight slabs, or slabs of 8 MiB once the grid's deposits exceed
// 64 MiB, and a floor of 64 blocks keep that to a few percent.
inline constexpr std::size_t kSlabBytes = std::size_t{1} << 20;
inline constexpr std::size_t kSlabMostBytes = std::size_t{8} << 20;
inline constexpr std::size_t kSlabsAtMost = 8;
inline constexpr std::size_t kSlabMinBlocks = 64;
// The slab size aimed at for a grid of `grid_bytes` of deposits (before
// rounding to whole blocks).
constexpr std::size_t slab_target_bytes(std::size_t grid_bytes) noexcept {
    const std::size_t eighth = grid_bytes / kSlabsAtMost + 1;
    return eighth < kSlabBytes ? kSlabBytes : eighth > kSlabMostBytes ? kSlabMostBytes : eighth;
}
std::size_t slab_blocks(std::size_t n_blocks, std::size_t n_par, std::size_t n_curves);
// Caps every slab of the process at `blocks` blocks (0 lifts the cap), so
// that tests can cut a small grid into many slabs.
void set_slab_block_limit(std::size_t blocks);

// The curves a deposit sweep forms, [R, T][s, p, their mean], each held
// where wanted: a simulation's curves share them.
using SweptCurves = std::shared_ptr<qv::Buffer<double>>[2][3];

// What a reader of one simulation hands back for the next simulation of a
// stack that differs only in thickness (a refinement's Jacobians), which
// fills them in place: the deposit buffers, the swept curves (taken again
// where the last simulation's curves are no longer held), the layer arrays
// and the sweep's per-worker scratch (made by the first simulation).
struct SpareDeposits {
    CurveDeposits buffers;
    SweptCurves curves;
    SolverArrays layers;
    std::optional<qv::pool::ScratchSlots<DepositSweep>> sweeps;
};

}  // namespace qv::synthesis
