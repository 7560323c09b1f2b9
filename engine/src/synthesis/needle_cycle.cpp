#include "synthesis/needle_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/needle_engine.hpp"
#include "synthesis/design_checkpoint.hpp"
#include "synthesis/needle_pass.hpp"
#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

LayerSpec needle_seed(SharedName material, SharedNk nk, double thickness_nm) {
    LayerSpec seed;
    seed.material = std::move(material);
    seed.nk = std::move(nk);
    seed.thickness = thickness_nm;  // smooth and coherent, as a LayerSpec starts
    seed.optimize = true;
    seed.needle = true;
    return seed;
}

namespace {

// The IEEE total order on doubles, as an integer key: -NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
    std::int64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The first of the lowest values in the total order; `p` is not empty.
std::size_t lowest(std::span<const double> p) {
    std::size_t arg = 0;
    for (std::size_t i = 1; i < p.size(); ++i)
        if (total_order_key(p[i]) < total_order_key(p[arg])) arg = i;
    return arg;
}

// The seeds a cycle scans, each with the sites of its own host films.
struct SeedSites {
    qv::vec<const LayerSpec*> seeds;
    qv::vec<qv::vec<ScanSite>> sites;  // per seed
};

// The steepest needle of a cycle: where, which seed, its value.
struct Best {
    std::size_t film_idx = 0;
    double depth_nm = 0.0;
    const LayerSpec* seed = nullptr;
    double p = 0.0;
};

// The design's scan sites grouped by seed, the seeds in the order of their
// first site. A site is eligible when its film may take a needle and its
// material has a seed.
Result<SeedSites> sites_by_seed(const DesignStack& stack, const ContrastMap& contrast, double scan_step_nm) {
    qv::vec<SiteFilm> site_films;
    site_films.reserve(stack.films.size());
    for (const LayerSpec& f : stack.films) site_films.push_back({f.thickness, f.needle});
    QV_ASSIGN_OR_RETURN(const qv::vec<ScanSite> sites, build_scan_sites(site_films, stack.spans, scan_step_nm));
    auto seed_of = [&](std::size_t film) -> const LayerSpec* {
        const LayerSpec& f = stack.films[film];
        if (!f.needle) return nullptr;
        const auto it = contrast.find(f.name());
        return it == contrast.end() ? nullptr : &it->second;
    };
    SeedSites out;
    for (const ScanSite& s : sites) {
        const LayerSpec* seed = seed_of(s.film_idx);
        if (seed == nullptr) continue;
        std::size_t k = 0;
        while (k < out.seeds.size() && out.seeds[k] != seed) ++k;
        if (k == out.seeds.size()) {
            out.seeds.push_back(seed);
            out.sites.emplace_back();
        }
        out.sites[k].push_back(s);
    }
    return out;
}

// The demands refolded on the design's own curves. When the simulation or
// the fold fails, the demands of the previous cycle stay and the record says
// why.
void refold(SmatrixContext& ctx, const DesignStack& stack, const SpectralInputs& inputs, NeedleTargets& targets,
            NeedleCycleResult& rec) {
    auto sim = ctx.simulate(stack);
    if (!sim.ok()) {
        rec.refold_error = "simulation failed: " + sim.error().message;
        return;
    }
    auto folded = build_needle_targets(inputs.spec, inputs.angles_deg, inputs.wavelengths, &sim.value());
    if (folded.ok()) targets = std::move(folded).value();
    else rec.refold_error = "fold failed: " + folded.error().message;
}

// One seed's scan over its sites, on the whole stack.
ScanRequest scan_request(const SolverArrays& arrays, const SpectralInputs& inputs, const NeedleTargets& targets,
                         const LayerSpec& seed, std::span<const ScanSite> sites) {
    ScanRequest req;
    req.stack = ScanStack{arrays.indices.span(), arrays.thicknesses, arrays.rough_types, arrays.rough_vals,
                          arrays.n_rows};
    req.wavelengths_nm = inputs.wavelengths;
    req.sin_angles = inputs.sin_angles;
    req.targets = &targets;
    static_assert(sizeof(qv::Complex) == sizeof(NkValue));
    const auto nk = seed.index();
    req.seed_index = std::span<const qv::Complex>(reinterpret_cast<const qv::Complex*>(nk.data()), nk.size());
    req.sites = sites;
    req.first_row = 0;
    req.last_row = arrays.n_rows == 0 ? 0 : arrays.n_rows - 1;
    return req;
}

// The seeds' scans on the pool side by side (a scan's calls are short on a
// small grid), kScansInFlight at a time: each holds its engine calls' outputs
// while it runs, and the run's working set allows for that many. One result
// per seed, in seed order.
qv::vec<std::optional<Result<NeedlePassResult>>> scan_seeds(const DesignStack& stack, const SpectralInputs& inputs,
                                                            const NeedleTargets& targets, const SeedSites& scan) {
    const SolverArrays arrays = stack.solver_arrays();
    const std::size_t n_seeds = scan.seeds.size();
    qv::vec<std::optional<Result<NeedlePassResult>>> passes(n_seeds);
    auto run_scan = [&](std::size_t k) {
        passes[k] = needle_pass_scan(scan_request(arrays, inputs, targets, *scan.seeds[k], scan.sites[k]));
    };
    const std::size_t points = inputs.wavelengths.size() * inputs.sin_angles.size();
    for (std::size_t first = 0; first < n_seeds; first += kScansInFlight) {
        const std::size_t count = std::min(kScansInFlight, n_seeds - first);
        double work_ns = 0.0;
        for (std::size_t i = 0; i < count; ++i)
            work_ns += smatrix::needle_work_ns(points, arrays.n_rows, scan.sites[first + i].size());
        pool::for_each(count, pool::Work{work_ns}, [&](std::size_t i) { run_scan(first + i); });
    }
    return passes;
}

// The steepest needle over every seed's scan, read in seed order as a serial
// loop would, whatever finished first: the most negative value (a NaN counts
// as negative), the first of equals; none when no value is negative. The
// first scan that failed, in seed order, is the error.
Result<std::optional<Best>> steepest_needle(const DesignStack& stack, const SpectralInputs& inputs,
                                            const NeedleTargets& targets, const SeedSites& scan) {
    auto passes = scan_seeds(stack, inputs, targets, scan);
    std::optional<Best> best;
    for (std::size_t k = 0; k < scan.seeds.size(); ++k) {
        QV_ASSIGN_OR_RETURN(const NeedlePassResult pass, std::move(*passes[k]));
        if (pass.p.empty()) continue;
        const std::size_t arg = lowest(pass.p);
        const double v = pass.p[arg];
        if ((v < 0.0 || std::isnan(v)) && (!best || v < best->p))
            best = Best{pass.sites[arg].film_idx, pass.sites[arg].depth_into_layer_nm, scan.seeds[k], v};
    }
    return best;
}

// The needle value with the gain shifts is half the merit's slope per nm of
// seed: the estimate is the merit's own first-order drop.
double predicted_drop(const Best& best, const NeedleTargets& targets, double seed_nm) {
    return -2.0 * (best.p + targets.total_gain_shift()) * seed_nm;
}

// The seed goes in at the best site and the design is refined. The
// refinement's clamp pass can take a film below the floor out without
// refining again, so an insertion may end above where it started: then the
// design before it is put back and the record says the insertion was
// withdrawn. Whether the insertion was kept.
Result<bool> insert_needle(SmatrixContext& ctx, DesignStack& stack, const Best& best, double seed_nm,
                           NeedleCycleResult& rec) {
    DesignCheckpoint before(stack, ctx);
    QV_TRY(stack.insert_needle_seed(best.film_idx, best.depth_nm,
                                    needle_seed(best.seed->material, best.seed->nk, seed_nm)));
    QV_ASSIGN_OR_RETURN(const RefineOutcome refined, optimize_thicknesses_report(ctx, stack));
    if (!before.keep_unless_worse(refined.merit, rec.merit_before)) {
        rec.insertion_withdrawn = true;
        return false;
    }
    rec.merit_after = refined.merit;
    rec.layer_count = stack.film_count();
    rec.insertion = NeedleInsertion{best.film_idx, best.depth_nm, best.seed->material};
    return true;
}

}  // namespace

