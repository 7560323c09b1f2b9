/*
 * Computes, point by point, the stack amplitudes r and t and their derivatives with respect to
 * film thicknesses, then forms the intensities and the deposit rows dR/dd and dT/dd. run_block
 * drives one block of points: media_block first packs each lane's interface sections, wave
 * numbers, flux ratios and normal flags into the shared block_ records, through vector lane groups
 * or the scalar media_into. The sweeps then read those records: sweep_group through the lane
 * kernels, or sweep_points through media, run and the sweep template. So media_block must run
 * before any sweep of the same block.
 */
#include "synthesis/deposit_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/constants.hpp"
#include "core/internal_error.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/needle_operator.hpp"

namespace qv::synthesis {

namespace {

// 1 / (1 - r_back rho) with the star product's guard: a denominator below
// 1e-100 in size keeps its phase at 1e-100 (1e-300 for exactly 0).
[[gnu::always_inline]] inline qv::Complex guarded_inverse(qv::Complex d) {
    // The common case returns from reciprocal_in_range; the magnitude is computed, and the
    // denominator guarded, only when that fails.
    qv::Complex inv;
    if (reciprocal_in_range(d, inv)) [[likely]] return inv;
    double h = magnitude(d);
    // A tiny denominator is rescaled to magnitude 1e-100 along its own direction, e.g. 3e-120
    // becomes about 1e-100. An exact zero scales to zero, so only the kTiny added to its real part
    // keeps the reciprocal finite.
    if (h < 1e-100) {
        d = qv::Complex{1e-100 * d.re / (h + kTiny), 1e-100 * d.im / (h + kTiny)};
        d.re = d.re + kTiny;
        h = magnitude(d);
    }
    return reciprocal(d, h);
}

// Flux through a medium is proportional to Re(eta); an evanescent outer
// medium carries none.
double real_flux(qv::Complex eta) { return eta.re < 1e-15 ? 0.0 : eta.re; }

// A front medium carrying no flux gives a ratio of 0 rather than a division by zero. Otherwise,
// e.g. eta_front 1.0 and eta_back 1.5 give 1.5.
double flux_ratio(qv::Complex eta_front, qv::Complex eta_back) {
    const double front = real_flux(eta_front);
    return front > 1e-15 ? real_flux(eta_back) / front : 0.0;
}

namespace lanes = smatrix::detail;

// The sweep's polarisations and rows for one point: at normal incidence the
// p admittances n / cos equal the s admittances n cos bit for bit (cos is
// exactly 1), so p is a copy of s: the s sweep makes every row either
// polarisation wants (into p's row where s does not want it), and p copies
// only the rows both want.
struct SweepPlan {
    // 0 means neither polarisation is wanted, and run returns empty amplitudes.
    std::size_t n_pols = 0;
    // pols[k] is the polarisation (0 s, 1 p) that sweep slot k computes, and rows[k] is where that
    // slot's deposit rows go.
    std::size_t pols[2] = {0, 1};
    DepositRows rows[2];
    // Set when any dt row or t amplitude is wanted; otherwise the sweep skips every t product.
    bool want_t = false;
    // Only at normal incidence: the single s sweep's rows are copied into p's rows afterwards,
    // where both polarisations want them.
    bool copy_dr = false, copy_dt = false;
};

SweepPlan plan_sweep(bool normal, DepositRows s, DepositRows p, const AmplitudeNeeds& amp) {
    SweepPlan plan;
    // A polarisation is wanted for its deposit rows or for its intensities alone.
    const bool want_s = s.dr || s.dt || amp.r[0] || amp.t[0], want_p = p.dr || p.dt || amp.r[1] || amp.t[1];
    if (!want_s && !want_p) return plan;
    plan.want_t = s.dt || p.dt || amp.t[0] || amp.t[1];
    plan.n_pols = 1;
    if (normal) {
        // One sweep serves both polarisations. It writes to s's row, or to p's where s has none,
        // so a p-only request still needs no second sweep.
        plan.rows[0] = DepositRows{s.dr ? s.dr : p.dr, s.dt ? s.dt : p.dt};
        plan.copy_dr = s.dr && p.dr;
        plan.copy_dt = s.dt && p.dt;
    } else if (want_s && want_p) {
        plan.n_pols = 2;
        plan.rows[0] = s;
        plan.rows[1] = p;
    } else {
        // Oblique incidence with one polarisation: a single slot, e.g. p only gives pols[0] = 1.
        plan.pols[0] = want_s ? 0 : 1;
        plan.rows[0] = want_s ? s : p;
    }
    return plan;
}

// The amplitudes the sinks' intensities are made of.
AmplitudeNeeds amplitudes_for(const DepositSinks& out) {
    AmplitudeNeeds a;
    for (std::size_t q = 0; q < 2; ++q) {
        a.r[q] = out.R[q] != nullptr;
        a.t[q] = out.T[q] != nullptr;
    }
    return a;
}

// The amplitudes of the polarisations swept (r[k], t[k] of pols[k]) by
// polarisation, with their flux factors; at normal incidence p is s.
StackAmplitudes amplitudes_of(const SweepPlan& plan, bool normal, const qv::Complex* r, const qv::Complex* t,
                              const double* flux) {
    StackAmplitudes a;
    // Slot k is spread back to its polarisation. With only p swept, a.r[1] = r[0] and a.r[0] stays
    // default.
    for (std::size_t k = 0; k < plan.n_pols; ++k) {
        const std::size_t q = plan.pols[k];
        a.r[q] = r[k];
        if (plan.want_t) a.t[q] = t[k];
        a.flux[q] = flux[k];
    }
    // At normal incidence only slot 0 was swept, and p takes s's amplitudes and flux.
    if (normal) {
        a.r[1] = a.r[0];
        a.t[1] = a.t[0];
        a.flux[1] = a.flux[0];
    }
    return a;
}

// The intensities of point p into the sinks that want them.
void store_intensities(const DepositSinks& out, std::size_t p, const StackAmplitudes& a) {
    for (std::size_t q = 0; q < 2; ++q) {
        // R = |r|^2 and T = flux |t|^2, each written only where the sink has a row.
        if (out.R[q] != nullptr) out.R[q][p] = norm(a.r[q]);
        if (out.T[q] != nullptr) out.T[q][p] = a.flux[q] * norm(a.t[q]);
    }
}

}  // namespace

std::size_t DepositGrid::n_blocks() const noexcept {
    // Blocks are counted over all angles, with wavelengths grouped per angle.
    return deposit_block_count(wavelengths_nm.size(), sin_angles.size());
}

std::size_t DepositSlab::row_of(std::size_t p) const {
    // A point's row in a slab's buffers: its block's offset from held_from times kDepBlock, plus
    // its lane. Blocks start at wavelength multiples of kDepBlock within each angle, so the lane
    // is the wavelength index mod kDepBlock.
    const std::size_t k = deposit_block_of(p, n_wavelengths);
    check(k >= held_from && k < end, "deposit slab: a point outside the slab");
    return (k - held_from) * lanes::kDepBlock + p % n_wavelengths % lanes::kDepBlock;
}

std::size_t DepositGrid::block_in_sweep_order(std::size_t i) const noexcept {
    // Angles vary fastest, so consecutive i sweep the same wavelength block of every angle. E.g.
    // with 3 angles and 4 blocks per angle, i = 4 gives 1 * 4 + 1 = block 5, which is angle 1,
    // wavelength block 1.
    return i % sin_angles.size() * deposit_blocks_per_angle(wavelengths_nm.size()) + i / sin_angles.size();
}

namespace {
// A process-wide cap on slab size: 0 means no cap. It is read with relaxed ordering on every call.
std::atomic<std::size_t> slab_limit{0};
}

void set_slab_block_limit(std::size_t blocks) { slab_limit.store(blocks, std::memory_order_relaxed); }

std::size_t slab_blocks(std::size_t n_blocks, std::size_t n_par, std::size_t n_curves) {
    // Bytes one block's deposit rows take. The max with 1 keeps the divisions below defined when
    // there are no rows or curves.
    const std::size_t per_block = std::max<std::size_t>(1, n_par * n_curves) * lanes::kDepBlock * sizeof(double);
    // An eighth of the grid (rounded up to whole blocks) between kSlabBytes
    // and kSlabMostBytes, and kSlabMinBlocks at least.
    const std::size_t eighth = n_blocks / kSlabsAtMost + (n_blocks % kSlabsAtMost != 0);
    const std::size_t fewest = kSlabBytes / per_block, most_bytes = std::max<std::size_t>(1, kSlabMostBytes / per_block);
    std::size_t most = std::max(kSlabMinBlocks, std::max(fewest, std::min(eighth, most_bytes)));
    const std::size_t limit = slab_limit.load(std::memory_order_relaxed);
    if (limit != 0) most = std::min(most, limit);
    // A grid within the cap is one slab; an empty grid still reports one block.
    if (n_blocks <= most) return std::max<std::size_t>(1, n_blocks);
    // The slabs are evened out. E.g. 9 blocks with a cap of 4 give 3 slabs of 3, not 4, 4 and 1.
    const std::size_t slabs = (n_blocks + most - 1) / most;
    return (n_blocks + slabs - 1) / slabs;
}

std::size_t DepositGrid::block_first(std::size_t k) const noexcept {
    const std::size_t per_angle = deposit_blocks_per_angle(wavelengths_nm.size());
    // With 10 wavelengths and kDepBlock 4 there are 3 blocks per angle: block 4 is angle 1's block
    // 1, whose first point is 10 + 4 = 14.
    return (k / per_angle) * wavelengths_nm.size() + (k % per_angle) * lanes::kDepBlock;
}

std::size_t DepositGrid::block_count(std::size_t k) const noexcept {
    const std::size_t first_wavelength = (k % deposit_blocks_per_angle(wavelengths_nm.size())) * lanes::kDepBlock;
    // An angle's last block may be short: with 10 wavelengths and kDepBlock 4, block 2 of an angle
    // starts at wavelength 8 and holds 2 points.
    return std::min(lanes::kDepBlock, wavelengths_nm.size() - first_wavelength);
}

DepositPoint DepositGrid::point(std::size_t p) const {
    const std::size_t n_w = wavelengths_nm.size();
    // The index rows are stored per wavelength (n_layers entries each) and shared by every angle,
    // so their size depends only on the wavelengths.
    check(p < n_points() && n.size() == n_w * n_layers && n_inv.size() == n.size(),
          "deposit grid: a point outside the grid");
    const std::size_t ia = p / n_w, iw = p % n_w;
    const std::span<const qv::Complex> row = n.subspan(iw * n_layers, n_layers);
    // kx = n_ambient sin(theta); an absorbing ambient gives a complex kx.
    return DepositPoint{row, n_inv.subspan(iw * n_layers, n_layers), roughness, wavelengths_nm[iw],
                        row[0] * sin_angles[ia]};
}

// The layers' shared data for the lane kernels; the per-point index rows come from point_rows.
smatrix::BlockStack DepositGrid::layers() const {
    smatrix::BlockStack st;
    st.roughness_nm = roughness.nm;
    st.roughness_codes = roughness.codes;
    st.columns = columns;
    return st;
}

smatrix::PointRows DepositGrid::point_rows(std::size_t p) const {
    const DepositPoint at = point(p);
    return smatrix::PointRows{at.n, at.n_inv, p % wavelengths_nm.size()};
}

// The scalar path for one lane: it computes the lane's media and writes them in the same record
// slots the lane kernels fill, so the sweep reads either path alike.
void DepositSweep::media_into(const DepositPoint& point, std::size_t lane) {
    const std::size_t n_layers = point.n.size();
    check(n_layers == block_.n_layers && point.n_inv.size() == n_layers && lane < lanes::kDepBlock &&
              block_.records.size() == lanes::deposit_block_doubles(n_layers),
          "deposit sweep: the per-layer rows differ in length");
    const std::size_t last = n_layers - 1;
    const double k0 = kTwoPi / point.wavelength_nm;
    medium_.resize(n_layers);
    for (std::size_t j = 0; j < n_layers; ++j) medium_[j] = smatrix::medium(point.n[j], point.n_inv[j], point.kx, k0);
    // Normal incidence is an exact zero kx. Only then is p taken as s, and p's sections are left
    // unwritten.
    const bool normal = point.kx.re == 0.0 && point.kx.im == 0.0;
    double* rec = block_.records.data();
    auto put = [&](std::size_t j, std::size_t v, qv::Complex z) {
        rec[lanes::deposit_slot(j, v, lane)] = z.re;
        rec[lanes::deposit_slot(j, v + 1, lane)] = z.im;
    };
    auto put_section = [&](std::size_t j, std::size_t q, const smatrix::Section& s) {
        const std::size_t at = lanes::kDepPol + q * lanes::kDepPolSize;
        put(j, at + lanes::kDepRFront, s.r_front);
        put(j, at + lanes::kDepTT, s.t_back * s.t_fwd);
        put(j, at + lanes::kDepTFwd, s.t_fwd);
        put(j, at + lanes::kDepRBack, s.r_back);
    };
    // Interface j joins layers j - 1 and j; slot 0 holds no section.
    for (std::size_t j = 1; j <= last; ++j) {
        // The raw normal wave numbers k0 n cos go to the roughness.
        smatrix::RoughFactors rough;
        const double sigma = qv::at(point.roughness.nm, j);
        const std::int32_t code = qv::at(point.roughness.codes, j);
        // Roughness factors are computed only for a positive sigma with a nonzero code; otherwise
        // the default RoughFactors are used.
        if (!(sigma <= 0.0) && code != 0)
            rough = smatrix::interface_roughness(medium_[j - 1].kz, medium_[j].kz, sigma, code);
        put_section(j, 0, smatrix::interface_section(medium_[j - 1].eta_s, medium_[j].eta_s, rough));
        if (!normal) put_section(j, 1, smatrix::interface_section(medium_[j - 1].eta_p, medium_[j].eta_p, rough));
    }
    for (std::size_t j = 0; j < n_layers; ++j)
        put(j, lanes::kDepKz, qv::Complex{medium_[j].kz.re, std::fabs(medium_[j].kz.im)});
    // Each lane has two flux slots, s at 2 * lane and p at 2 * lane + 1.
    block_.flux[2 * lane] = flux_ratio(medium_[0].eta_s, medium_[last].eta_s);
    block_.flux[2 * lane + 1] = flux_ratio(medium_[0].eta_p, medium_[last].eta_p);
    block_.normal[lane] = normal;
}

// Returns false, so the caller falls back to media_into, for a mixed normal/oblique group or when
// the lane kernel declines. The flux and normal flags are written only on success.
bool DepositSweep::media_group(const DepositGrid& grid, std::size_t lane, std::size_t width) {
    check(width <= lanes::kDepBlock && lane % width == 0 && lane + width <= block_.count,
          "deposit sweep: a lane group outside the block");
    lanes::DepositMediaGroup in;
    const smatrix::BlockStack layers = grid.layers();
    in.layers = &layers;
    in.n_layers = grid.n_layers;
    bool normal[lanes::kWideLanes] = {};
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t p = block_.first + lane + i;
        const DepositPoint at = grid.point(p);
        in.rows[i] = grid.point_rows(p);
        in.wavelength_nm[i] = at.wavelength_nm;
        in.kx[i] = at.kx;
        normal[i] = at.kx.re == 0.0 && at.kx.im == 0.0;
        // A group across normal and oblique incidence goes to the scalar path.
        if (normal[i] != normal[0]) return false;
    }
    in.normal = normal[0];
    // The kernel writes from this lane's offset into the same interleaved records.
    in.media = block_.records.data() + lane;
    lanes::DepositMediaEdges edges;
    const bool done = width == lanes::kWideLanes ? lanes::deposit_media_lanes_wide(in, edges)
                                                 : lanes::deposit_media_lanes(in, edges);
    if (!done) return false;
    for (std::size_t i = 0; i < width; ++i) {
        block_.flux[2 * (lane + i)] = flux_ratio(edges.eta_front[0][i], edges.eta_back[0][i]);
        block_.flux[2 * (lane + i) + 1] = flux_ratio(edges.eta_front[1][i], edges.eta_back[1][i]);
        block_.normal[lane + i] = normal[i];
    }
    return true;
}

