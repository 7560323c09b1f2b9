/*
 * Thickens a design's optimisable films by a set number of quarter waves at the reference
 * wavelength, then refines every thickness. Each film's add-on comes from its index at the grid
 * wavelength nearest the reference. Under a layer cap, each candidate is first thickened alone on
 * a clone and scored, and only the lowest-merit ones are kept. Merit and total film thickness are
 * recorded before and after.
 */
#include "synthesis/inflate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

namespace {

double film_sum(const DesignStack& s) {
    double t = 0.0;
    for (const LayerSpec& f : s.films) t += f.thickness;
    return t;
}

}  // namespace

Result<InflateResult> inflate_design(SmatrixContext& ctx, DesignStack& stack, std::span<const double> wavelengths_nm,
                                     std::optional<std::uint64_t> max_layers, double addon_qwot, double reference_wl) {
    InflateResult out;
    out.addon_qwot = addon_qwot;
    out.reference_wavelength = reference_wl;
    QV_ASSIGN_OR_RETURN(out.merit_before, ctx.evaluate_merit(stack));
    out.total_thickness_before = film_sum(stack);

    qv::vec<double> addon(stack.film_count(), 0.0);
    if (stack.film_count() > 0) {
        check(!wavelengths_nm.empty(), "inflate_design: empty wavelength grid");
        // k ends at the grid point nearest reference_wl; with strict <, a tie keeps the earlier
        // wavelength.
        std::size_t k = 0;
        for (std::size_t i = 1; i < wavelengths_nm.size(); ++i)
            if (std::fabs(wavelengths_nm[i] - reference_wl) < std::fabs(wavelengths_nm[k] - reference_wl)) k = i;
        for (std::size_t i = 0; i < stack.film_count(); ++i) {
            const auto nk = stack.films[i].index();
            check(k < nk.size(), "inflate_design: a film's index is shorter than the grid");
            const double n = nk[k].real();
            if (!(n > 0.0))
                return Error(qv::format("material has non-positive n={} at wl={} nm", n, wavelengths_nm[k]));
            // A quarter-wave multiple in physical thickness, e.g. addon_qwot 1, reference_wl 550
            // and n 2.2 give 550 / 8.8 = 62.5.
            addon[i] = addon_qwot * reference_wl / (4.0 * n);
        }
    }

    // Only rows being optimised are thickened: a pinned film or a fixed
    // interface slice is part of the design as given, and the refinement
    // that follows could not bring its thickness back.
    qv::vec<std::size_t> candidates;
    for (std::size_t i = 0; i < stack.film_count(); ++i) {
        const Span& s = stack.spans[stack.span_of_row(i)];
        // Only a row that is its span's single bulk row and marked for optimisation qualifies.
        if (s.end - s.bulk_start == 1 && i >= s.bulk_start && stack.films[i].optimize) candidates.push_back(i);
    }
    qv::vec<std::size_t> chosen = candidates;
    // Trials are needed only when the cap excludes some candidates; otherwise every candidate is
    // thickened.
    if (max_layers && *max_layers < candidates.size()) {
        qv::vec<std::pair<std::size_t, double>> trials;
        for (std::size_t i : candidates) {
            DesignStack trial = stack.clone();
            trial.films[i].thickness = std::max(0.0, trial.films[i].thickness + addon[i]);
            QV_ASSIGN_OR_RETURN(const double m, ctx.evaluate_merit(trial));
            trials.emplace_back(i, m);
        }
        // Equal merits keep film order. A NaN merit sorts after every number
        // (a comparison that calls NaN equal to everything is no ordering).
        auto key = [](double m) { return std::isnan(m) ? std::numeric_limits<double>::infinity() : m; };
        std::stable_sort(trials.begin(), trials.end(),
                         [&](const auto& a, const auto& b) { return key(a.second) < key(b.second); });
        chosen.clear();
        // The sort is ascending, so the first max_layers trials hold the lowest merits.
        for (std::size_t j = 0; j < *max_layers; ++j) chosen.push_back(trials[j].first);
    }
    // A negative add-on can never leave a thickness below zero.
    for (std::size_t i : chosen) stack.films[i].thickness = std::max(0.0, stack.films[i].thickness + addon[i]);

    // With no films there is nothing to refine, so the merit is only re-evaluated.
    if (stack.film_count() > 0) {
        QV_ASSIGN_OR_RETURN(out.merit_after, optimize_thicknesses(ctx, stack));
    } else {
        QV_ASSIGN_OR_RETURN(out.merit_after, ctx.evaluate_merit(stack));
    }
    out.total_thickness_after = film_sum(stack);
    out.layer_count = stack.film_count();
    return out;
}

}  // namespace qv::synthesis