Result<qv::vec<NeedleCycleResult>> run_needle_cycles(SmatrixContext& ctx, DesignStack& stack,
                                                     const SpectralInputs& inputs, const ContrastMap& contrast,
                                                     const NeedleCycleConfig& config,
                                                     std::optional<std::uint64_t> max_spans) {
    NeedleTargets targets = inputs.targets;
    QV_TRY(optimize_thicknesses_report(ctx, stack));
    qv::vec<NeedleCycleResult> records;
    if (config.max_needles == 0) return records;

    for (std::uint64_t cycle = 1;; ++cycle) {
        qv::poll_interrupt();
        QV_ASSIGN_OR_RETURN(const SeedSites scan, sites_by_seed(stack, contrast, config.scan_step_nm));
        if (scan.seeds.empty()) break;
        NeedleCycleResult& rec = records.emplace_back();
        rec.cycle = cycle;
        if (config.refold_per_cycle) refold(ctx, stack, inputs, targets, rec);
        QV_ASSIGN_OR_RETURN(const std::optional<Best> best, steepest_needle(stack, inputs, targets, scan));
        QV_ASSIGN_OR_RETURN(rec.merit_before, ctx.evaluate_merit(stack));
        rec.merit_after = rec.merit_before;
        rec.layer_count = stack.film_count();
        if (!best) break;
        rec.best_p = best->p;
        rec.predicted_improvement = predicted_drop(*best, targets, config.needle_seed_thickness_nm);
        if (config.convergence_threshold > *rec.predicted_improvement) break;
        // Splitting the host adds two spans (upper host, seed; the lower host
        // takes the host's place).
        if (max_spans && stack.spans.size() + 2 > *max_spans) {
            rec.layer_budget_reached = true;
            break;
        }
        QV_ASSIGN_OR_RETURN(const bool kept, insert_needle(ctx, stack, *best, config.needle_seed_thickness_nm, rec));
        if (!kept || cycle == config.max_needles) break;
    }
    return records;
}

}  // namespace qv::synthesis
