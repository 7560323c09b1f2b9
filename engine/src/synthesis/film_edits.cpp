// Edits that change the number of film rows while keeping the span partition
// and the recipe list aligned: remove one row, merge runs of identical
// neighbours, split a host row around a needle seed. A span whose rows change
// loses its recipe (its rows are no longer what the recipe would emit); span
// `logical` values are carried along, never renumbered.
#include <cmath>

#include "core/format.hpp"
#include "synthesis/design_stack.hpp"

namespace qv::synthesis {

namespace {

Span rebased(const Span& s, std::size_t start, std::size_t n_rows, bool slice) {
    return Span{start, start + n_rows, s.logical, slice, slice ? start + 1 : start};
}

Span shifted(Span s, std::ptrdiff_t by) {
    s.start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.start) + by);
    s.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.end) + by);
    s.bulk_start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.bulk_start) + by);
    return s;
}

// Same material text and the same index, entry by entry (a NaN never matches).
bool identical_rows(const LayerSpec& a, const LayerSpec& b) {
    if (a.name() != b.name()) return false;
    const auto x = a.index(), y = b.index();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i].real() == y[i].real()) || !(x[i].imag() == y[i].imag())) return false;
    return true;
}

}  // namespace

Result<LayerSpec> DesignStack::remove_film(std::size_t film_idx) {
    if (film_idx >= films.size())
        return Error(qv::format("film_idx {} out of range ({} films)", film_idx, films.size()));
    qv::vec<Span> new_spans;
    qv::vec<std::optional<SpanRecipe>> new_recipes;
    new_spans.reserve(spans.size());
    new_recipes.reserve(spans.size());
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& s = spans[k];
        if (s.end <= film_idx) {
            new_spans.push_back(s);
            new_recipes.push_back(std::move(recipes[k]));
        } else if (s.start > film_idx) {
            new_spans.push_back(shifted(s, -1));
            new_recipes.push_back(std::move(recipes[k]));
        } else if (s.end - s.start > 1) {
            const bool slice = s.slice && film_idx != s.start;
            new_spans.push_back(rebased(s, s.start, s.end - s.start - 1, slice));
            new_recipes.emplace_back();
        }
    }
    LayerSpec removed = std::move(films[film_idx]);
    films.erase(films.begin() + static_cast<std::ptrdiff_t>(film_idx));
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    assert_spans_partition();
    return removed;
}

std::uint64_t DesignStack::merge_adjacent() {
    if (films.empty()) return 0;
    // Runs [run_start[i], run_start[i+1]).
    qv::vec<std::size_t> run_start;
    for (std::size_t r = 0; r < films.size(); ++r)
        if (run_start.empty() || !identical_rows(films[run_start.back()], films[r])) run_start.push_back(r);
    const std::size_t merged = films.size() - run_start.size();
    if (merged == 0) return 0;
    run_start.push_back(films.size());

    qv::vec<LayerSpec> new_films;
    qv::vec<Span> new_spans;
    qv::vec<std::optional<SpanRecipe>> new_recipes;
    new_films.reserve(run_start.size() - 1);
    std::size_t run = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& s = spans[k];
        // The runs owned by span k are those whose first row lies in it.
        const std::size_t first_run = run;
        while (run + 1 < run_start.size() && run_start[run] < s.end) {
            LayerSpec row = films[run_start[run]];
            for (std::size_t r = run_start[run] + 1; r < run_start[run + 1]; ++r) row.thickness += films[r].thickness;
            new_films.push_back(std::move(row));
            ++run;
        }
        if (run == first_run) continue;  // swallowed by a run of an earlier span
        const bool starts_at_start = run_start[first_run] == s.start;
        const bool keeps_rows = starts_at_start && run_start[run] == s.end;
        new_spans.push_back(rebased(s, new_films.size() - (run - first_run), run - first_run, s.slice && starts_at_start));
        if (keeps_rows) {
            new_recipes.push_back(std::move(recipes[k]));
        } else {
            new_recipes.emplace_back();
        }
    }
    films = std::move(new_films);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    assert_spans_partition();
    return merged;
}

Status DesignStack::insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm, LayerSpec seed) {
    if (film_idx >= films.size())
        return Error(qv::format("film_idx {} out of range ({} films)", film_idx, films.size()));
    const std::size_t k = span_of_row(film_idx);
    const Span host = spans[k];
    if (host.end - host.bulk_start != 1)
        return Error(qv::format("insert_needle_seed: film {} ('{}') lies in solver rows {}..{}, a multi-row span - "
                                "not an admissible needle host",
                                film_idx, films[film_idx].name(), host.start, host.end));
    // A seed of another length would be read past its end by every
    // simulation, and a depth outside the host would leave a part of
    // negative thickness: both are refused here rather than stored.
    if (seed.index().size() != num_wavs)
        return Error(qv::format("insert_needle_seed: seed {} nk length {} != {} wavelengths", qv::quoted(seed.name()),
                                seed.index().size(), num_wavs));
    const double t = films[film_idx].thickness;
    if (!(depth_into_layer_nm >= 0.0 && depth_into_layer_nm <= t))
        return Error(qv::format("insert_needle_seed: depth {} nm lies outside film {} ('{}', 0 to {} nm)",
                                depth_into_layer_nm, film_idx, films[film_idx].name(), t));

    const std::size_t h = film_idx;
    LayerSpec lower = films[h];
    lower.thickness = t - depth_into_layer_nm;
    films[h].thickness = depth_into_layer_nm;
    films.insert(films.begin() + static_cast<std::ptrdiff_t>(h + 1), std::move(seed));
    films.insert(films.begin() + static_cast<std::ptrdiff_t>(h + 2), std::move(lower));

    qv::vec<Span> new_spans;
    qv::vec<std::optional<SpanRecipe>> new_recipes;
    new_spans.reserve(spans.size() + 2);
    new_recipes.reserve(spans.size() + 2);
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const Span& s = spans[j];
        if (j < k) {
            new_spans.push_back(s);
            new_recipes.push_back(std::move(recipes[j]));
        } else if (j > k) {
            new_spans.push_back(shifted(s, 2));
            new_recipes.push_back(std::move(recipes[j]));
        } else {
            const std::size_t e = s.end;
            Span upper{s.start, h + 1, s.logical, false, s.start};
            Span lower_span{h + 2, e + 2, s.logical, false, h + 2};
            if (s.end - s.start > 1 && h == s.start) {
                // The host is the span's interface slice row.
                upper = Span{s.start, h + 1, s.logical, true, h + 1};
                lower_span = Span{h + 2, e + 2, s.logical, true, h + 3};
            } else if (s.end - s.start > 1) {
                upper = Span{s.start, h + 1, s.logical, s.slice, s.bulk_start};
            }
            new_spans.push_back(upper);
            new_spans.push_back(Span{h + 1, h + 2, h + 1, false, h + 1});
            new_spans.push_back(lower_span);
            new_recipes.emplace_back();
            new_recipes.emplace_back();
            new_recipes.emplace_back();
        }
    }
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    assert_spans_partition();
    return Status::success();
}

}  // namespace qv::synthesis
