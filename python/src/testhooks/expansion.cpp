// Test hooks for structures and their expansion into solver rows, over a core
// DictProvider built from Python values: {name: [complex, ...]} index rows or
// {name: {"model": ..., "params": {...}}} specs.
#include <limits>
#include <string>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "core/format.hpp"
#include "core/json/json.hpp"
#include "structure/expansion.hpp"
#include "structure/layer_state.hpp"
#include "structure/structure.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace st = qv::structure;
namespace pv = qv::structure::providers;
namespace ex = qv::structure::expansion;

// Copies the bytes of a JSON string value into a std::string; the value must hold a string,
// because string() is dereferenced without a check.
std::string text(const json::Value& v) { return std::string(v.string()->data(), v.string()->size()); }

// Collects the numbers of a JSON array in their order; every element must be a number, since each
// number() result is dereferenced.
qv::vec<double> doubles(const json::Value& v) {
    qv::vec<double> out;
    for (const json::Value& x : *v.array_items()) out.push_back(*x.number());
    return out;
}

// materials: {name: [[re, im], ...] | {"model": .., "params": ..}}; grid: list or None.
pv::DictProvider provider_arg(PyObject* materials, PyObject* grid) {
    // Maps each material name to either a tabulated index row or a model spec, depending on the
    // JSON shape of its value.
    pv::EntryMap entries;
    const json::Value m = py::py_to_json(materials);
    for (const auto& [name, value] : *m.members()) {
        // A list value is read as [re, im] pairs, so [[1.5, 0.0], [1.6, 0.1]] becomes a two-point
        // row 1.5+0i, 1.6+0.1i; any other shape is handed to MaterialSpec::from_json, and a
        // failure there is raised in Python by py::unwrap.
        if (value.is_array()) {
            pv::IndexRow row;
            for (const json::Value& pair : *value.array_items()) {
                const auto& p = *pair.array_items();
                row.emplace_back(*p[0].number(), *p[1].number());
            }
            entries.emplace(name, pv::Entry::nk(std::move(row)));
        } else {
            entries.emplace(name, pv::Entry::spec(py::unwrap(pv::MaterialSpec::from_json(value))));
        }
    }
    // Passing nullptr or None builds a provider with no grid of its own; structure_bake_materials
    // relies on the nullptr form for both of its providers.
    std::optional<pv::Grid> g;
    if (grid != nullptr && grid != Py_None) g = doubles(py::py_to_json(grid));
    return pv::DictProvider(std::move(entries), std::move(g));
}

// A group from a dict of its field names (absent fields keep the new-group values).
st::Group group_arg(const std::string& key, const json::Value& d) {
    // Starts from the defaults the Group constructor gives for this key, so every field below is
    // overwritten only when its key is present in the dict.
    st::Group g(key);
    // NaN and infinities arrive as null (JSON has no number for them): read as NaN.
    auto num = [&](const char* k, double& f) {
        // A present key whose value is not a number, such as null, stores NaN rather than leaving
        // the default.
        if (const json::Value* v = d.find(k)) f = v->number().value_or(std::numeric_limits<double>::quiet_NaN());
    };
    if (const json::Value* v = d.find("group_name")) g.group_name = text(*v);
    num("thick_factor", g.thick_factor);
    num("thick_summand", g.thick_summand);
    num("n_factor", g.n_factor);
    num("k_factor", g.k_factor);
    num("inh_delta_summand", g.inh_delta_summand);
    num("roughness_summand", g.roughness_summand);
    num("interface_summand", g.interface_summand);
    if (const json::Value* v = d.find("error_mask")) {
        // Reads the first six entries by index and truncates each number to int32; the
        // optimization mask below takes seven the same way.
        for (std::size_t i = 0; i < 6; ++i) g.error_mask[i] = static_cast<std::int32_t>(*(*v->array_items())[i].number());
    }
    if (const json::Value* v = d.find("optimization_mask")) {
        for (std::size_t i = 0; i < 7; ++i) {
            g.optimization_mask[i] = static_cast<std::int32_t>(*(*v->array_items())[i].number());
        }
    }
    // For each of the six channels looks up "<channel>_error_type" and "<channel>_error_params",
    // so "n_error_type" sets the error type of the n channel; channel_from_name is dereferenced
    // because these names are fixed.
    for (const char* ch : {"thickness", "n", "k", "roughness", "inh_delta", "interface"}) {
        const st::Channel c = *st::channel_from_name(ch);
        if (const json::Value* v = d.find(std::string(ch) + "_error_type")) {
            // The integer code becomes an error type; an unknown code fails in error_type_from_i64
            // and is raised by py::unwrap.
            g.error_type(c) = py::unwrap(st::error_type_from_i64(static_cast<std::int64_t>(*v->number())));
        }
        if (const json::Value* v = d.find(std::string(ch) + "_error_params")) {
            g.error_params(c) = py::unwrap(st::ErrorParams::deserialize(*v));
        }
    }
    return g;
}