// Prepares block_ for a sweep of one block. This must run before rows_of, media, sweep_group or
// sweep_points read block_.
void DepositSweep::media_block(const DepositGrid& grid, std::size_t block) {
    check(block < grid.n_blocks(), "deposit sweep: a block outside the grid");
    block_.index = block;
    block_.first = grid.block_first(block);
    block_.count = grid.block_count(block);
    block_.n_layers = grid.n_layers;
    block_.records.resize(lanes::deposit_block_doubles(grid.n_layers));
    auto scalar = [&](std::size_t from, std::size_t n) {
        for (std::size_t lane = from; lane < from + n; ++lane) media_into(grid.point(block_.first + lane), lane);
    };
    const std::size_t width = lanes::lane_width();
    // The wide kernel is used only when the block is exactly one wide group; a short block takes
    // the narrow groups and a scalar tail.
    if (width >= lanes::kWideLanes && block_.count == lanes::kWideLanes) {
        if (!media_group(grid, 0, lanes::kWideLanes)) scalar(0, block_.count);
        return;
    }
    std::size_t done = 0;
    if (width >= lanes::kLanes)
        for (; done + lanes::kLanes <= block_.count; done += lanes::kLanes)
            if (!media_group(grid, done, lanes::kLanes)) scalar(done, lanes::kLanes);
    scalar(done, block_.count - done);
}

