// Refresh of graded spans: a rate-capped profile depends on the layer's
// total thickness, so once the optimisers have changed a span's total its
// rows are emitted again for the new total from the inputs kept in its
// recipe. Fixed-span gradients and fixed inhomogeneity are scaled with the
// span and never re-emitted.
#include <variant>

#include "core/format.hpp"
#include "synthesis/design_stack.hpp"

namespace qv::synthesis {

namespace st = structure;
namespace ex = structure::expansion;

namespace {

// The generator handed to the emitter: without error draws nothing is drawn,
// and a read would be a broken invariant.
class NoDraws final : public st::WordSource {
public:
    // Both draw methods throw. The recipe check below rejects apply_errors before any emission, so
    // a nominal emit_entry reaching either one breaks an invariant.
    std::uint64_t next_u64() override { throw InternalError("refresh_profiles: a nominal emission drew a number"); }
    double standard_normal() override { throw InternalError("refresh_profiles: a nominal emission drew a number"); }
};

// A gradient layer is judged by its gradient alone: only RateCapped counts, so FixedSpan gradients
// are skipped. Without a gradient, only an inhomogeneous layer whose mode is not fixed counts.
bool rate_capped(const st::Layer& layer) {
    if (layer.gradient) return std::holds_alternative<st::GradientMode::RateCapped>(layer.gradient->mode.mode);
    return layer.inhomogen && !layer.inh_mode.is_fixed();
}

}  // namespace

// Spans are visited in order, and each re-emitted span shifts every later span. The later spans'
// bounds are therefore still valid when their own turn comes.
Status DesignStack::refresh_profiles() {
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (!recipes[k]) continue;
        SpanRecipe& rec = *recipes[k];
        // This is checked before rate_capped and before the thickness test. Any recipe built with
        // error draws fails the whole refresh, even when its total is unchanged.
        if (rec.draw.apply_errors)
            return Error(qv::format("refresh_profiles: span '{}' was built with apply_errors = true - refreshing "
                                    "would re-roll the error ensemble; span recipes are construction-only "
                                    "(deterministic) today",
                                    span_label(k)));
        if (!rate_capped(rec.layer)) continue;
        const double total = span_thickness(k);
        // This is an exact comparison with the sum of rows from the last emission. A second call
        // with no thickness change skips the span.
        if (total == rec.built_thickness) continue;
        check(rec.groups && rec.provider, "refresh_profiles: a recipe without its groups or provider");

        st::Layer layer = rec.layer;
        layer.thickness = total;
        const ex::LogicalEntry entry{layer, false};
        ex::Emission em;
        NoDraws gen;
        std::optional<ex::IndexRow> upper = rec.upper_nk;
        QV_TRY(ex::emit_entry(em, std::span<const ex::LogicalEntry>(&entry, 1), 0, *rec.groups, total, rec.base_nk,
                              ex::NeighbourPair{rec.has_upper, 0}, rec.draw, gen, upper, *rec.provider,
                              rec.wavelengths));
        // The emission must be one span of at least one row, with n_w index values per row on this
        // stack's grid; anything else is an internal failure.
        const std::size_t n_new = em.n_rows();
        const std::size_t n_w = rec.wavelengths.size();
        check(n_new > 0 && em.spans.size() == 1, "refresh_profiles: the emission is not one span");
        check(em.indices.size() == n_new * n_w && n_w == num_wavs, "refresh_profiles: emitted rows off the grid");
        // With an interface slice the first emitted row is the slice. As in from_design, that row
        // is neither refined nor a needle host.
        const bool slice = em.spans[0].slice;

        const SharedName name = make_shared_name(layer.material_name);
        qv::vec<LayerSpec> fresh;
        fresh.reserve(n_new);
        double built = 0.0;
        for (std::size_t r = 0; r < n_new; ++r) {
            LayerSpec row;
            row.material = name;
            row.nk = make_shared_nk(std::span<const NkValue>(em.indices.data() + r * n_w, n_w));
            row.thickness = em.thicknesses[r];
            row.rough_type = em.rough_types[r];
            row.rough_val = em.rough_vals[r];
            row.coherent = em.coherent[r] != 0;
            row.optimize = layer.optimize && !(slice && r == 0);
            row.needle = layer.needle && !(slice && r == 0);
            built += row.thickness;
            fresh.push_back(std::move(row));
        }

        // The span is copied before it is overwritten, because its old bounds say which films to
        // erase and how far later spans move. The row count may change, for example from 3 rows to
        // 5.
        const Span old = spans[k];
        const std::size_t n_old = old.end - old.start;
        films.erase(films.begin() + static_cast<std::ptrdiff_t>(old.start),
                    films.begin() + static_cast<std::ptrdiff_t>(old.end));
        films.insert(films.begin() + static_cast<std::ptrdiff_t>(old.start), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
        // bulk_start skips the slice row: it is start + 1 with a slice, start without.
        spans[k] = Span{old.start, old.start + n_new, old.logical, slice, slice ? old.start + 1 : old.start};
        // Later spans move by n_new - n_old. Their indices are at least old.end, which is at least
        // n_old, so subtracting first cannot underflow. Example: n_old 3, n_new 5 moves a span
        // starting at 10 to 12.
        for (std::size_t j = k + 1; j < spans.size(); ++j) {
            spans[j].start = spans[j].start - n_old + n_new;
            spans[j].end = spans[j].end - n_old + n_new;
            spans[j].bulk_start = spans[j].bulk_start - n_old + n_new;
        }
        // This stores the emitted rows' sum, not the requested total, and the next refresh
        // compares against it.
        rec.built_thickness = built;
    }
    // Checked once after all spans, so the films must still be tiled by the spans end to end.
    assert_spans_partition();
    return Status::success();
}

}  // namespace qv::synthesis