// Builds layers in list order from their state maps, then adds groups if given; each group goes
// into a shared cell under its dict key, which is also passed to the group as its key.
st::Structure structure_arg(PyObject* layers, PyObject* groups) {
    st::Structure s;
    const json::Value ls = py::py_to_json(layers);
    for (const json::Value& l : *ls.array_items()) s.layers.push_back(py::unwrap(st::layer_from_state(l)));
    if (groups != nullptr && groups != Py_None) {
        const json::Value gs = py::py_to_json(groups);
        for (const auto& [key, value] : *gs.members()) {
            const std::string k(key.data(), key.size());
            s.groups.emplace(k, st::make_shared_group(group_arg(k, value)));
        }
    }
    return s;
}

// Builds a Python list of floats in the order of xs.
py::Ref list_of(std::span<const double> xs) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (double x : xs) py::check_status(PyList_Append(out.get(), py::from_f64(x).get()));
    return out;
}

// PyDict_SetItemString takes its own reference, so the Ref can release v when it goes out of
// scope.
void put(PyObject* d, const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(d, key, v.get())); }

// Converts solver arrays to a dict of plain lists: "indices" becomes one list per row, cut from
// the flat row-major buffer.
py::Ref arrays_to_py(const ex::SolverArrays& sa, std::span<const ex::Span> spans) {
    py::Ref out = py::check_ref(PyDict_New());
    put(out.get(), "thicknesses", list_of(sa.thicknesses));
    py::Ref rows = py::check_ref(PyList_New(0));
    for (std::size_t r = 0; r < sa.n_rows(); ++r) {
        py::Ref row = py::check_ref(PyList_New(0));
        for (std::size_t j = 0; j < sa.n_wavelengths; ++j) {
            // Row r, column j sits at r * n_wavelengths + j; with three wavelengths, row 1 column
            // 2 is element 5.
            const auto& v = sa.indices[r * sa.n_wavelengths + j];
            py::check_status(PyList_Append(row.get(), py::from_complex(v.real(), v.imag()).get()));
        }
        py::check_status(PyList_Append(rows.get(), row.get()));
    }
    put(out.get(), "indices", rows);
    py::Ref flags = py::check_ref(PyList_New(0));
    py::Ref types = py::check_ref(PyList_New(0));
    // The flag and rough-type lists each hold exactly one entry per row.
    for (std::size_t r = 0; r < sa.n_rows(); ++r) {
        py::check_status(PyList_Append(flags.get(), py::from_i64(sa.incoherent_flags[r]).get()));
        py::check_status(PyList_Append(types.get(), py::from_i64(sa.rough_types[r]).get()));
    }
    put(out.get(), "incoherent_flags", flags);
    put(out.get(), "rough_types", types);
    put(out.get(), "rough_vals", list_of(sa.rough_vals));
    py::Ref sp = py::check_ref(PyList_New(0));
    // Spans are returned only as their debug strings, for tests to compare as text.
    for (const ex::Span& s : spans) py::check_status(PyList_Append(sp.get(), py::from_string(s.debug()).get()));
    put(out.get(), "spans", sp);
    return out;
}

// structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None,
//                  apply_errors=False, provider_grid=True)
py::Ref structure_expand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Static, so the signature text is parsed once and reused on every call.
    static const py::Signature sig(
        "structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None, apply_errors=False, "
        "provider_grid=True)");
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    // provider_grid counts as true when it is not given; when it is false the provider gets no
    // grid, while expansion below still uses the grid argument.
    const bool provider_grid = !a.given(7) || py::to_bool(a[7], "provider_grid");
    const pv::DictProvider provider = provider_arg(a[1], provider_grid ? a[2] : nullptr);
    // The expansion grid is always read from the grid argument, whatever provider_grid says.
    const qv::vec<double> grid = doubles(py::py_to_json(a[2]));
    qv::vec<ex::LogicalEntry> entries = s.entries();
    // An inverted list sets each logical entry's flag by position and needs one boolean per entry.
    if (a.given(4) && a[4] != Py_None) {
        const json::Value inv = py::py_to_json(a[4]);
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].inverted = *(*inv.array_items()).at(i).boolean();
    }
    ex::DrawChoice draw;
    // The seed is set only when it is given and not None; otherwise DrawChoice keeps its default.
    if (a.given(5) && a[5] != Py_None) draw.seed = py::to_u64(a[5], "seed");
    // Errors are applied only when apply_errors is given and true.
    draw.apply_errors = a.given(6) && py::to_bool(a[6], "apply_errors");
    // Expands against a snapshot of the groups; the result pairs the solver arrays with their
    // spans.
    auto e = py::unwrap(ex::expand(entries, provider, grid, s.snapshot_groups(), draw));
    return arrays_to_py(e.first, e.second);
}