// Where the sinks hold the whole grid, the row is the point's index. Where they hold a slab, the
// row is counted in blocks from held_from: with held_from 3, block 5's lane 1 is row 2 * kDepBlock
// + 1. Each row has n_par entries.
DepositRows DepositSweep::rows_of(const DepositSinks& out, std::size_t q, std::size_t lane) const {
    std::size_t row = block_.first + lane;
    // An engaged held_from of 0 still selects slab rows.
    if (out.held_from) {
        check(block_.index >= *out.held_from, "deposit sweep: a block before its slab");
        row = (block_.index - *out.held_from) * lanes::kDepBlock + lane;
    }
    auto at = [&](double* base) { return base != nullptr ? base + row * out.n_par : nullptr; };
    return DepositRows{at(out.dr[q]), at(out.dt[q])};
}

// Unpacks one lane's records into per-point rows for run.
PointMedia DepositSweep::media(std::size_t lane) {
    check(lane < block_.count, "deposit sweep: a lane outside the block");
    const std::size_t n_layers = block_.n_layers;
    const double* rec = block_.records.data();
    auto get = [&](std::size_t j, std::size_t v) {
        return qv::Complex{rec[lanes::deposit_slot(j, v, lane)], rec[lanes::deposit_slot(j, v + 1, lane)]};
    };
    PointMedia m;
    m.normal = block_.normal[lane];
    m.flux[0] = block_.flux[2 * lane];
    m.flux[1] = block_.flux[2 * lane + 1];
    kz_.resize(n_layers);
    iface_s_.resize(n_layers);
    iface_p_.resize(n_layers);
    for (std::size_t j = 0; j < n_layers; ++j) kz_[j] = get(j, lanes::kDepKz);
    // At normal incidence only s's sections are unpacked, since run then sweeps s alone.
    const std::size_t n_pols = m.normal ? 1 : 2;
    for (std::size_t q = 0; q < n_pols; ++q) {
        qv::vec<SweepSection>& iface = q == 0 ? iface_s_ : iface_p_;
        const std::size_t at = lanes::kDepPol + q * lanes::kDepPolSize;
        for (std::size_t j = 1; j < n_layers; ++j)
            iface[j] = SweepSection{get(j, at + lanes::kDepRFront), get(j, at + lanes::kDepTT),
                                    get(j, at + lanes::kDepTFwd), get(j, at + lanes::kDepRBack)};
    }
    m.kz = kz_;
    m.iface[0] = iface_s_;
    m.iface[1] = iface_p_;
    return m;
}

