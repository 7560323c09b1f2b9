// Test hooks for the core architect and the state maps, on architects given
// by their state map and material specs {name: {"model": .., "params": ..}}.
#include <string>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "core/json/json.hpp"
#include "structure/architect.hpp"
#include "structure/group_state.hpp"
#include "structure/layer_state.hpp"
#include "structure/structure_state.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace st = qv::structure;
namespace pv = qv::structure::providers;

// Builds the architect from its state map: the Python value goes through JSON into
// Architect::from_state, and py::unwrap either returns the architect or ends the hook with the
// reader's error.
st::Architect architect_arg(PyObject* state) { return py::unwrap(st::Architect::from_state(py::py_to_json(state))); }

// Specs by name, on the grid `grid` (a list) when given.
pv::DictProvider spec_provider(PyObject* specs, PyObject* grid) {
    // Each spec is filed under the key it has in the specs dict.
    pv::EntryMap entries;
    const json::Value doc = py::py_to_json(specs);
    for (const auto& [name, spec] : *doc.members()) {
        // A spec that MaterialSpec::from_json rejects ends the whole call; no partial provider is
        // returned.
        entries.emplace(name, pv::Entry::spec(py::unwrap(pv::MaterialSpec::from_json(spec))));
    }
    // A grid stays empty when the argument is missing (nullptr) or None, so the provider then has
    // no grid at all rather than an empty one.
    std::optional<pv::Grid> g;
    if (grid != nullptr && grid != Py_None) {
        g.emplace();
        const json::Value xs = py::py_to_json(grid);
        // Each grid item is read as a JSON number, so the list should hold plain numbers.
        for (const json::Value& x : *xs.array_items()) g->push_back(*x.number());
    }
    // The provider takes ownership of both the entries and the optional grid.
    return pv::DictProvider(std::move(entries), std::move(g));
}

// The provider of (specs, grid) arguments, none without specs.
std::optional<pv::DictProvider> optional_provider(PyObject* specs, PyObject* grid) {
    // Without specs there is no provider and callers pass nullptr to the architect; a grid given
    // on its own is then ignored.
    if (specs == nullptr || specs == Py_None) return std::nullopt;
    return spec_provider(specs, grid);
}

// The architect's own state map, converted back to a Python value; a failing to_state ends the
// call.
py::Ref state_of(const st::Architect& a) { return py::json_to_py(py::unwrap(a.to_state())); }

// architect_entries(state) -> (layer states, inverted flags, merged groups | error text)
py::Ref architect_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The signature is parsed once and kept for every later call.
    static const py::Signature sig("architect_entries(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const st::Architect arch = architect_arg(a[0]);
    // A failure to list the entries raises, unlike the merged groups below, which come back as
    // text.
    const auto entries = py::unwrap(arch.iter_entries());
    py::Ref layers = py::check_ref(PyList_New(0));
    py::Ref flags = py::check_ref(PyList_New(0));
    for (const auto& e : entries) {
        // The Ref made by json_to_py lasts until the end of this statement, and PyList_Append
        // takes its own reference, so the list holds each layer state after the temporary is
        // released.
        py::check_status(PyList_Append(layers.get(), py::json_to_py(py::unwrap(st::layer_to_state(e.layer))).get()));
        py::check_status(PyList_Append(flags.get(), py::from_bool(e.inverted).get()));
    }
    // The third result is either a dict of group states keyed like merged_groups or the error's
    // message string, so a test can check a bad group setup and still get the layers and flags.
    py::Ref groups;
    auto merged = arch.merged_groups();
    if (merged.ok()) {
        json::Value m = json::Value::object();
        for (const auto& [key, g] : *merged) m.set(key, st::group_to_state(g));
        groups = py::json_to_py(m);
    } else {
        groups = py::from_string(merged.error().message);
    }
    // PyTuple_Pack takes its own references to all three items; the local Refs release theirs on
    // return.
    return py::check_ref(PyTuple_Pack(3, layers.get(), flags.get(), groups.get()));
}

// architect_validate(state, specs=None, grid=None) -> [(message, warning)]
py::Ref architect_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("architect_validate(state, specs=None, grid=None)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const st::Architect arch = architect_arg(a[0]);
    // The optional provider lives until the end of the function, so the pointer handed to validate
    // stays valid during the loop.
    const auto provider = optional_provider(a[1], a[2]);
    py::Ref out = py::check_ref(PyList_New(0));
    // With no specs, validate is called with nullptr.
    for (const st::ValidationIssue& i : arch.validate(provider ? &*provider : nullptr)) {
        py::Ref m = py::from_string(i.message);
        py::Ref w = py::from_bool(i.warning);
        // Each issue becomes a (message, warning) pair in the order validate returned them.
        py::check_status(PyList_Append(out.get(), py::check_ref(PyTuple_Pack(2, m.get(), w.get())).get()));
    }
    return out;
}