// Each issue becomes a (message, warning) tuple, the same shape structure_gate reads back.
py::Ref issues_to_py(const st::Issues& issues) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::ValidationIssue& i : issues) {
        py::Ref pair = py::check_ref(PyTuple_Pack(2, py::from_string(i.message).get(), py::from_bool(i.warning).get()));
        py::check_status(PyList_Append(out.get(), pair.get()));
    }
    return out;
}

// structure_validate(layers, materials=None, grid=None, groups=None): [(message, warning)].
py::Ref structure_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_validate(layers, materials=None, grid=None, groups=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    // Without materials the structure validates with no provider, and the grid argument is not
    // used.
    if (!a.given(1) || a[1] == Py_None) return issues_to_py(s.validate(nullptr));
    // The grid argument, when given, becomes the provider's own grid.
    const pv::DictProvider provider = provider_arg(a[1], a[2]);
    return issues_to_py(s.validate(&provider));
}

// structure_gate(issues): the warnings, or ValueError.
py::Ref structure_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_gate(issues)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    st::Issues issues;
    const json::Value v = py::py_to_json(a[0]);
    for (const json::Value& item : *v.array_items()) {
        // Rebuilds each issue from a [message, warning] pair in list order.
        issues.push_back({text((*item.array_items())[0]), *(*item.array_items())[1].boolean()});
    }
    // gate returns the warning messages; its failure is raised by py::unwrap.
    const auto warnings = py::unwrap(st::Structure::gate(issues));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const std::string& w : warnings) py::check_status(PyList_Append(out.get(), py::from_string(w).get()));
    return out;
}

// structure_total_sub_layers(layers, materials=None, grid=(), groups=None)
py::Ref structure_total_sub_layers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_total_sub_layers(layers, materials=None, grid=None, groups=None)");
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    // The row count uses an empty grid when none is given.
    const qv::vec<double> grid = a.given(2) && a[2] != Py_None ? doubles(py::py_to_json(a[2])) : qv::vec<double>{};
    if (!a.given(1) || a[1] == Py_None) return py::from_u64(s.total_sub_layers(nullptr, grid));
    // The same grid argument is passed both to the provider and to total_sub_layers.
    const pv::DictProvider provider = provider_arg(a[1], a[2]);
    return py::from_u64(s.total_sub_layers(&provider, grid));
}

// Writes back the layer state maps in order, plus for each group its name and its seven numeric
// fields; masks, error types and error params are not included.
py::Ref structure_state(const st::Structure& s) {
    py::Ref out = py::check_ref(PyDict_New());
    py::Ref layers = py::check_ref(PyList_New(0));
    for (const st::Layer& l : s.layers) {
        py::check_status(PyList_Append(layers.get(), py::json_to_py(py::unwrap(st::layer_to_state(l))).get()));
    }
    put(out.get(), "layers", layers);
    py::Ref groups = py::check_ref(PyDict_New());
    for (const auto& [key, cell] : s.groups) {
        // Reads the group through its shared cell rather than holding the cell's contents
        // directly.
        const auto g = cell->read();
        py::Ref d = py::check_ref(PyDict_New());
        put(d.get(), "group_name", py::from_string(g->group_name));
        const std::pair<const char*, double> fields[] = {
            {"thick_factor", g->thick_factor}, {"thick_summand", g->thick_summand}, {"n_factor", g->n_factor},
            {"k_factor", g->k_factor}, {"inh_delta_summand", g->inh_delta_summand},
            {"roughness_summand", g->roughness_summand}, {"interface_summand", g->interface_summand}};
        for (const auto& [k, x] : fields) put(d.get(), k, py::from_f64(x));
        py::check_status(PyDict_SetItemString(groups.get(), key.c_str(), d.get()));
    }
    put(out.get(), "groups", groups);
    return out;
}