StackAmplitudes DepositSweep::run(const PointMedia& media, std::span<const double> thicknesses_nm,
                                  std::span<const std::size_t> films, DepositRows s, DepositRows p,
                                  const AmplitudeNeeds& amplitudes) {
    const std::size_t n_layers = media.kz.size();
    check(n_layers >= 2 && media.iface[0].size() == n_layers && media.iface[1].size() == n_layers,
          "deposit sweep: the media rows differ in length");
    const std::size_t last = n_layers - 1;
    // Deposit entry f is layer f + 1, which must be a film and not the substrate. With 5 layers
    // (last 4), f ranges 0 to 2, which is layers 1 to 3.
    for (std::size_t f : films) check(f + 1 < last, "deposit sweep: a deposit row is not a film index");

    // Films of 1e-12 nm or less do not propagate (as in the solver): e is
    // the single pass exp(i kz d), e2 the round trip.
    e_.assign(n_layers, qv::Complex{1.0, 0.0});
    e2_.assign(n_layers, qv::Complex{1.0, 0.0});
    for (std::size_t j = 1; j < last; ++j) {
        const double d = qv::at(thicknesses_nm, j);
        if (d > 1e-12) {
            e_[j] = smatrix::propagation_factor(media.kz[j], d);
            e2_[j] = square(e_[j]);
        }
    }

    const SweepPlan plan = plan_sweep(media.normal, s, p, amplitudes);
    if (plan.n_pols == 0) return StackAmplitudes{};
    qv::Complex r[2], t[2];
    double flux[2];
    // NP and WantT become compile-time arguments of sweep, so the one- and two-polarisation loops
    // and the t work are fixed at compile time.
    auto go = [&]<std::size_t NP>(const std::size_t (&pols)[NP], const DepositRows (&rows)[NP]) {
        if (plan.want_t)
            sweep<NP, true>(media, pols, films, rows, r, t);
        else
            sweep<NP, false>(media, pols, films, rows, r, t);
    };
    if (plan.n_pols == 2)
        go({plan.pols[0], plan.pols[1]}, {plan.rows[0], plan.rows[1]});
    else
        go({plan.pols[0]}, {plan.rows[0]});
    for (std::size_t k = 0; k < plan.n_pols; ++k) flux[k] = media.flux[plan.pols[k]];
    // At normal incidence the s sweep's rows serve p too, and both are filled with the same
    // values.
    if (plan.copy_dr) std::copy_n(s.dr, films.size(), p.dr);
    if (plan.copy_dt) std::copy_n(s.dt, films.size(), p.dt);
    return amplitudes_of(plan, media.normal, r, t, flux);
}

