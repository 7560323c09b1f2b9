// The thickness window [min_nm, max_nm] enforced span by span: a span below
// the floor is removed whole or raised to the floor, a span above the ceiling
// is capped, and a profile that may not be rescaled (a pinned span, or a
// slice row over a one-row bulk) is refused above the ceiling rather than
// distorted.
#include "core/format.hpp"
#include "synthesis/design_stack.hpp"

namespace qv::synthesis {

namespace {

// Sets the rows of a span to a new total `to_nm`, keeping their proportions.
// A span whose rows total 0 nm has no proportions: the total is shared
// equally (the ratio to_nm / 0 would turn every row into NaN or infinity).
void rescale_rows(std::span<LayerSpec> rows, double from_nm, double to_nm) {
    if (from_nm == 0.0) {
        const double each = to_nm / static_cast<double>(rows.size());
        for (LayerSpec& r : rows) r.thickness = each;
        return;
    }
    const double factor = to_nm / from_nm;
    for (LayerSpec& r : rows) r.thickness *= factor;
}

}  // namespace

Result<ClampReport> DesignStack::clamp_all_policy(double min_nm, double max_nm, ThinLayerPolicy policy,
                                                  bool final_pass) {
    // Refusals first, so that nothing changes on an error.
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& s = spans[k];
        if (s.end - s.start < 2 || span_scalable(k)) continue;
        const double t = span_thickness(k);
        if (t > max_nm)
            return Error(qv::format("clamp_all: span '{}' is {:.1} nm thick, above the {:.1} nm ceiling - refusing "
                                    "rather than rescaling a profile",
                                    span_label(k), t, max_nm));
    }

    const bool raise = raises_thin_spans(policy, final_pass);
    ClampReport report;
    qv::vec<LayerSpec> new_films;
    qv::vec<Span> new_spans;
    qv::vec<std::optional<SpanRecipe>> new_recipes;
    new_films.reserve(films.size());
    new_spans.reserve(spans.size());
    new_recipes.reserve(spans.size());
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& s = spans[k];
        const std::size_t n = s.end - s.start;
        const double t = span_thickness(k);
        const bool scalable = span_scalable(k);
        std::span<LayerSpec> rows(films.data() + s.start, n);
        if (t < min_nm) {
            if (n >= 2 && raise && scalable) {
                rescale_rows(rows, t, min_nm);
            } else if (s.end - s.bulk_start == 1 && raise) {
                const double slice_nm = s.slice ? films[s.start].thickness : 0.0;
                films[s.end - 1].thickness = min_nm - slice_nm;
            } else {
                report.spans_removed.push_back(qv::format("{} ({:.1} nm)", span_label(k), t));
                report.rows_removed += n;
                continue;
            }
        } else if (n == 1 && rows[0].thickness > max_nm) {
            rows[0].thickness = max_nm;
            ++report.spans_capped;
        } else if (n >= 2 && scalable && t > max_nm) {
            rescale_rows(rows, t, max_nm);
            ++report.spans_capped;
        }
        const std::size_t start = new_films.size();
        for (LayerSpec& r : rows) new_films.push_back(std::move(r));
        new_spans.push_back(Span{start, start + n, s.logical, s.slice, s.slice ? start + 1 : start});
        new_recipes.push_back(std::move(recipes[k]));
    }
    films = std::move(new_films);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    assert_spans_partition();
    return report;
}

}  // namespace qv::synthesis
