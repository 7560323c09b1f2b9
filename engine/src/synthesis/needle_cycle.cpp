#include "synthesis/needle_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "smatrix/needle_engine.hpp"
#include "synthesis/needle_pass.hpp"
#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

namespace {

// The IEEE total order on doubles, as an integer key: -NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
    std::int64_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct Best {
    std::size_t film_idx = 0;
    double depth_nm = 0.0;
    const LayerSpec* seed = nullptr;
    double p = 0.0;
};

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
        qv::vec<SiteFilm> site_films;
        site_films.reserve(stack.films.size());
        for (const LayerSpec& f : stack.films) site_films.push_back({f.thickness, f.needle});
        QV_ASSIGN_OR_RETURN(const qv::vec<ScanSite> sites, build_scan_sites(site_films, stack.spans, config.scan_step_nm));
        if (sites.empty()) break;

        // A site is eligible when its film may take a needle and its material
        // has a seed; each seed is scanned over the sites of its own hosts.
        auto seed_of = [&](std::size_t film) -> const LayerSpec* {
            const LayerSpec& f = stack.films[film];
            if (!f.needle) return nullptr;
            const auto it = contrast.find(f.name());
            return it == contrast.end() ? nullptr : &it->second;
        };
        qv::vec<const LayerSpec*> seeds;
        qv::vec<qv::vec<ScanSite>> seed_sites;
        for (const ScanSite& s : sites) {
            const LayerSpec* seed = seed_of(s.film_idx);
            if (seed == nullptr) continue;
            std::size_t k = 0;
            while (k < seeds.size() && seeds[k] != seed) ++k;
            if (k == seeds.size()) {
                seeds.push_back(seed);
                seed_sites.emplace_back();
            }
            seed_sites[k].push_back(s);
        }
        if (seeds.empty()) break;

        NeedleCycleResult rec;
        rec.cycle = cycle;
        if (config.refold_per_cycle) {
            auto sim = ctx.simulate(stack);
            if (!sim.ok()) {
                rec.refold_error = "simulation failed: " + sim.error().message;
            } else {
                auto folded = build_needle_targets(inputs.spec, inputs.angles_deg, inputs.wavelengths, &sim.value());
                if (folded.ok()) targets = std::move(folded).value();
                else rec.refold_error = "fold failed: " + folded.error().message;
            }
        }

        // The seeds' scans on the pool side by side (a scan's calls are short
        // on a small grid), kScansInFlight at a time: each holds its engine
        // calls' outputs while it runs, and the run's working set allows for
        // that many. The results are read in seed order, as a serial loop
        // would, whatever finished first.
        const SolverArrays arrays = stack.solver_arrays();
        qv::vec<std::optional<Result<NeedlePassResult>>> passes(seeds.size());
        auto scan = [&](std::size_t k) {
            ScanRequest req;
            req.stack = ScanStack{arrays.indices.span(), arrays.thicknesses, arrays.rough_types, arrays.rough_vals,
                                  arrays.n_rows};
            req.wavelengths_nm = inputs.wavelengths;
            req.sin_angles = inputs.sin_angles;
            req.targets = &targets;
            static_assert(sizeof(qv::Complex) == sizeof(NkValue));
            const auto nk = seeds[k]->index();
            req.seed_index = std::span<const qv::Complex>(reinterpret_cast<const qv::Complex*>(nk.data()), nk.size());
            req.sites = seed_sites[k];
            req.first_row = 0;
            req.last_row = arrays.n_rows == 0 ? 0 : arrays.n_rows - 1;
            passes[k] = needle_pass_scan(req);
        };
        const std::size_t points = inputs.wavelengths.size() * inputs.sin_angles.size();
        for (std::size_t first = 0; first < seeds.size(); first += kScansInFlight) {
            const std::size_t count = std::min(kScansInFlight, seeds.size() - first);
            double work_ns = 0.0;
            for (std::size_t i = 0; i < count; ++i)
                work_ns += smatrix::needle_work_ns(points, arrays.n_rows, seed_sites[first + i].size());
            pool::for_each(count, pool::Work{work_ns}, [&](std::size_t i) { scan(first + i); });
        }
        std::optional<Best> best;
        for (std::size_t k = 0; k < seeds.size(); ++k) {
            QV_ASSIGN_OR_RETURN(const NeedlePassResult pass, std::move(*passes[k]));
            if (pass.p.empty()) continue;
            std::size_t arg = 0;
            for (std::size_t i = 1; i < pass.p.size(); ++i)
                if (total_order_key(pass.p[i]) < total_order_key(pass.p[arg])) arg = i;
            const double v = pass.p[arg];
            if ((v < 0.0 || std::isnan(v)) && (!best || v < best->p))
                best = Best{pass.sites[arg].film_idx, pass.sites[arg].depth_into_layer_nm, seeds[k], v};
        }

        QV_ASSIGN_OR_RETURN(rec.merit_before, ctx.evaluate_merit(stack));
        rec.merit_after = rec.merit_before;
        rec.layer_count = stack.film_count();
        if (!best) {
            records.push_back(std::move(rec));
            break;
        }
        rec.best_p = best->p;
        // The needle value with the gain shifts is half the merit's slope per
        // nm of seed: the estimate is the merit's own first-order drop.
        rec.predicted_improvement =
            -2.0 * (best->p + targets.total_gain_shift()) * config.needle_seed_thickness_nm;
        if (config.convergence_threshold > *rec.predicted_improvement) {
            records.push_back(std::move(rec));
            break;
        }
        // Splitting the host adds two spans (upper host, seed; the lower host
        // takes the host's place).
        if (max_spans && stack.spans.size() + 2 > *max_spans) {
            rec.layer_budget_reached = true;
            records.push_back(std::move(rec));
            break;
        }

        LayerSpec seed;
        seed.material = best->seed->material;
        seed.nk = best->seed->nk;
        seed.thickness = config.needle_seed_thickness_nm;
        seed.rough_type = 0;
        seed.rough_val = 0.0;
        seed.coherent = true;
        seed.optimize = true;
        seed.needle = true;
        // The refinement's clamp pass can take a film below the floor out
        // without refining again, so an insertion may end above where it
        // started: then the design before it is put back.
        DesignStack before = stack.clone();
        const ClampReport clamped_before = ctx.clamp_report();
        QV_TRY(stack.insert_needle_seed(best->film_idx, best->depth_nm, seed));
        QV_ASSIGN_OR_RETURN(const RefineOutcome refined, optimize_thicknesses_report(ctx, stack));
        if (merit_worse(refined.merit, rec.merit_before)) {
            stack = std::move(before);
            ctx.take_clamp_report();
            ctx.merge_clamp_report(clamped_before);
            rec.insertion_withdrawn = true;
            records.push_back(std::move(rec));
            break;
        }
        rec.merit_after = refined.merit;
        rec.layer_count = stack.film_count();
        rec.insertion = NeedleInsertion{best->film_idx, best->depth_nm, best->seed->material};
        records.push_back(std::move(rec));
        if (cycle == config.max_needles) break;
    }
    return records;
}

}  // namespace qv::synthesis