// structure_bake_films(layers, groups): (count, state after) or ValueError.
py::Ref structure_bake_films(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_bake_films(layers, groups=None)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // bake_films changes s in place and returns a count; the state returned afterwards shows that
    // change.
    st::Structure s = structure_arg(a[0], a[1]);
    const std::size_t n = py::unwrap(s.bake_films());
    return py::check_ref(PyTuple_Pack(2, py::from_u64(n).get(), structure_state(s).get()));
}

// structure_bake_materials(layers, materials, grid, groups, shelf=None): (renamed, state, shelf names).
py::Ref structure_bake_materials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_bake_materials(layers, materials, grid, groups=None, shelf=None)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    st::Structure s = structure_arg(a[0], a[3]);
    // Both providers are built without a grid, so material rows are evaluated only on the grid
    // passed to bake_materials.
    const pv::DictProvider source = provider_arg(a[1], nullptr);
    // Without a shelf argument an empty provider is used; bake_materials receives the shelf by
    // reference, and its entries are read back below.
    pv::DictProvider shelf = a.given(4) && a[4] != Py_None ? provider_arg(a[4], nullptr) : pv::DictProvider();
    const qv::vec<double> grid = doubles(py::py_to_json(a[2]));
    const auto renamed = py::unwrap(s.bake_materials(grid, source, shelf));
    py::Ref map = py::check_ref(PyDict_New());
    for (const auto& [o, n] : renamed) py::check_status(PyDict_SetItemString(map.get(), o.c_str(), py::from_string(n).get()));
    py::Ref shelf_rows = py::check_ref(PyDict_New());
    // Each shelf entry is evaluated on the bake grid and returned as a list of complex numbers
    // under its name.
    for (const auto& name : shelf.names()) {
        const std::string k(name.data(), name.size());
        auto row = py::unwrap(shelf.nk(k, grid));
        py::Ref l = py::check_ref(PyList_New(0));
        for (const auto& v : row) py::check_status(PyList_Append(l.get(), py::from_complex(v.real(), v.imag()).get()));
        py::check_status(PyDict_SetItemString(shelf_rows.get(), k.c_str(), l.get()));
    }
    // The fourth tuple element reports whether the shelf ended with a grid of its own.
    py::Ref has_grid = py::from_bool(shelf.grid().has_value());
    return py::check_ref(PyTuple_Pack(4, map.get(), structure_state(s).get(), shelf_rows.get(), has_grid.get()));
}

// structure_optimization_entries(layers, groups=None)
py::Ref structure_optimization_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_optimization_entries(layers, groups=None)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[1]);
    py::Ref out = py::check_ref(PyList_New(0));
    // Returns the indices that optimization_entries gives, in its order.
    for (std::size_t i : s.optimization_entries()) py::check_status(PyList_Append(out.get(), py::from_u64(i).get()));
    return out;
}

py::Ref derive_table_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("derive_table_name(name)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::from_string(st::derive_table_name(py::to_string(a[0], "name")));
}

// Stringizes the function name for the Python name and uses the function itself as the entry
// point.
#define QV_HOOK(name, sigtext, doc) quorvel_hooks::add(py::method_def(#name, py::entry<name>, sigtext, doc))

// add always returns true, so each QV_HOOK in the && chain runs and all eight hooks are registered
// when this variable is initialized.
const bool registered =
    QV_HOOK(structure_expand,
            "structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None, apply_errors=False, "
            "provider_grid=True)",
            "Expands layers (state maps) over a dictionary provider into solver rows.") &&
    QV_HOOK(structure_validate, "structure_validate(layers, materials=None, grid=None, groups=None)",
            "Validation issues of a structure.") &&
    QV_HOOK(structure_gate, "structure_gate(issues)", "The structure gate.") &&
    QV_HOOK(structure_total_sub_layers, "structure_total_sub_layers(layers, materials=None, grid=None, groups=None)",
            "Row count of a structure.") &&
    QV_HOOK(structure_bake_films, "structure_bake_films(layers, groups=None)", "bake_films of a structure.") &&
    QV_HOOK(structure_bake_materials, "structure_bake_materials(layers, materials, grid, groups=None, shelf=None)",
            "bake_materials of a structure.") &&
    QV_HOOK(structure_optimization_entries, "structure_optimization_entries(layers, groups=None)",
            "Optimisation entries of a structure.") &&
    QV_HOOK(derive_table_name, "derive_table_name(name)", "The new name bake_materials derives.");

}  // namespace
