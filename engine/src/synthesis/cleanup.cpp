/*
 * Greedily removes thin, optimisable films from a design. It first merges adjacent films. Then, in
 * each round, it tries deleting every candidate on a clone, keeps the deletion with the lowest
 * merit and re-optimises the thicknesses. It finishes with a second merge and a final
 * optimisation, recording the merits, layer counts, removals and merges.
 */
#include "synthesis/cleanup.hpp"

#include <limits>

#include "synthesis/thickness_refine.hpp"

namespace qv::synthesis {

Result<CleanupResult> cleanup_design(SmatrixContext& ctx, DesignStack& stack, std::optional<double> min_nm,
                                     std::optional<std::uint64_t> max_removals) {
    CleanupResult out;
    QV_ASSIGN_OR_RETURN(out.merit_before, ctx.evaluate_merit(stack));
    out.layers_before = stack.film_count();
    const std::uint64_t m1 = stack.merge_adjacent();
    // A film is thin when strictly thinner than the threshold: with the default 0.5, a 0.3 film
    // qualifies, a 0.5 film does not, and a NaN thickness never does.
    const double threshold = min_nm.value_or(0.5);
    // By default the budget is the film count after the first merge, enough to remove every film.
    const std::uint64_t budget = max_removals.value_or(stack.film_count());

    std::uint64_t removed = 0;
    while (removed < budget && stack.film_count() > 0) {
        // Thin, flagged films that are a span's only bulk row.
        qv::vec<std::size_t> candidates;
        for (std::size_t k = 0; k < stack.film_count(); ++k) {
            const LayerSpec& f = stack.films[k];
            if (!f.optimize || !(threshold > f.thickness)) continue;
            const Span& s = stack.spans[stack.span_of_row(k)];
            // A film that shares its span's bulk rows with other films is never a candidate.
            if (s.end - s.bulk_start == 1) candidates.push_back(k);
        }
        if (candidates.empty()) break;
        std::optional<std::size_t> best;
        double best_merit = std::numeric_limits<double>::infinity();
        for (std::size_t k : candidates) {
            // Each trial works on a clone, so the real stack changes only at the chosen removal.
            DesignStack trial = stack.clone();
            QV_TRY(trial.remove_film(k));
            QV_ASSIGN_OR_RETURN(const double m, ctx.evaluate_merit(trial));
            // Strictly lower: the first of equal merits wins, NaN never does.
            if (m < best_merit) {
                best_merit = m;
                best = k;
            }
        }
        // If every trial merit is NaN or +infinity, no best is chosen and the loop stops.
        if (!best) break;
        QV_TRY(stack.remove_film(*best));
        // Re-optimising after each removal makes the next round's trial merits reflect the
        // adjusted thicknesses.
        if (stack.film_count() > 0) QV_TRY(optimize_thicknesses(ctx, stack));
        ++removed;
    }

    const std::uint64_t m2 = stack.merge_adjacent();
    if (stack.film_count() > 0) {
        QV_ASSIGN_OR_RETURN(out.merit_after, optimize_thicknesses(ctx, stack));
    } else {
        QV_ASSIGN_OR_RETURN(out.merit_after, ctx.evaluate_merit(stack));
    }
    out.layers_after = stack.film_count();
    out.layers_removed_thin = removed;
    out.layers_merged = m1 + m2;
    return out;
}

}  // namespace qv::synthesis
