// A design stack from the structure model's layers: each design layer is
// expanded into its rows (interface slice, graded or inhomogeneous
// sub-layers, or one bulk row) and becomes one span. The optimisers treat
// rows as uniform slabs, so a graded layer keeps its profile only when it is
// refined as a whole (optimise-flagged) or pinned as background; any other
// is made homogeneous, with a warning saying how.
#include <algorithm>
#include <variant>

#include "core/format.hpp"
#include "smatrix/optics_core.hpp"
#include "synthesis/design_stack.hpp"

namespace qv::synthesis {

namespace st = structure;
namespace ex = structure::expansion;

namespace {

// The mid-depth fraction of a gradient on a layer of thickness t: the mean
// of the (clamped) fractions at its top and bottom.
double mid_fraction(const st::GradientMode& mode, double t) {
    if (const auto* f = std::get_if<st::GradientMode::FixedSpan>(&mode.mode)) return 0.5 * (f->f_start + f->f_end);
    const auto& r = std::get<st::GradientMode::RateCapped>(mode.mode);
    auto at = [&](double z) { return std::min(r.f_max, std::max(r.f_min, r.f_start + r.rate * z / r.ref_thickness)); };
    return 0.5 * (at(0.0) + at(t));
}

// Replaces the layer's gradient by the mixture at mid depth, stored in the
// working table under the layer's own name.
Result<std::string> homogenise(st::Layer& layer, NkTable& table, std::size_t n_w) {
    const st::GradientSpec& g = *layer.gradient;
    const std::string& name = layer.material_name;
    if (auto e = g.expansion_error(false)) return Error(qv::format("layer '{}': {}", name, *e));
    auto fail = [&](const std::string& inner) {
        return Error(qv::format("layer '{}': gradient {} -> {}: {}", name, g.material_a, g.material_b, inner));
    };
    const auto a = table.find(g.material_a);
    if (a == table.end())
        return fail(qv::format("the provider does not carry '{}' (the film's own nk rides its name)", g.material_a));
    const auto b = table.find(g.material_b);
    if (b == table.end())
        return fail(qv::format("the provider does not carry '{}' (nk_b must ride the film dict)", g.material_b));
    if (a->second.size() != n_w || b->second.size() != n_w)
        return fail(qv::format("endpoint spectrum length {} / {} != grid length {}", a->second.size(),
                               b->second.size(), n_w));
    const double f_mid = mid_fraction(g.mode, layer.thickness);
    NkRow mixed = st::mix_row(g.ema, b->second, a->second, f_mid);
    std::string warning = qv::format(
        "DesignStack::from_design: film '{}' carries a gradient ('{}' -> '{}', {}); the pipeline treats it as "
        "homogeneous (EMA at f_mid = {:.6}); pin it (optimize=False, needle=False) to keep the profile as background.",
        name, g.material_a, g.material_b, g.ema.name(), f_mid);
    table.insert_or_assign(name, std::move(mixed));
    layer.gradient.reset();
    return warning;
}

// Reflectance against an absorbing ambient is no energy ratio: its index
// loses its imaginary parts, with a warning.
void drop_ambient_absorption(LayerSpec& ambient, qv::vec<std::string>& warnings) {
    qv::vec<qv::Complex> row;
    for (const NkValue& z : ambient.index()) row.push_back({z.real(), z.imag()});
    if (auto fixed = smatrix::sanitize_incident_index(row)) {
        NkRow real;
        for (const qv::Complex& z : fixed->first) real.emplace_back(z.re, z.im);
        ambient.nk = std::make_shared<const NkRow>(std::move(real));
        warnings.push_back(std::move(fixed->second));
    }
}

// A design layer as the expansion takes it. A graded layer named in the
// background keeps its profile and is pinned; one that is optimised keeps it
// and is refined as a whole profile; any other is made homogeneous, with a
// warning (an inhomogeneous one keeps its base index, a gradient its
// mid-depth mixture, stored in `table`).
Result<ex::LogicalEntry> design_entry(const st::Layer& given, std::span<const std::string> background, NkTable& table,
                                      std::size_t n_w, qv::vec<std::string>& warnings) {
    st::Layer layer = given;
    const bool graded = layer.gradient.has_value() || layer.inhomogen;
    if (!graded) return ex::LogicalEntry{std::move(layer), false};
    const bool in_background = std::find(background.begin(), background.end(), layer.material_name) != background.end();
    if (in_background) {
        layer.optimize = false;
        layer.needle = false;
    } else if (layer.optimize) {
        // Refined as a whole profile.
    } else if (layer.inhomogen) {
        layer.inhomogen = false;
        warnings.push_back(qv::format(
            "DesignStack::from_design: film '{}' is graded (inhomogen) - the pipeline treats it as "
            "homogeneous (base index, profile dropped); needle/thickness steps assume uniform slabs. Pin it "
            "(optimize=False, needle=False) to keep the profile as background.",
            layer.material_name));
    } else {
        QV_ASSIGN_OR_RETURN(std::string w, homogenise(layer, table, n_w));
        warnings.push_back(std::move(w));
    }
    return ex::LogicalEntry{std::move(layer), false};
}

// The expansion's rows as stack rows, span by span. An interface slice is
// part of the design as given: it is neither refined nor a needle host.
qv::vec<LayerSpec> stack_rows(const ex::Expansion& e, std::span<const ex::LogicalEntry> entries, std::size_t n_w) {
    qv::vec<LayerSpec> rows;
    rows.reserve(e.arrays.n_rows());
    for (std::size_t k = 0; k < e.spans.size(); ++k) {
        const ex::Span& sp = e.spans[k];
        const st::Layer& layer = entries[k].layer;
        const SharedName name = make_shared_name(layer.material_name);
        for (std::size_t r = sp.start; r < sp.end; ++r) {
            LayerSpec row;
            row.material = name;
            row.nk = make_shared_nk(std::span<const NkValue>(e.arrays.indices.data() + r * n_w, n_w));
            row.thickness = e.arrays.thicknesses[r];
            row.rough_type = e.arrays.rough_types[r];
            row.rough_val = e.arrays.rough_vals[r];
            row.coherent = e.arrays.incoherent_flags[r] == 0;
            const bool slice_row = sp.slice && r == sp.start;
            row.optimize = layer.optimize && !slice_row;
            row.needle = layer.needle && !slice_row;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// What emits a graded span's rows again: the layer, the expansion's inputs
// for it and the total its rows were built for; none for a uniform span.
qv::vec<std::optional<SpanRecipe>> span_recipes(const ex::Expansion& e, std::span<const ex::LogicalEntry> entries,
                                                std::span<const LayerSpec> rows, const ex::GroupMap& groups,
                                                std::shared_ptr<const st::providers::DictProvider> provider,
                                                std::span<const double> wavelengths_nm, const ex::DrawChoice& draw) {
    qv::vec<std::optional<SpanRecipe>> recipes(e.spans.size());
    const auto shared_groups = std::make_shared<const ex::GroupMap>(groups);
    for (std::size_t k = 0; k < e.spans.size(); ++k) {
        const st::Layer& layer = entries[k].layer;
        if (!layer.gradient && !layer.inhomogen) continue;
        SpanRecipe rec;
        rec.layer = layer;
        rec.draw = draw;
        rec.base_nk = e.base_rows[k];
        rec.wavelengths.assign(wavelengths_nm.begin(), wavelengths_nm.end());
        if (k > 0) rec.upper_nk = e.base_rows[k - 1];
        rec.groups = shared_groups;
        rec.provider = provider;
        double built = 0.0;
        for (std::size_t r = e.spans[k].start; r < e.spans[k].end; ++r) built += rows[r].thickness;
        rec.built_thickness = built;
        rec.has_upper = e.neighbours[k].has;
        recipes[k] = std::move(rec);
    }
    return recipes;
}

}  // namespace

Result<BuiltStack> DesignStack::from_design(LayerSpec ambient, LayerSpec substrate,
                                            std::span<const st::Layer> films, NkTable nk,
                                            const ex::GroupMap& groups, std::span<const double> wavelengths_nm,
                                            std::span<const std::string> background) {
    qv::vec<std::string> warnings;
    drop_ambient_absorption(ambient, warnings);
    NkTable& table = nk;
    const std::size_t n_w = wavelengths_nm.size();
    qv::vec<ex::LogicalEntry> entries;
    entries.reserve(films.size());
    for (const st::Layer& given : films) {
        QV_ASSIGN_OR_RETURN(ex::LogicalEntry entry, design_entry(given, background, table, n_w, warnings));
        entries.push_back(std::move(entry));
    }

    if (ambient.index().size() != n_w || substrate.index().size() != n_w)
        return Error("DesignStack::from_design: boundary nk length != grid length.");

    auto provider = std::make_shared<st::providers::DictProvider>(
        st::providers::EntryMap{}, st::providers::Grid(wavelengths_nm.begin(), wavelengths_nm.end()));
    for (auto& [name, row] : table) QV_TRY(provider->insert(name, st::providers::Entry::nk(std::move(row))));

    const ex::DrawChoice nominal{std::nullopt, false};
    QV_ASSIGN_OR_RETURN(ex::Expansion e,
                        ex::expand_with_recipe_inputs(entries, *provider, wavelengths_nm, groups, nominal));
    check(e.spans.size() == entries.size() && e.base_rows.size() == entries.size() &&
              e.neighbours.size() == entries.size(),
          "from_design: the expansion does not cover every layer");
    check(e.arrays.indices.size() == e.arrays.n_rows() * n_w, "from_design: expanded index rows off the grid");

    qv::vec<LayerSpec> rows = stack_rows(e, entries, n_w);
    qv::vec<std::optional<SpanRecipe>> recipes =
        span_recipes(e, entries, rows, groups, provider, wavelengths_nm, nominal);
    QV_ASSIGN_OR_RETURN(DesignStack stack, from_parts(std::move(ambient), std::move(substrate), std::move(rows),
                                                      std::move(e.spans), std::move(recipes)));
    QV_TRY(stack.refresh_profiles());
    return BuiltStack{std::move(stack), std::move(warnings)};
}

}  // namespace qv::synthesis
