/*
 * Builds and inspects DesignStack. from_parts checks each row's index length against the ambient's
 * and the recipe count against the span count, then assert_spans_partition verifies that the spans
 * tile the films in order. layer_arrays_into and solver_arrays flatten the rows into the solver's
 * per-row arrays, ambient first and substrate last, with the index values interleaved
 * wavelength-major. The span helpers answer thickness, label, scalability and row-to-span
 * questions through qv::at.
 */
#include "synthesis/design_stack.hpp"

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "smatrix/solver.hpp"

namespace qv::synthesis {

SharedName make_shared_name(std::string_view name) { return std::make_shared<const std::string>(name); }

// The row is copied into const storage, so stacks sharing the pointer never see it change.
SharedNk make_shared_nk(std::span<const NkValue> row) {
    return std::make_shared<const NkRow>(row.begin(), row.end());
}

void ClampReport::merge(ClampReport other) {
    for (auto& s : other.spans_removed) spans_removed.push_back(std::move(s));
    spans_capped += other.spans_capped;
    rows_removed += other.rows_removed;
}

Result<DesignStack> DesignStack::with_films(LayerSpec ambient, LayerSpec substrate, qv::vec<LayerSpec> films) {
    qv::vec<Span> spans;
    spans.reserve(films.size());
    // Each film gets its own one-row span, so spans and recipes have one entry per film and the
    // partition is complete.
    for (std::size_t i = 0; i < films.size(); ++i) spans.push_back(Span{i, i + 1, i, false, i});
    qv::vec<std::optional<SpanRecipe>> recipes(films.size());
    return from_parts(std::move(ambient), std::move(substrate), std::move(films), std::move(spans),
                      std::move(recipes));
}

Result<DesignStack> DesignStack::from_parts(LayerSpec ambient, LayerSpec substrate, qv::vec<LayerSpec> films,
                                            qv::vec<Span> spans, qv::vec<std::optional<SpanRecipe>> recipes) {
    // The ambient's length becomes num_wavs; a 500-value substrate against a 501-value ambient
    // fails before anything is moved.
    const std::size_t n = ambient.index().size();
    if (substrate.index().size() != n)
        return Error(qv::format("substrate nk length {} != ambient nk length {}", substrate.index().size(), n));
    for (std::size_t i = 0; i < films.size(); ++i)
        if (films[i].index().size() != n)
            return Error(qv::format("film {} ('{}') nk length {} != ambient nk length {}", i, films[i].name(),
                                    films[i].index().size(), n));
    if (recipes.size() != spans.size())
        return Error(qv::format("recipes length {} != spans length {} - the recipe vector must be aligned "
                                "index-for-index with the span partition",
                                recipes.size(), spans.size()));
    DesignStack s;
    s.films = std::move(films);
    s.spans = std::move(spans);
    s.recipes = std::move(recipes);
    s.ambient = std::move(ambient);
    s.substrate = std::move(substrate);
    s.num_wavs = n;
    s.assert_spans_partition();
    return s;
}

void DesignStack::assert_spans_partition() const {
    // The partition is checked after the move, so a bad span list from an edit is caught as well
    // as one from from_parts.
    check(recipes.size() == spans.size(), "recipes must stay aligned index-for-index with spans");
    const std::size_t n = films.size();
    std::size_t pos = 0;
    for (const Span& s : spans) {
        // With spans [0,2) and [2,3) over 3 films, pos goes 0, 2, 3 and matches n; a second span
        // starting at 1 would fail here.
        check(s.start == pos, qv::format("spans must be contiguous and ordered (gap at row {})", pos));
        check(s.start < s.end, qv::format("span {} is empty", s.debug()));
        check(s.end <= n, qv::format("span {} exceeds film rows ({})", s.debug(), n));
        check(s.bulk_start >= s.start && s.bulk_start <= s.end,
              qv::format("span {} has bulk_start outside its rows", s.debug()));
        pos = s.end;
    }
    // Catches spans that stop short of the last film.
    check(pos == n, qv::format("spans must cover every film row exactly once (stopped at {} of {})", pos, n));
}

SolverArrays DesignStack::layer_arrays() const {
    SolverArrays a;
    layer_arrays_into(a);
    return a;
}

void DesignStack::layer_arrays_into(SolverArrays& a) const {
    const std::size_t rows = films.size() + 2;
    a.n_rows = rows;
    // assign resizes and zeroes each array, so a reused SolverArrays of another size ends with
    // exactly `rows` entries.
    a.thicknesses.assign(rows, 0.0);
    a.incoherent_flags.assign(rows, 0);
    a.rough_types.assign(rows, 0);
    a.rough_vals.assign(rows, 0.0);
    auto put = [&](std::size_t r, const LayerSpec& row) {
        a.thicknesses[r] = row.thickness;
        // The solver takes an incoherent flag, so a coherent row gives 0.
        a.incoherent_flags[r] = row.coherent ? 0 : 1;
        a.rough_types[r] = row.rough_type;
        a.rough_vals[r] = row.rough_val;
        // Every row holds num_wavs entries (from_parts and the edits keep it);
        // a row that does not would be read out of bounds.
        check(row.index().size() >= num_wavs, "solver_arrays: a row's index is shorter than the grid");
    };
    put(0, ambient);
    for (std::size_t i = 0; i < films.size(); ++i) put(i + 1, films[i]);
    // With 3 films, rows is 5: ambient at 0, films at 1 to 3, substrate at 4.
    put(rows - 1, substrate);
}

SolverArrays DesignStack::solver_arrays() const {
    SolverArrays a = layer_arrays();
    const std::size_t rows = a.n_rows;
    // Raw pointers into the shared rows, read while this stack is alive.
    qv::vec<const NkValue*> nk(rows);
    nk[0] = ambient.index().data();
    for (std::size_t i = 0; i < films.size(); ++i) nk[i + 1] = films[i].index().data();
    nk[rows - 1] = substrate.index().data();
    qv::admit(
        "", [&] { return qv::size_mul(2, rows, num_wavs, sizeof(double)); },
        [&] { return qv::format("for the index rows of {} layers on {} wavelengths", rows, num_wavs); });
    // Every entry is written below: a wavelength's rows at a time, on the
    // pool for large stacks (the first touch of the memory with them).
    a.indices = qv::Buffer<double>(2 * rows * num_wavs);
    double* out = a.indices.data();
    // The estimated copy time sets how the pool splits the wavelengths into chunks.
    const double copy_ns = static_cast<double>(rows * num_wavs) * smatrix::kTableNsPerEntry;
    qv::pool::for_chunks(num_wavs, qv::pool::Work{copy_ns},
                         [&](std::size_t b, std::size_t e) {
                             for (std::size_t w = b; w < e; ++w)
                                 for (std::size_t r = 0; r < rows; ++r) {
                                     // With 5 rows, wavelength 2 and row 1 write positions 22 and
                                     // 23; each chunk covers its own wavelengths, so chunks write
                                     // disjoint ranges.
                                     out[2 * (w * rows + r)] = nk[r][w].real();
                                     out[2 * (w * rows + r) + 1] = nk[r][w].imag();
                                 }
                         });
    return a;
}

double DesignStack::total_thickness() const noexcept {
    double t = 0.0;
    for (const LayerSpec& f : films) t += f.thickness;
    return t;
}

double DesignStack::span_thickness(std::size_t span) const {
    const Span& s = qv::at(spans, span);
    double t = 0.0;
    for (std::size_t r = s.start; r < s.end; ++r) t += qv::at(films, r).thickness;
    return t;
}

std::string_view DesignStack::span_label(std::size_t span) const {
    return qv::at(films, qv::at(spans, span).start).name();
}

bool DesignStack::span_scalable(std::size_t span) const {
    const Span& s = qv::at(spans, span);
    // A bulk of one row is never scalable, e.g. bulk_start 1 and end 2 give 1 and return false.
    if (s.end - s.bulk_start < 2) return false;
    for (std::size_t r = s.bulk_start; r < s.end; ++r)
        if (!qv::at(films, r).optimize) return false;
    return true;
}

std::size_t DesignStack::span_of_row(std::size_t row) const {
    for (std::size_t k = 0; k < spans.size(); ++k)
        if (row < spans[k].end) {
            check(row >= spans[k].start, "span_of_row: spans do not partition the films");
            return k;
        }
    // Reached only when `row` is at or beyond the last span's end.
    throw InternalError(qv::format("span_of_row: film row {} lies outside the spans ({} films)", row, films.size()));
}

}  // namespace qv::synthesis