// architect_total_sub_layers(state, specs=None, grid=None)
py::Ref architect_total_sub_layers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("architect_total_sub_layers(state, specs=None, grid=None)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const st::Architect arch = architect_arg(a[0]);
    const auto provider = optional_provider(a[1], a[2]);
    // The grid counts only when specs were given and the provider holds one; in every other case
    // an empty span is passed.
    const auto grid = provider ? provider->grid() : std::nullopt;
    // The count goes back to Python as an unsigned integer.
    return py::from_u64(arch.total_sub_layers(provider ? &*provider : nullptr,
                                              grid ? *grid : std::span<const double>()));
}

// architect_bake_materials(state, specs, wavelengths, shelf=None)
//   -> (renames | error text, architect state after, shelf names)
py::Ref architect_bake_materials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("architect_bake_materials(state, specs, wavelengths, shelf=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    // Not const, because bake_materials changes the architect and its state after the call is the
    // second result.
    st::Architect arch = architect_arg(a[0]);
    // The specs are loaded without a grid; the wavelengths for baking come from the separate
    // argument.
    const pv::DictProvider provider = spec_provider(a[1], nullptr);
    qv::vec<double> wl;
    const json::Value xs = py::py_to_json(a[2]);
    // Wavelengths are read as a plain list of numbers, in the order given.
    for (const json::Value& x : *xs.array_items()) wl.push_back(*x.number());
    // With no shelf, or None, an empty provider is used, so bake_materials always gets a shelf to
    // work with.
    pv::DictProvider shelf = a.given(3) && a[3] != Py_None ? spec_provider(a[3], nullptr) : pv::DictProvider();
    // On success the result maps names to their new names; the shelf and architect are passed as
    // they now stand.
    auto renamed = arch.bake_materials(wl, provider, shelf);
    py::Ref first;
    if (renamed.ok()) {
        json::Value m = json::Value::object();
        for (const auto& [k, v] : *renamed) m.set(k, v);
        first = py::json_to_py(m);
    } else {
        first = py::from_string(renamed.error().message);
    }
    // The names are read after bake_materials, so anything it put on the shelf is listed along
    // with the shelf's own entries.
    py::Ref names = py::check_ref(PyList_New(0));
    for (const auto& n : shelf.names()) {
        py::check_status(PyList_Append(names.get(), py::from_string(std::string_view(n.data(), n.size())).get()));
    }
    // Sorting makes the list independent of the order the provider keeps its names in.
    py::check_status(PyList_Sort(names.get()));
    // The state is taken after baking, so a test can compare it with the input state.
    return py::check_ref(PyTuple_Pack(3, first.get(), state_of(arch).get(), names.get()));
}

// architect_solver_inputs(state, specs, grid, seed=None, apply_errors=False)
//   -> (warnings, thicknesses, rows of n + ik, spans as (start, end, logical))
// The analysis road on a core snapshot: validate, gate, expand.
py::Ref architect_solver_inputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Specs and grid are both required here; the grid given becomes the provider's grid and the
    // expansion below reads it.
    static const py::Signature sig("architect_solver_inputs(state, specs, grid, seed=None, apply_errors=False)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    const st::Architect arch = architect_arg(a[0]);
    const pv::DictProvider provider = spec_provider(a[1], a[2]);
    // gate turns the issues into warning texts or an error; an error ends the call before any
    // expansion.
    const auto warning_texts = py::unwrap(st::Architect::gate(arch.validate(&provider)));
    const auto entries = py::unwrap(arch.iter_entries());
    // Unlike architect_entries, a group failure here raises instead of coming back as text.
    const auto groups = py::unwrap(arch.merged_groups());
    qv::structure::expansion::DrawChoice draw;
    // A seed is set only when given and not None; otherwise the DrawChoice default stays.
    if (a.given(3) && a[3] != Py_None) draw.seed = py::to_u64(a[3], "seed");
    // apply_errors is false unless the argument is given and is true.
    draw.apply_errors = a.given(4) && py::to_bool(a[4], "apply_errors");
    const auto e = py::unwrap(qv::structure::expansion::expand_with_recipe_inputs(entries, provider,
                                                                                  *provider.grid(), groups, draw));
    py::Ref warnings = py::check_ref(PyList_New(0));
    for (const std::string& w : warning_texts) py::check_status(PyList_Append(warnings.get(), py::from_string(w).get()));
    py::Ref thick = py::check_ref(PyList_New(0));
    for (double t : e.arrays.thicknesses) py::check_status(PyList_Append(thick.get(), py::from_f64(t).get()));
    py::Ref rows = py::check_ref(PyList_New(0));
    // indices is one flat row-major array of n_rows × nw values: with nw = 3, row 2 column 1 is at
    // 2·3 + 1 = 7.
    const std::size_t nw = e.arrays.n_wavelengths;
    for (std::size_t r = 0; r < e.arrays.n_rows(); ++r) {
        py::Ref row = py::check_ref(PyList_New(0));
        for (std::size_t j = 0; j < nw; ++j) {
            const auto v = e.arrays.indices[r * nw + j];
            // Each index becomes a Python complex n + ik.
            py::check_status(PyList_Append(row.get(), py::from_complex(v.real(), v.imag()).get()));
        }
        py::check_status(PyList_Append(rows.get(), row.get()));
    }
    py::Ref spans = py::check_ref(PyList_New(0));
    for (const auto& sp : e.spans) {
        // The "n" format expects Py_ssize_t, hence the casts from the span fields.
        py::Ref t = py::check_ref(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(sp.start),
                                                static_cast<Py_ssize_t>(sp.end), static_cast<Py_ssize_t>(sp.logical)));
        py::check_status(PyList_Append(spans.get(), t.get()));
    }
    // All four lists are packed into one tuple in the order the signature comment lists them.
    return py::check_ref(PyTuple_Pack(4, warnings.get(), thick.get(), rows.get(), spans.get()));
}

