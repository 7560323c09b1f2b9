/*
 * Turns films whose index rows are already evaluated on the grid into a design stack.
 * assemble_stack checks names and row lengths, builds one structure layer per film and gates its
 * property issues. It registers each film's row, plus any gradient's mixed-in row, in an nk table.
 * Layers, table and a background list of pinned graded films then go to DesignStack::from_design,
 * with boundaries built by fixed_spec.
 */
#include "synthesis/stack_assembly.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "structure/enums.hpp"
#include "structure/layer.hpp"
#include "structure/validation.hpp"

namespace qv::synthesis {

namespace st = structure;

LayerSpec fixed_spec(std::string_view name, NkRow nk) {
    LayerSpec r;
    r.material = make_shared_name(name);
    r.nk = std::make_shared<const NkRow>(std::move(nk));
    r.thickness = 0.0;
    r.rough_val = 0.0;
    r.rough_type = 0;
    r.coherent = true;
    r.optimize = false;
    r.needle = false;
    return r;
}

Result<BuiltStack> assemble_stack(std::string_view ambient_name, NkRow ambient_nk, std::string_view substrate_name,
                                  NkRow substrate_nk, std::span<const ArrayFilm> films,
                                  const st::expansion::GroupMap& groups, std::span<const double> wavelengths_nm) {
    const std::size_t n_w = wavelengths_nm.size();
    // Each film is compared with every earlier one. The first repeat is reported under the later
    // film, and the length check runs in the same pass, so whichever error comes first follows
    // film order.
    for (std::size_t i = 0; i < films.size(); ++i) {
        const ArrayFilm& f = films[i];
        for (std::size_t j = 0; j < i; ++j)
            if (films[j].name == f.name)
                return Error(qv::format("duplicate film name {} (film names key the nk table)", qv::quoted(f.name)));
        if (f.nk.size() != n_w)
            return Error(qv::format("film {}: nk length {} != {} wavelengths", qv::quoted(f.name), f.nk.size(), n_w));
    }

    qv::vec<std::string> warnings;
    NkTable table;
    qv::vec<st::Layer> layers;
    layers.reserve(films.size());
    for (const ArrayFilm& f : films) {
        const std::string label = qv::quoted(f.name);
        st::Layer layer;
        layer.material_name = f.name;
        layer.thickness = f.d_nm;
        layer.roughness = f.roughness;
        // The roughness type arrives as an int32, and an unknown value fails the whole assembly
        // with the film's label.
        auto rt = st::roughness_type_from_i32(f.rough_type);
        if (!rt.ok()) return Error(qv::format("film {}: {}", label, rt.error().message));
        layer.rough_type = rt.value();
        layer.inhomogen = f.inhomogen;
        layer.inh_delta = f.inh_delta;
        layer.interface = f.interface;
        layer.interface_thickness = f.interface_thickness;
        layer.optimize = f.optimize;
        layer.needle = f.needle;
        layer.coherent = f.coherent;
        layer.layer_type = st::LayerType::Film;
        if (f.gradient) {
            const ArrayGradient& g = *f.gradient;
            if (g.nk_b.size() != n_w)
                return Error(
                    qv::format("film {}: gradient nk_b length {} != {} wavelengths", label, g.nk_b.size(), n_w));
            // The host row is found by the film's name in the nk table, so a different material_a
            // would name a row that was never registered.
            if (g.material_a != f.name)
                return Error(qv::format("film {}: gradient host '{}' is not the film's own name; the design path "
                                        "resolves the host spectrum through the film's registered nk",
                                        label, g.material_a));
            st::GradientSpec spec;
            spec.material_a = g.material_a;
            spec.material_b = g.material_b;
            spec.mode = g.mode;
            spec.sublayers = g.sublayers;
            spec.ema = g.ema;
            layer.gradient = std::move(spec);
        }
        // gate returns an error for issues it rejects. When it passes, every issue's message is
        // kept as a warning.
        const st::Issues issues = layer.property_issues(qv::format("film {}", label));
        QV_TRY(st::ValidationIssue::gate("assemble_stack", issues));
        for (const st::ValidationIssue& issue : issues) warnings.push_back(issue.message);
        // insert_or_assign overwrites. Film names are distinct, but a gradient's material_b may
        // equal another film's name, and the later registration then wins.
        table.insert_or_assign(f.name, f.nk);
        if (f.gradient) table.insert_or_assign(f.gradient->material_b, f.gradient->nk_b);
        layers.push_back(std::move(layer));
    }

    // A later film of the same name as a gradient's mixed-in material
    // replaced that row: the gradient would mix the wrong spectrum.
    for (const ArrayFilm& f : films) {
        if (!f.gradient) continue;
        // Rows are compared element by element. Example: film A mixes in "X" with row r1 and a
        // later film "X" carries r2; the table holds r2, so A fails. Identical rows pass.
        const NkRow& want = f.gradient->nk_b;
        const auto it = table.find(f.gradient->material_b);
        const bool same = it != table.end() && it->second.size() == want.size() &&
                          std::equal(want.begin(), want.end(), it->second.begin());
        if (!same)
            return Error(qv::format("film {}: gradient material_b {} is shadowed by another film of the same name",
                                    qv::quoted(f.name), qv::quoted(f.gradient->material_b)));
    }

    // Graded or inhomogeneous films that are neither refined nor needle hosts are named here, so
    // from_design keeps their profile pinned instead of making them homogeneous.
    qv::vec<std::string> background;
    for (const st::Layer& l : layers)
        if ((l.gradient || l.inhomogen) && !l.optimize && !l.needle) background.push_back(l.material_name);

    QV_ASSIGN_OR_RETURN(BuiltStack built,
                        DesignStack::from_design(fixed_spec(ambient_name, std::move(ambient_nk)),
                                                 fixed_spec(substrate_name, std::move(substrate_nk)), layers, std::move(table),
                                                 groups, wavelengths_nm, background));
    // from_design's warnings follow the films' own, and the combined list replaces built.warnings.
    for (std::string& w : built.warnings) warnings.push_back(std::move(w));
    built.warnings = std::move(warnings);
    return built;
}

}  // namespace qv::synthesis