void DepositSweep::sweep_points(std::size_t lane, std::size_t count, std::span<const double> thicknesses_nm,
                                std::span<const std::size_t> films, const DepositSinks& out) {
    const AmplitudeNeeds amplitudes = amplitudes_for(out);
    for (std::size_t i = lane; i < lane + count; ++i) {
        const StackAmplitudes a =
            run(media(i), thicknesses_nm, films, rows_of(out, 0, i), rows_of(out, 1, i), amplitudes);
        store_intensities(out, block_.first + i, a);
    }
}

// The lane-kernel counterpart of sweep_points for width lanes. It returns false, leaving the
// caller to sweep the lanes point by point, when incidence is mixed or the kernel declines.
bool DepositSweep::sweep_group(std::size_t lane, std::size_t width, std::span<const double> thicknesses_nm,
                               std::span<const std::size_t> films, const DepositSinks& out) {
    const std::size_t n_layers = block_.n_layers;
    check(width <= lanes::kDepBlock && lane % width == 0 && lane + width <= block_.count &&
              thicknesses_nm.size() >= n_layers,
          "deposit sweep: a lane group outside the block");
    // A group across normal and oblique incidence (the first angle's last
    // points and the next angle's first) goes to the scalar path.
    const bool normal = block_.normal[lane];
    for (std::size_t i = 1; i < width; ++i)
        if (block_.normal[lane + i] != normal) return false;
    // Each lane gets its own plan for its own rows; lane 0's plan sets the group's polarisations
    // and whether t is swept.
    SweepPlan plans[lanes::kWideLanes];
    const AmplitudeNeeds amplitudes = amplitudes_for(out);
    for (std::size_t i = 0; i < width; ++i)
        plans[i] = plan_sweep(normal, rows_of(out, 0, lane + i), rows_of(out, 1, lane + i), amplitudes);
    const SweepPlan& plan = plans[0];
    // Nothing wanted counts as done, so the caller does not fall back.
    if (plan.n_pols == 0) return true;

    lanes::DepositGroup in;
    in.media = block_.records.data() + lane;
    in.n_layers = n_layers;
    in.thicknesses_nm = thicknesses_nm;
    in.films = films;
    in.n_pols = plan.n_pols;
    in.want_t = plan.want_t;
    for (std::size_t k = 0; k < plan.n_pols; ++k) {
        in.pols[k] = plan.pols[k];
        for (std::size_t i = 0; i < width; ++i) {
            in.flux[k][i] = block_.flux[2 * (lane + i) + plan.pols[k]];
            in.dr[k][i] = plans[i].rows[k].dr;
            in.dt[k][i] = plans[i].rows[k].dt;
        }
    }
    lanes_.resize(lanes::deposit_scratch_doubles(n_layers));
    lanes::DepositGroupAmplitudes amp;
    const bool done = width == lanes::kWideLanes ? lanes::deposit_sweep_lanes_wide(in, lanes_.data(), amp)
                                                 : lanes::deposit_sweep_lanes(in, lanes_.data(), amp);
    if (!done) return false;
    // After the kernel, each lane copies its p rows where its plan asks and stores its
    // intensities, as run does for one point.
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t p = block_.first + lane + i;
        const SweepPlan& pi = plans[i];
        const DepositRows s = rows_of(out, 0, lane + i), pr = rows_of(out, 1, lane + i);
        if (pi.copy_dr) std::copy_n(s.dr, films.size(), pr.dr);
        if (pi.copy_dt) std::copy_n(s.dt, films.size(), pr.dt);
        qv::Complex r[2], t[2];
        double flux[2];
        for (std::size_t k = 0; k < plan.n_pols; ++k) {
            r[k] = amp.r[k][i];
            t[k] = amp.t[k][i];
            flux[k] = in.flux[k][i];
        }
        store_intensities(out, p, amplitudes_of(pi, normal, r, t, flux));
    }
    return true;
}