// architect_map_row(state, specs, grid, row) -> (block, local)
py::Ref architect_map_row(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("architect_map_row(state, specs, grid, row)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Architect arch = architect_arg(a[0]);
    const pv::DictProvider provider = spec_provider(a[1], a[2]);
    const auto entries = py::unwrap(arch.iter_entries());
    const auto groups = py::unwrap(arch.merged_groups());
    // The empty DrawChoice {} means no seed and no errors applied, so rows are mapped on the
    // nominal expansion.
    const auto e = py::unwrap(
        qv::structure::expansion::expand_with_recipe_inputs(entries, provider, *provider.grid(), groups, {}));
    // locate_row maps a global row index through the expansion's spans to a block and a local
    // index; a row it can't place ends the call with its error.
    const st::GlobalPosition p = py::unwrap(arch.locate_row(e.spans, py::to_usize(a[3], "row")));
    return py::check_ref(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(p.block), static_cast<Py_ssize_t>(p.local)));
}

// architect_material_names(state) -> [name]
py::Ref architect_material_names(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("architect_material_names(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    py::Ref out = py::check_ref(PyList_New(0));
    for (const qv::str& n : architect_arg(a[0]).material_names()) {
        // Each name is converted from its data and size, so no terminating null is needed.
        py::check_status(PyList_Append(out.get(), py::from_string(std::string_view(n.data(), n.size())).get()));
    }
    return out;
}

// group_state(state) / structure_state(state): read and write back.
py::Ref group_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("group_state(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // A round trip: the state is parsed into a group and written back, so a test can compare input
    // and output to see what the reader keeps or normalises.
    return py::json_to_py(st::group_to_state(py::unwrap(st::group_from_state(py::py_to_json(a[0])))));
}

py::Ref structure_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_state(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // The structure round trip can fail in both steps; group_to_state above has no result to
    // unwrap.
    const st::Structure s = py::unwrap(st::structure_from_state(py::py_to_json(a[0])));
    return py::json_to_py(py::unwrap(st::structure_to_state(s)));
}

// The hooks are added during static initialisation; because of &&, a failed add skips every add
// after it.
const bool registered =
    quorvel_hooks::add(py::method_def("architect_entries", py::entry<architect_entries>, "architect_entries(state)",
                                      "Logical sequence and merged groups of an architect state map.")) &&
    quorvel_hooks::add(py::method_def("architect_validate", py::entry<architect_validate>,
                                      "architect_validate(state, specs=None, grid=None)", "Architect issues.")) &&
    quorvel_hooks::add(py::method_def("architect_total_sub_layers", py::entry<architect_total_sub_layers>,
                                      "architect_total_sub_layers(state, specs=None, grid=None)", "Row count.")) &&
    quorvel_hooks::add(py::method_def("architect_bake_materials", py::entry<architect_bake_materials>,
                                      "architect_bake_materials(state, specs, wavelengths, shelf=None)",
                                      "Bakes group n/k factors into table specs.")) &&
    quorvel_hooks::add(py::method_def("architect_solver_inputs", py::entry<architect_solver_inputs>,
                                      "architect_solver_inputs(state, specs, grid, seed=None, apply_errors=False)",
                                      "The analysis road of an architect on a core provider.")) &&
    quorvel_hooks::add(py::method_def("architect_map_row", py::entry<architect_map_row>,
                                      "architect_map_row(state, specs, grid, row)", "Block and layer of a row.")) &&
    quorvel_hooks::add(py::method_def("architect_material_names", py::entry<architect_material_names>,
                                      "architect_material_names(state)", "Material names a snapshot needs.")) &&
    quorvel_hooks::add(py::method_def("group_state", py::entry<group_state>, "group_state(state)",
                                      "Reads a group state map and writes it back.")) &&
    quorvel_hooks::add(py::method_def("structure_state", py::entry<structure_state>, "structure_state(state)",
                                      "Reads a structure state map and writes it back."));

}  // namespace
