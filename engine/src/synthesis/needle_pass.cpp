#include "synthesis/needle_pass.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "smatrix/needle_operator.hpp"
#include "smatrix/stack_fields.hpp"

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

struct PointScratch {
    qv::vec<qv::Complex> n_row;
    sm::StackFields fields;
    sm::detail::BlockHosts hosts;
    qv::vec<sm::detail::ThinFilm> films;
};

// The channels that are live at one point and polarisation, in the order the
// solver's channel functions would be summed: r, t, a, tb, rb, ab, grads_r,
// grads_t, phi 0 .. 3.
struct LiveChannels {
    std::array<sm::detail::IntensityChannel, 8> intensity;
    std::size_t n_intensity = 0;
    std::array<sm::detail::PhaseChannel, 4> phase;
    std::size_t n_phase = 0;
};

LiveChannels live_channels(const sm::StackFields& f, const PolarisedNeedleTargets& t, std::size_t i) {
    using K = sm::detail::IntensityKind;
    LiveChannels live;
    const sm::Section& x = f.above[f.end_idx];
    const sm::FluxFactors flux = sm::block_flux_factors(f);
    // A zero weight costs nothing; a NaN is not zero and runs.
    auto demand = [&](const NeedleChannel& ch, K kind) {
        if (ch.weights[i] != 0.0)
            live.intensity[live.n_intensity++] = sm::detail::make_intensity_channel(kind, x, flux, ch.targets[i], ch.weights[i]);
    };
    demand(t.r, K::R);
    demand(t.t, K::T);
    demand(t.a, K::A);
    demand(t.tb, K::TB);
    demand(t.rb, K::RB);
    demand(t.ab, K::AB);
    if (t.grads_r[i] != 0.0) live.intensity[live.n_intensity++] = sm::detail::make_intensity_channel(K::GradR, x, flux, t.grads_r[i], 0.0);
    if (t.grads_t[i] != 0.0) live.intensity[live.n_intensity++] = sm::detail::make_intensity_channel(K::GradT, x, flux, t.grads_t[i], 0.0);
    for (std::size_t e = 0; e < 4; ++e) {
        const NeedleChannel& ch = t.phi[e];
        if (ch.weights[i] == 0.0) continue;
        const sm::detail::PhaseChannel pc = sm::detail::make_phase_channel(x, e, ch.targets[i], ch.weights[i]);
        // A vanishing amplitude has no phase and contributes zeros.
        if (!pc.vanishing) live.phase[live.n_phase++] = pc;
    }
    return live;
}

// Every live channel of one polarisation at one point, added into acc: the
// solver's channel functions on one depth walk, the slopes at each site
// formed once for all channels.
void point_channels(PointScratch& s, const PolarisedNeedleTargets& t, std::size_t i, qv::Complex seed,
                    std::span<const sm::detail::HostDepth> depths, qv::vec<double>& acc) {
    const sm::StackFields& f = s.fields;
    const LiveChannels live = live_channels(f, t, i);
    if (live.n_intensity == 0 && live.n_phase == 0) return;
    const sm::Section& x = f.above[f.end_idx];
    s.hosts.build(f);
    sm::detail::build_films(f, sm::detail::needle_medium(f.kx, seed, f.wavelength_nm, f.pol), s.films);
    const std::size_t first = f.start_idx + 1;
    sm::detail::walk_depths(s.hosts, depths, [&](std::size_t k, std::size_t h, const sm::detail::HostPieces::Pair& e) {
        const sm::Slopes4 slopes = sm::detail::slopes_at(f, h, e, s.films[h - first]);
        for (std::size_t c = 0; c < live.n_intensity; ++c) acc[k] += live.intensity[c].value(x, slopes);
        for (std::size_t c = 0; c < live.n_phase; ++c) acc[k] += live.phase[c].value(slopes);
    });
}

// Points per chunk of the pool: fixed, so the order of the sums is too.
constexpr std::size_t kPointChunk = 8;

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

    const std::size_t n_rows = r.stack.n_rows;
    const std::size_t n_chunks = (*n_points + kPointChunk - 1) / kPointChunk;
    qv::vec<double> partial(size_mul(n_chunks, n_sites), 0.0);
    const sm::BlockRange block{r.first_row, r.last_row};
    const RoughnessRows roughness{r.stack.rough_types, r.stack.rough_vals_nm};
    // Where each site lies depends on the thicknesses only: located once.
    qv::vec<sm::detail::HostDepth> depths;
    sm::detail::locate_depths(r.stack.thicknesses_nm, block, z, depths);

    qv::pool::for_fixed_chunks(*n_points, kPointChunk, 0, [&](std::size_t chunk, std::size_t b, std::size_t e) {
        PointScratch s;
        s.n_row.resize(n_rows);
        qv::vec<double> acc(n_sites, 0.0);
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t a = i / nw;
            const std::size_t w = i - a * nw;
            for (std::size_t l = 0; l < n_rows; ++l) {
                const std::size_t k = (w * n_rows + l) * 2;
                s.n_row[l] = qv::Complex{r.stack.indices[k], r.stack.indices[k + 1]};
            }
            const qv::Complex kx = s.n_row[0] * r.sin_angles[a];
            for (const Polarisation pol : kPolarisations) {
                if ((pol == Polarisation::s && !r.calc_s) || (pol == Polarisation::p && !r.calc_p)) continue;
                const sm::StackPoint point{s.n_row, r.stack.thicknesses_nm, roughness, r.wavelengths_nm[w], kx, pol};
                sm::build_stack_fields_into(s.fields, point, block);
                point_channels(s, r.targets->pol[slot_of(pol)], i, r.seed_index[w], depths, acc);
            }
        }
        std::copy(acc.begin(), acc.end(), partial.begin() + static_cast<std::ptrdiff_t>(chunk * n_sites));
    });

    out.p.assign(n_sites, 0.0);
    for (std::size_t c = 0; c < n_chunks; ++c)
        for (std::size_t k = 0; k < n_sites; ++k) out.p[k] += partial[c * n_sites + k];
    out.sites.assign(r.sites.begin(), r.sites.end());
    return out;
}

}  // namespace qv::synthesis