void DepositSweep::run_block(const DepositGrid& grid, std::size_t block, std::span<const double> thicknesses_nm,
                             std::span<const std::size_t> films, const DepositSinks& out) {
    // Media first: the sweeps below read block_ as media_block left it.
    media_block(grid, block);
    const std::size_t count = block_.count;
    const std::size_t width = lanes::lane_width();
    if (width >= lanes::kWideLanes && count == lanes::kWideLanes) {
        if (!sweep_group(0, lanes::kWideLanes, thicknesses_nm, films, out))
            sweep_points(0, count, thicknesses_nm, films, out);
        return;
    }
    std::size_t done = 0;
    if (width >= lanes::kLanes)
        for (; done + lanes::kLanes <= count; done += lanes::kLanes)
            if (!sweep_group(done, lanes::kLanes, thicknesses_nm, films, out))
                sweep_points(done, lanes::kLanes, thicknesses_nm, films, out);
    // The lanes left over after the narrow groups, or the whole block when the CPU has no lanes.
    sweep_points(done, count - done, thicknesses_nm, films, out);
}

// The polarisations run side by side, layer by layer: their chains are
// independent, so their divisions overlap. Each polarisation's values are
// the same whether it runs alone or with the other.
template <std::size_t NP, bool WantT>
void DepositSweep::sweep(const PointMedia& media, const std::size_t (&pols)[NP], std::span<const std::size_t> films,
                         const DepositRows (&out)[NP], qv::Complex* r, qv::Complex* t) {
    const std::size_t n_layers = media.kz.size();
    const std::size_t last = n_layers - 1;
    rho_.resize(NP * n_layers);
    g_.resize(NP * n_layers);
    dr_.resize(NP * n_layers);
    dt_.resize(NP * n_layers);
    const SweepSection* iface[NP];
    for (std::size_t q = 0; q < NP; ++q) iface[q] = media.iface[pols[q]].data();

    // Backward: rho, g, and the amplitudes r and t of the whole stack.
    for (std::size_t q = 0; q < NP; ++q) {
        // Nothing returns from beyond the substrate, so rho below the last interface is 0, and t
        // starts at 1.
        rho_[q * n_layers + last] = qv::Complex{0.0, 0.0};
        t[q] = qv::Complex{1.0, 0.0};
    }
    // From the substrate interface up to the ambient one. The loop ends when j reaches 0.
    for (std::size_t j = last; j >= 1; --j) {
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            const SweepSection& s = iface[q][j];
            // The multiple-reflection factor between interface j and the stack below it.
            const qv::Complex g = guarded_inverse(1.0 - s.r_back * rho_[o + j]);
            g_[o + j] = g;
            // The reflection seen from above interface j: r_front plus the transmitted wave
            // returning through the sum of bounces below.
            const qv::Complex up = s.r_front + (s.tt * rho_[o + j]) * g;
            if constexpr (WantT) t[q] = (s.t_fwd * g) * t[q];
            if (j == 1) {
                r[q] = up;
            } else {
                // Carried to the top of layer j - 1 by its round trip; at j = 1 it is already the
                // stack's r.
                rho_[o + j - 1] = up * e2_[j - 1];
                if constexpr (WantT) t[q] = e_[j - 1] * t[q];
            }
        }
    }

    // With no deposit rows the forward pass is skipped, and only r and t are returned.
    bool rows = false;
    for (std::size_t q = 0; q < NP; ++q) rows = rows || out[q].dr != nullptr || out[q].dt != nullptr;
    if (!rows) return;

    // Forward: D = dr/d rho_k and W = d ln t / d rho_k through the
    // denominators above layer k.
    qv::Complex dr_rho[NP], dlnt_rho[NP];
    for (std::size_t q = 0; q < NP; ++q) {
        const std::size_t o = q * n_layers;
        const SweepSection& top = iface[q][1];
        // dr/d rho_1 = tt g^2, since d(rho g)/d rho = g^2. And ln t depends on rho_1 through g,
        // giving r_back g.
        dr_rho[q] = top.tt * square(g_[o + 1]);
        if constexpr (WantT) dlnt_rho[q] = top.r_back * g_[o + 1];
    }
    for (std::size_t k = 1; k < last; ++k) {
        // i kz, formed as (-Im kz, Re kz).
        const qv::Complex ikz{-media.kz[k].im, media.kz[k].re};
        for (std::size_t q = 0; q < NP; ++q) {
            const std::size_t o = q * n_layers;
            // rho_k = up_(k+1) e2_k with e2 = exp(2i kz d), hence the factor 2i kz.
            const qv::Complex drho = 2.0 * (ikz * rho_[o + k]);  // d rho_k / d d_k
            dr_[o + k] = drho * dr_rho[q];
            const SweepSection& s = iface[q][k + 1];
            const qv::Complex g = g_[o + k + 1];
            // d rho_k / d rho_(k+1) = tt g^2 e2_k, which carries the chains one layer deeper.
            const qv::Complex m = (s.tt * square(g)) * e2_[k];
            dr_rho[q] = dr_rho[q] * m;
            if constexpr (WantT) {
                // t holds e_k = exp(i kz d) directly, giving i kz, and depends on d_k through
                // rho_k, giving drho times W.
                dt_[o + k] = (ikz + drho * dlnt_rho[q]) * t[q];
                // ln t depends on rho_(k+1) through rho_k (factor m) and directly through g_(k+1)
                // (r_back g).
                dlnt_rho[q] = dlnt_rho[q] * m + s.r_back * g;
            }
        }
    }
    for (std::size_t q = 0; q < NP; ++q) {
        const std::size_t o = q * n_layers;
        const double flux = media.flux[pols[q]];
        for (std::size_t j = 0; j < films.size(); ++j) {
            // Film entry j reads layer films[j] + 1 in this polarisation's rows.
            const std::size_t k = o + films[j] + 1;
            if (out[q].dr) out[q].dr[j] = 2.0 * smatrix::detail::re_inner(r[q], dr_[k]);
            if constexpr (WantT)
                if (out[q].dt) out[q].dt[j] = 2.0 * flux * smatrix::detail::re_inner(t[q], dt_[k]);
        }
    }
}

}  // namespace qv::synthesis
