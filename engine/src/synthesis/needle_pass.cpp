#include "synthesis/needle_pass.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/needle_engine.hpp"

namespace qv::synthesis {

namespace {

// thickness / step truncated toward zero into 32 bits, saturating; NaN is 0.
std::int64_t site_count(double thickness_nm, double step_nm) {
    const double m = std::trunc(thickness_nm / step_nm);
    if (std::isnan(m)) return 0;
    if (m <= -2147483648.0) return -2147483648LL;
    if (m >= 2147483647.0) return 2147483647LL;
    return static_cast<std::int64_t>(m);
}

}  // namespace

Result<qv::vec<ScanSite>> build_scan_sites(std::span<const SiteFilm> films,
                                           std::span<const structure::expansion::Span> spans, double scan_step_nm) {
    check(scan_step_nm > 0.0, "scan_step_nm must be positive");
    // Count first, with checked sums, so that an absurd step fails before
    // anything is allocated.
    auto eligible = [&](std::size_t i) -> std::int64_t {
        const SiteFilm& f = films[i];
        if (!(f.thickness_nm > 0.0) || !f.needle) return 0;
        if (!spans.empty() && i < spans.back().end) {
            std::size_t s = 0;
            while (spans[s].end <= i) ++s;
            if (spans[s].end - spans[s].bulk_start != 1) return 0;
        }
        const std::int64_t m = site_count(f.thickness_nm, scan_step_nm);
        return m < 2 ? 0 : m - 1;
    };
    std::size_t total = 0;
    for (std::size_t i = 0; i < films.size(); ++i) {
        const auto sum = checked_add(total, static_cast<std::size_t>(eligible(i)));
        if (!sum || *sum > kMaxScanSites)
            return Error(qv::format("needle scan would need more than {} sites at scan_step_nm = {}; "
                                    "use a larger scan step",
                                    static_cast<std::uint64_t>(kMaxScanSites), scan_step_nm));
        total = *sum;
    }
    qv::vec<ScanSite> sites;
    sites.reserve(total);
    double z_top = 0.0;
    for (std::size_t i = 0; i < films.size(); ++i) {
        const std::int64_t k_max = eligible(i);
        for (std::int64_t k = 1; k <= k_max; ++k) {
            const double depth = static_cast<double>(k) * scan_step_nm;
            sites.push_back(ScanSite{i, depth, z_top + depth});
        }
        z_top += films[i].thickness_nm;
    }
    return sites;
}

namespace {

namespace sm = qv::smatrix;

Status check_request(const ScanRequest& r, std::size_t n_points) {
    const std::size_t nw = r.wavelengths_nm.size();
    const std::size_t na = r.sin_angles.size();
    const std::size_t n_rows = r.stack.n_rows;
    if (nw == 0 || na == 0) return Error("empty spectral/angular grid");
    const auto want = checked_mul(n_rows, nw);
    if (!want || !checked_mul(*want, 2) || r.stack.indices.size() != *want * 2)
        return Error("n_stack_cache layout mismatch");
    if (r.stack.thicknesses_nm.size() != n_rows || r.stack.rough_types.size() != n_rows ||
        r.stack.rough_vals_nm.size() != n_rows)
        return Error("per-layer array length mismatch");
    const NeedleTargets& t = *r.targets;
    bool channels_ok = t.n_angles == na && t.n_wavelengths == nw;
    bool grads_ok = true;
    for (const auto& p : t.pol) {
        for (const NeedleChannel* ch : {&p.r, &p.t, &p.a, &p.rb, &p.tb, &p.ab, &p.phi[0], &p.phi[1], &p.phi[2], &p.phi[3]})
            channels_ok = channels_ok && ch->targets.size() == n_points && ch->weights.size() == n_points;
        grads_ok = grads_ok && p.grads_r.size() == n_points && p.grads_t.size() == n_points;
    }
    if (!channels_ok) return Error("fold buckets must be angle-major na*nw");
    if (!grads_ok) return Error("fold grad buckets must be angle-major na*nw");
    if (r.seed_index.size() != nw) return Error("needle_n_per_wav must have one index per wavelength");
    if (!(r.first_row < r.last_row && r.last_row < n_rows)) return Error("invalid block range");
    if (r.last_row < r.first_row + 2) return Error("block must contain at least one host layer");
    return Status::success();
}

// Whether any entry is nonzero (a NaN is not zero): whether any has a bit
// set other than the sign's. The bits are or-ed in blocks (in vector lanes)
// and a block tested whole: a channel with no demand is zero throughout, and
// every scan reads each of its channels once per polarisation.
bool any_nonzero(std::span<const double> v) {
    constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    for (; i + kBlock <= v.size(); i += kBlock) {
        std::uint64_t bits = 0;
        for (std::size_t j = i; j < i + kBlock; ++j) bits |= std::bit_cast<std::uint64_t>(v[j]);
        if ((bits & kMagnitude) != 0) return true;
    }
    std::uint64_t bits = 0;
    for (; i < v.size(); ++i) bits |= std::bit_cast<std::uint64_t>(v[i]);
    return (bits & kMagnitude) != 0;
}

// The sums over points (points x outputs x sites terms, an addition each)
// go to the pool as their work pays, in runs of this many sites. A run reads
// a short stretch of every point's row, rows a call's sites apart (tens of
// kilobytes), which the engine's threads have just written: a term costs
// about 5 ns of one thread's time (timed in the needle cycles of
// bench/bench_design_scaling.py's runs), the latency of the reads rather than
// the additions. So the runs are short (a scan's few tens of sites make
// enough of them for every thread, each waiting on its own reads), and each
// keeps its sums in registers until its last point: its sites' stretch of
// the sums is written once, not once a point (which would pass the line
// between two runs' threads at every point).
constexpr double kSumNsPerTerm = 5.0;
constexpr std::size_t kSitesPerRun = 4;

// Values per call of the solver's needle engine: each of its outputs holds
// points x sites values, kept near 2^20 (8 MB). A call sets up each of its
// points' layers once and then scans its sites, so the calls take all the
// sites and a part of the grid; only a scan of more sites than fit beside
// kMinPointsPerCall points (enough for the pool) is also split over its
// sites.
constexpr std::size_t kValuesPerCall = std::size_t{1} << 20;
constexpr std::size_t kMinPointsPerCall = 256;

// How a scan is split into calls: the sites of one call, and its points, a
// run of one angle's wavelengths or of whole angles, the runs as even as
// they can be.
struct CallPlan {
    std::size_t sites = 0;
    std::size_t wavelengths = 0;  // per call when below the grid's count
    std::size_t angles = 0;       // per call otherwise
};

CallPlan call_plan(std::size_t n_sites, std::size_t n_angles, std::size_t n_wavs) {
    const std::size_t n_points = n_angles * n_wavs;
    const std::size_t floor = std::min(n_points, kMinPointsPerCall);
    CallPlan plan;
    plan.sites = std::min(n_sites, std::max<std::size_t>(1, kValuesPerCall / floor));
    const std::size_t points = std::min(n_points, std::max(floor, kValuesPerCall / plan.sites));
    auto even = [](std::size_t n, std::size_t most) {
        const std::size_t parts = (n + most - 1) / most;
        return (n + parts - 1) / parts;
    };
    if (points < n_wavs) plan.wavelengths = even(n_wavs, points);
    else {
        plan.wavelengths = n_wavs;
        plan.angles = even(n_angles, points / n_wavs);
    }
    return plan;
}

// The points of one call: wavelengths [w0, w0 + n_w) at angles [a0, a0 + n_a)
// (a part of the wavelengths only with one angle).
struct PointRun {
    std::size_t a0 = 0, n_a = 0, w0 = 0, n_w = 0;
};

// Every call's run in point order (angle-major).
qv::vec<PointRun> point_runs(const CallPlan& plan, std::size_t n_angles, std::size_t n_wavs) {
    qv::vec<PointRun> runs;
    if (plan.wavelengths < n_wavs) {
        for (std::size_t a = 0; a < n_angles; ++a)
            for (std::size_t w = 0; w < n_wavs; w += plan.wavelengths)
                runs.push_back({a, 1, w, std::min(plan.wavelengths, n_wavs - w)});
    } else {
        for (std::size_t a = 0; a < n_angles; a += plan.angles)
            runs.push_back({a, std::min(plan.angles, n_angles - a), 0, n_wavs});
    }
    return runs;
}

// A call's values summed into acc, site by site over its points in point
// order (the outputs in the engine's order within a point), whatever the
// split: the sites go to the pool in runs of kSitesPerRun.
void add_point_sums(const sm::NeedleSolution& sol, std::span<double> acc) {
    const std::size_t nz = acc.size();
    const double terms = static_cast<double>(sol.n_points * sol.outputs.size() * nz);
    pool::for_fixed_chunks(nz, kSitesPerRun, pool::Work{terms * kSumNsPerTerm},
                           [&](std::size_t, std::size_t b, std::size_t e) {
                               double sums[kSitesPerRun];
                               const std::size_t n = e - b;
                               for (std::size_t k = 0; k < n; ++k) sums[k] = acc[b + k];
                               for (std::size_t pt = 0; pt < sol.n_points; ++pt)
                                   for (const sm::NeedleOutput& o : sol.outputs) {
                                       const double* row = o.values.data() + pt * nz + b;
                                       for (std::size_t k = 0; k < n; ++k) sums[k] += row[k];
                                   }
                               for (std::size_t k = 0; k < n; ++k) acc[b + k] = sums[k];
                           });
}

// One request's calls, each run's on its slice of the grid (demand arrays
// are angle-major), in point order, their values added into acc.
Status add_runs(const ScanRequest& r, std::span<const PointRun> runs, const sm::NeedleGradientInput& whole,
                std::span<double> acc) {
    const std::size_t nw = r.wavelengths_nm.size();
    const std::size_t rows = r.stack.n_rows;
    for (const PointRun& pr : runs) {
        sm::NeedleGradientInput call = whole;
        call.stack.wavelengths_nm = r.wavelengths_nm.subspan(pr.w0, pr.n_w);
        call.stack.index_rows = r.stack.indices.subspan(2 * rows * pr.w0, 2 * rows * pr.n_w);
        call.sin_theta = r.sin_angles.subspan(pr.a0, pr.n_a);
        call.needle_n_per_wav = r.seed_index.subspan(pr.w0, pr.n_w);
        const std::size_t first = pr.a0 * nw + pr.w0, count = pr.n_a * pr.n_w;
        for (auto& a : call.demand.arrays) {
            if (!a) continue;
            check(a->size() == nw * r.sin_angles.size(), "needle pass: a demand array is not one per point");
            a = a->subspan(first, count);
        }
        QV_ASSIGN_OR_RETURN(const sm::NeedleSolution sol, sm::needle_gradient(call));
        add_point_sums(sol, acc);
    }
    return Status::success();
}

// One polarisation's channels over a chunk of sites (`z`, one sum each in
// acc), added into acc point by point.
Status add_polarisation(const ScanRequest& r, Polarisation pol, std::span<const PointRun> runs,
                        std::span<const double> z, std::span<double> acc) {
    check(acc.size() == z.size(), "needle pass: one sum a site");
    const PolarisedNeedleTargets& t = r.targets->pol[slot_of(pol)];
    sm::NeedleGradientInput in;
    in.stack.n_layers = r.stack.n_rows;
    in.stack.layers.thicknesses_nm = r.stack.thicknesses_nm;
    in.stack.layers.roughness = RoughnessRows{r.stack.rough_types, r.stack.rough_vals_nm};
    in.z_grid_nm = z;
    in.start_idx = r.first_row;
    in.end_idx = r.last_row;
    in.calc_s = pol == Polarisation::s;
    in.calc_p = pol == Polarisation::p;
    auto run = [&](const sm::NeedleGradientInput& whole) { return add_runs(r, runs, whole, acc); };

    // The intensity channels and the colour deposits in one call.
    struct Slot {
        const NeedleChannel& ch;
        sm::NeedleRequestMask bit;
        std::size_t index;  // of its targets in the demand record; weights follow
    };
    const Slot slots[] = {{t.r, sm::NREQ_P, 0},   {t.t, sm::NREQ_P_T, 2},   {t.a, sm::NREQ_P_A, 4},
                          {t.tb, sm::NREQ_P_TB, 8}, {t.rb, sm::NREQ_P_RB, 10}, {t.ab, sm::NREQ_P_AB, 12}};
    sm::NeedleGradientInput intensity = in;
    for (const Slot& s : slots) {
        if (!any_nonzero(s.ch.weights)) continue;
        intensity.requested |= s.bit;
        intensity.demand.arrays[s.index] = std::span<const double>(s.ch.targets);
        intensity.demand.arrays[s.index + 1] = std::span<const double>(s.ch.weights);
    }
    // A colour deposit rides on its channel's output; with no demand of its
    // own the channel's weight is zero there.
    qv::vec<double> zeros;
    auto deposit = [&](const qv::vec<double>& grads, std::size_t slot, sm::NeedleRequestMask bit,
                       std::size_t grads_index) {
        if (!any_nonzero(grads)) return;
        if ((intensity.requested & bit) == 0) {
            if (zeros.empty()) zeros.assign(grads.size(), 0.0);
            intensity.requested |= bit;
            intensity.demand.arrays[slot + 1] = std::span<const double>(zeros);
        }
        intensity.demand.arrays[grads_index] = std::span<const double>(grads);
    };
    deposit(t.grads_r, 0, sm::NREQ_P, sm::kGradsR);
    deposit(t.grads_t, 2, sm::NREQ_P_T, sm::kGradsT);
    if (intensity.requested != 0) QV_TRY(run(intensity));

    // The phase channel reads one amplitude per call.
    for (std::size_t e = 0; e < 4; ++e) {
        if (!any_nonzero(t.phi[e].weights)) continue;
        sm::NeedleGradientInput phase = in;
        phase.requested = sm::NREQ_P_PHI;
        phase.channel = e;
        phase.demand.arrays[6] = std::span<const double>(t.phi[e].targets);
        phase.demand.arrays[7] = std::span<const double>(t.phi[e].weights);
        QV_TRY(run(phase));
    }
    return Status::success();
}

}  // namespace

Result<NeedlePassResult> needle_pass_scan(const ScanRequest& r) {
    check(r.targets != nullptr, "needle pass: no targets");
    const std::size_t nw = r.wavelengths_nm.size();
    const auto n_points = checked_mul(r.sin_angles.size(), nw);
    QV_TRY(check_request(r, n_points ? *n_points : std::numeric_limits<std::size_t>::max()));
    NeedlePassResult out;
    if (r.sites.empty()) return out;
    if (!r.calc_s && !r.calc_p) return Error("no polarization branch enabled");

    const std::size_t n_sites = r.sites.size();
    qv::vec<double> z(n_sites);
    for (std::size_t k = 0; k < n_sites; ++k) z[k] = r.sites[k].z_nm;

    // The solver's needle engine runs the points on the pool and writes each
    // point's values apart; the sums over points run here in point order
    // (all of s, then all of p), so the result does not depend on the number
    // of threads nor on how the scan is split into calls.
    out.p.assign(n_sites, 0.0);
    const CallPlan plan = call_plan(n_sites, r.sin_angles.size(), nw);
    const qv::vec<PointRun> runs = point_runs(plan, r.sin_angles.size(), nw);
    for (std::size_t b = 0; b < n_sites; b += plan.sites) {
        qv::poll_interrupt();
        const std::size_t e = std::min(n_sites, b + plan.sites);
        const std::span<const double> zc(z.data() + b, e - b);
        const std::span<double> acc(out.p.data() + b, e - b);
        for (const Polarisation pol : kPolarisations) {
            if ((pol == Polarisation::s && !r.calc_s) || (pol == Polarisation::p && !r.calc_p)) continue;
            QV_TRY(add_polarisation(r, pol, runs, zc, acc));
        }
    }
    out.sites.assign(r.sites.begin(), r.sites.end());
    return out;
}

}  // namespace qv::synthesis
