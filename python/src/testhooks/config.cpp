// Test hooks for the design-configuration records and the program loader:
// the records' readers from a parsed value or from text, the builders, and
// loads summarised as plain Python values (material keys, group fields,
// layer states and the bytes of each structure's nominal solver rows).
#include <algorithm>
#include <chrono>
#include <string>

#include "bind/args.hpp"
#include "bind/containers.hpp"
#include "bind/json.hpp"
#include "config/builders.hpp"
#include "config/program.hpp"
#include "config/structure_cfg.hpp"
#include "core/format.hpp"
#include "core/json/json.hpp"
#include "structure/expansion.hpp"
#include "structure/layer_state.hpp"
#include "synthesis/design_config.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace cfg = qv::config;
namespace json = qv::json;
namespace st = qv::structure;

// Reads one record, optionally validates it, and writes it back; the requires check picks, at
// compile time, between records whose to_json returns a checked result (unwrapped) and those that
// return a plain value.
template <class Rec>
json::Value read_and_write(json::Input& in, bool validate) {
    Rec rec = py::unwrap(Rec::read(in));
    if (validate) py::unwrap(rec.validate());
    if constexpr (requires { rec.to_json().ok(); }) return py::unwrap(rec.to_json());
    else return rec.to_json();
}

// Like read_and_write but for a list of records, with no validation step.
template <class Rec>
json::Value read_list_and_write(json::Input& in) {
    auto list = py::unwrap(Rec::read_list(in));
    json::Value out = json::Value::array();
    for (const Rec& rec : list) {
        if constexpr (requires { rec.to_json().ok(); }) out.push(py::unwrap(rec.to_json()));
        else out.push(rec.to_json());
    }
    return out;
}

// StructureCfg is written field by field: layer rows have a fallible to_json, group rows a plain
// one.
json::Value structure_cfg_json(const cfg::StructureCfg& c) {
    json::Value layers = json::Value::array();
    for (const cfg::LayerRow& r : c.layers) layers.push(py::unwrap(r.to_json()));
    json::Value groups = json::Value::array();
    for (const cfg::GroupRow& g : c.groups) groups.push(g.to_json());
    json::Value out = json::Value::object();
    out.set("label", c.label);
    out.set("layers", std::move(layers));
    out.set("groups", std::move(groups));
    return out;
}

// Chooses the reader by exact record name; ErrorParamsCfg and the three list records ignore
// validate.
json::Value read_record(const std::string& record, json::Input& in, bool validate) {
    if (record == "LayerRow") return read_and_write<cfg::LayerRow>(in, validate);
    if (record == "GroupRow") return read_and_write<cfg::GroupRow>(in, validate);
    if (record == "MaterialDef") return read_and_write<cfg::MaterialDef>(in, validate);
    if (record == "BlockCfg") return read_and_write<cfg::BlockCfg>(in, validate);
    if (record == "ErrorParamsCfg") {
        return py::unwrap(cfg::ErrorParamsCfg::read(in)).to_json();
    }
    if (record == "StructureCfg") {
        cfg::StructureCfg c = py::unwrap(cfg::StructureCfg::read(in));
        if (validate) py::unwrap(c.validate());
        return structure_cfg_json(c);
    }
    if (record == "LayerRows") return read_list_and_write<cfg::LayerRow>(in);
    if (record == "GroupRows") return read_list_and_write<cfg::GroupRow>(in);
    if (record == "MaterialDefs") return read_list_and_write<cfg::MaterialDef>(in);
    // Any other name raises ValueError naming the record.
    py::raise_value_error("config_read: unknown record " + record);
}

// config_read(record, data, text=False, validate=False): the record read from
// a Python value (or, with text, from the str `data`) and written back.
constexpr char kConfigReadSignature[] = "config_read(record, data, text=False, validate=False)";

py::Ref config_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigReadSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const std::string record = py::to_string(a[0], "record");
    const bool text = a.given(2) && py::to_bool(a[2], "text");
    const bool validate = a.given(3) && py::to_bool(a[3], "validate");
    json::Value out;
    if (text) {
        const std::string src = py::to_string(a[1], "data");
        // read_text parses the source and hands the callback an Input; out is captured by
        // reference and filled inside it, and a failing status from read_text is raised.
        py::unwrap(json::read_text(src, [&](json::Input& in) -> qv::Status {
            // Reader errors come back positioned; a Python error inside
            // propagates as the C++ exception it is.
            out = read_record(record, in, validate);
            return qv::Status::success();
        }));
    } else {
        // v is a local declared before in, so the value the Input reads stays alive while it is
        // read.
        const json::Value v = py::py_to_json(a[1]);
        json::Input in(v);
        out = read_record(record, in, validate);
    }
    return py::json_to_py(out);
}

// Flattens a built group into JSON: scalar factors and summands, the two masks, six error-type
// codes and six error-parameter records.
json::Value group_json(const st::Group& g) {
    json::Value out = json::Value::object();
    out.set("name", g.group_name);
    out.set("thick_factor", g.thick_factor);
    out.set("thick_summand", g.thick_summand);
    out.set("n_factor", g.n_factor);
    out.set("k_factor", g.k_factor);
    out.set("inh_delta_summand", g.inh_delta_summand);
    out.set("roughness_summand", g.roughness_summand);
    out.set("interface_summand", g.interface_summand);
    json::Value em = json::Value::array(), om = json::Value::array(), types = json::Value::array();
    for (auto x : g.error_mask) em.push(x);
    for (auto x : g.optimization_mask) om.push(x);
    // Type codes go in the order thickness, n, k, inh_delta, roughness, interface.
    for (st::ErrorType t : {g.thickness_error_type, g.n_error_type, g.k_error_type, g.inh_delta_error_type,
                            g.roughness_error_type, g.interface_error_type})
        types.push(st::code_of(t));
    out.set("error_mask", std::move(em));
    out.set("optimization_mask", std::move(om));
    out.set("error_types", std::move(types));
    json::Value params = json::Value::array();
    // Parameters use a different order, thickness, inh_delta, roughness, interface, n, k, so each
    // list must be read by its own order.
    for (const st::ErrorParams* p : {&g.thickness_error_params, &g.inh_delta_error_params, &g.roughness_error_params,
                                     &g.interface_error_params, &g.n_error_params, &g.k_error_params})
        params.push(p->to_json());
    out.set("error_params", std::move(params));
    return out;
}

constexpr char kConfigBuildGroupSignature[] = "config_build_group(row)";

py::Ref config_build_group(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigBuildGroupSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const cfg::GroupRow row = py::unwrap(cfg::GroupRow::from_json(py::py_to_json(a[0])));
    // The row is parsed and built with build_group; a failure in either step ends the call.
    return py::json_to_py(group_json(py::unwrap(cfg::build_group(row))));
}

constexpr char kConfigSpecSignature[] = "config_spec(definition)";

py::Ref config_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigSpecSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const cfg::MaterialDef def = py::unwrap(cfg::MaterialDef::from_json(py::py_to_json(a[0])));
    // The definition becomes a material spec, returned as that spec's JSON.
    return py::json_to_py(py::unwrap(cfg::spec_from_def(def)).to_json());
}

// config_apply_row(row, layer_state): the layer's state after apply_row.
constexpr char kConfigApplyRowSignature[] = "config_apply_row(row, layer_state)";

py::Ref config_apply_row(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigApplyRowSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const cfg::LayerRow row = py::unwrap(cfg::LayerRow::from_json(py::py_to_json(a[0])));
    st::Layer layer = py::unwrap(st::layer_from_state(py::py_to_json(a[1])));
    // apply_row changes the layer in place; its state afterwards is returned.
    py::unwrap(cfg::apply_row(row, layer));
    return py::json_to_py(py::unwrap(st::layer_to_state(layer)));
}

// A structure as plain values: layer states, group fields by name, and the
// bytes of its nominal solver rows on `grid` (or the expansion's error text).
json::Value structure_json(const st::Structure& s, const st::providers::MaterialProvider* provider,
                           std::span<const double> grid) {
    json::Value layers = json::Value::array();
    for (const st::Layer& l : s.layers) layers.push(py::unwrap(st::layer_to_state(l)));
    json::Value groups = json::Value::object();
    // Each group is read through its cell and written with group_json.
    for (const auto& [name, cell] : s.groups) groups.set(name, group_json(*cell->read()));
    json::Value out = json::Value::object();
    out.set("layers", std::move(layers));
    out.set("groups", std::move(groups));
    // Rows are computed only with a provider and at least one layer; otherwise the "rows" key is
    // left out, so a missing key differs from a string, which is an expansion error.
    if (provider != nullptr && !s.layers.empty()) {
        // The empty DrawChoice {} expands the nominal rows with no drawn errors.
        auto e = st::expansion::expand(s.entries(), *provider, grid, s.snapshot_groups(), {});
        if (e.ok()) {
            const auto& sa = e.value().first;
            json::Value rows = json::Value::array();
            // Each row is thickness, incoherent flag as an integer, roughness type, roughness
            // value, then real and imaginary parts per wavelength: with 2 wavelengths, 8 numbers.
            for (std::size_t r = 0; r < sa.n_rows(); ++r) {
                json::Value row = json::Value::array();
                row.push(sa.thicknesses[r]);
                row.push(static_cast<std::int64_t>(sa.incoherent_flags[r]));
                row.push(sa.rough_types[r]);
                row.push(sa.rough_vals[r]);
                for (std::size_t j = 0; j < sa.n_wavelengths; ++j) {
                    row.push(sa.indices[r * sa.n_wavelengths + j].real());
                    row.push(sa.indices[r * sa.n_wavelengths + j].imag());
                }
                rows.push(std::move(row));
            }
            out.set("rows", std::move(rows));
        } else {
            out.set("rows", e.error().message);
        }
    }
    return out;
}

json::Value parts_json(const cfg::ProgramParts& parts, std::span<const double> grid) {
    json::Value out = json::Value::object();
    // A program with no name gives null.
    out.set("name", parts.name ? json::Value(*parts.name) : json::Value());
    if (parts.materials) {
        json::Value keys = json::Value::array();
        auto names = parts.materials->names();
        // Names are sorted so the output does not depend on the provider's ordering.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) keys.push(n);
        out.set("materials", std::move(keys));
    } else {
        // With no materials section, "materials" is null and structures get no provider, so they
        // carry no rows.
        out.set("materials", json::Value());
    }
    json::Value groups = json::Value::object();
    for (const auto& [name, g] : parts.groups) groups.set(name, group_json(g));
    out.set("groups", std::move(groups));
    json::Value structures = json::Value::object();
    // The pointer refers into parts, which outlives every structure_json call below.
    const st::providers::MaterialProvider* provider = parts.materials ? &*parts.materials : nullptr;
    for (const auto& [label, cell] : parts.structures) structures.set(label, structure_json(*cell->read(), provider, grid));
    out.set("structures", std::move(structures));
    return out;
}

// A missing or None prefix yields no prefix; anything else must be a string.
std::optional<std::string> prefix_arg(const py::Args<4>& a, std::size_t i) {
    if (!a.given(i) || a[i] == Py_None) return std::nullopt;
    return py::to_string(a[i], "prefix");
}

// config_load(text, wavelengths, prefix=None, path=False): a whole program
// (with path, `text` names a file).
constexpr char kConfigLoadSignature[] = "config_load(text, wavelengths, prefix=None, path=False)";

py::Ref config_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigLoadSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    std::string text = py::to_string(a[0], "text");
    const json::Value wl_json = py::py_to_json(a[1]);
    qv::vec<double> grid;
    for (const json::Value& v : *wl_json.array_items()) grid.push_back(*v.number());
    const std::optional<std::string> prefix = prefix_arg(a, 2);
    // With path set, text is treated as a file name and replaced by that file's contents before
    // parsing.
    if (a.given(3) && py::to_bool(a[3], "path")) text = py::unwrap(cfg::read_program_file(text));
    // Without a prefix an empty cfg::Prefix is passed.
    const cfg::Prefix p = prefix ? cfg::Prefix(*prefix) : std::nullopt;
    const cfg::ProgramParts parts = py::unwrap(cfg::load_program_json_prefixed(text, grid, p));
    return py::json_to_py(parts_json(parts, grid));
}

// config_load_sections(materials, groups, structures, wavelengths, prefix=None):
// the same program loaded one section at a time (None skips a section).
constexpr char kConfigLoadSectionsSignature[] = "config_load_sections(sections, wavelengths, prefix=None)";

py::Ref config_load_sections(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigLoadSectionsSignature);
    // Three slots: the sections dict, the wavelengths and the optional prefix.
    auto a4 = py::bind<3>(sig, args, nargs, kwnames);
    const json::Value sections = py::py_to_json(a4[0]);
    const json::Value wl_json = py::py_to_json(a4[1]);
    qv::vec<double> grid;
    for (const json::Value& v : *wl_json.array_items()) grid.push_back(*v.number());
    std::optional<std::string> prefix;
    if (a4.given(2) && a4[2] != Py_None) prefix = py::to_string(a4[2], "prefix");
    const cfg::Prefix p = prefix ? cfg::Prefix(*prefix) : std::nullopt;
    cfg::ProgramParts parts;
    // Sections load in dependency order: materials first, since structures need the provider, then
    // groups, which structures also need.
    if (const json::Value* m = sections.find("materials")) parts.materials = py::unwrap(cfg::load_materials(*m, grid, p));
    if (const json::Value* g = sections.find("groups")) parts.groups = py::unwrap(cfg::load_groups(*g, p));
    const st::providers::MaterialProvider* provider = parts.materials ? &*parts.materials : nullptr;
    // A single "structure" section is stored under prefix + label: prefix "a_" and label "x" give
    // "a_x".
    if (const json::Value* s = sections.find("structure")) {
        // The config is parsed first to get the label; load_structure then reads the same section
        // again.
        const cfg::StructureCfg c = py::unwrap(cfg::structure_from_json(*s));
        st::Structure one = py::unwrap(cfg::load_structure(*s, provider, parts.groups, p));
        parts.structures.emplace(std::string(p ? *p : "") + std::string(c.label.data(), c.label.size()),
                                 qv::structure::make_shared_structure(std::move(one)));
    }
    // Named structures are stored under the labels load_named_structures returns.
    if (const json::Value* s = sections.find("structures")) {
        auto named = py::unwrap(cfg::load_named_structures(*s, provider, parts.groups, p));
        for (auto& [label, one] : named) parts.structures.emplace(label, qv::structure::make_shared_structure(std::move(one)));
    }
    return py::json_to_py(parts_json(parts, grid));
}

// config_load_seconds(text, wavelengths, repeat=1): best seconds of the load
// alone (parse, gate, sections), for the benchmark.
constexpr char kConfigLoadSecondsSignature[] = "config_load_seconds(text, wavelengths, repeat=1)";

py::Ref config_load_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConfigLoadSecondsSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "text");
    const json::Value wl_json = py::py_to_json(a[1]);
    qv::vec<double> grid;
    for (const json::Value& v : *wl_json.array_items()) grid.push_back(*v.number());
    // repeat defaults to 1; with 0 the loop never runs and 1e300 is returned.
    const std::size_t repeat = a.given(2) ? py::to_usize(a[2], "repeat") : 1;
    // The starting value is larger than any real timing, so the first run replaces it.
    double best = 1e300;
    for (std::size_t k = 0; k < repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        // Only the load itself is timed; parts is destroyed after t1, so cleanup is not counted.
        const cfg::ProgramParts parts = py::unwrap(cfg::load_program_json_prefixed(text, grid, std::nullopt));
        const auto t1 = std::chrono::steady_clock::now();
        // The minimum over runs is kept, in seconds.
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return py::from_f64(best);
}

namespace dc = qv::synthesis::design_config;

// design_apply_flags(flags, layer_state): the layer state after the flag map.
constexpr char kDesignApplyFlagsSignature[] = "design_apply_flags(flags, layer_state)";

py::Ref design_apply_flags(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDesignApplyFlagsSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const json::Value flags = py::py_to_json(a[0]);
    st::Layer layer = py::unwrap(st::layer_from_state(py::py_to_json(a[1])));
    // flags must be an object; its members are the flag map applied to the layer in place.
    py::unwrap(dc::apply_flag_map(*flags.members(), layer));
    return py::json_to_py(py::unwrap(st::layer_to_state(layer)));
}

// design_half_space(library, n_wavelengths, rows, name, default_index): the
// fixed row as a dict (library: {key: [complex, ...]}).
constexpr char kDesignHalfSpaceSignature[] = "design_half_space(library, n_wavelengths, rows, name, default_index)";

py::Ref design_half_space(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDesignHalfSpaceSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    // A non-dict library is refused with TypeError before any entry is read.
    if (!PyDict_Check(a[0])) py::raise_type_error("library must be a dict");
    dc::LibraryTable library;
    for (const py::DictEntry& e : py::dict_entries(a[0])) {
        std::string name = py::to_string(e.key.get(), "library");
        qv::synthesis::NkRow row;
        // Each value may be any sequence; it is turned into a tuple and each item converted to
        // complex.
        py::Ref seq = py::check_ref(PySequence_Tuple(e.value.get()));
        for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i)
            row.push_back(py::to_complex(PyTuple_GetItem(seq.get(), i), "library"));
        library.emplace(std::move(name), std::move(row));
    }
    const std::size_t n = py::to_usize(a[1], "n_wavelengths");
    const json::Value rows_json = py::py_to_json(a[2]);
    qv::vec<cfg::LayerRow> rows;
    for (const json::Value& r : *rows_json.array_items()) rows.push_back(py::unwrap(cfg::LayerRow::from_json(r)));
    const std::string name = py::to_string(a[3], "name");
    const std::complex<double> def = py::to_complex(a[4], "default_index");
    // A failing half_space_spec ends the call with its error.
    const qv::synthesis::LayerSpec spec = py::unwrap(dc::half_space_spec(library, n, rows, name, def));
    py::Ref nk = py::check_ref(PyList_New(0));
    // The spec's index becomes a list of Python complexes, one per wavelength.
    for (const auto& z : spec.index()) py::check_status(PyList_Append(nk.get(), py::from_complex(z.real(), z.imag()).get()));
    py::Ref out = py::check_ref(PyDict_New());
    py::check_status(PyDict_SetItemString(out.get(), "material", py::from_string(spec.name()).get()));
    py::check_status(PyDict_SetItemString(out.get(), "nk", nk.get()));
    py::check_status(PyDict_SetItemString(out.get(), "thickness", py::from_f64(spec.thickness).get()));
    py::check_status(PyDict_SetItemString(out.get(), "rough_type", py::from_i64(spec.rough_type).get()));
    py::check_status(PyDict_SetItemString(out.get(), "rough_val", py::from_f64(spec.rough_val).get()));
    py::check_status(PyDict_SetItemString(out.get(), "coherent", py::from_bool(spec.coherent).get()));
    py::check_status(PyDict_SetItemString(out.get(), "optimize", py::from_bool(spec.optimize).get()));
    py::check_status(PyDict_SetItemString(out.get(), "needle", py::from_bool(spec.needle).get()));
    return out;
}

// design_background(layer_states): the background set, sorted.
constexpr char kDesignBackgroundSignature[] = "design_background(layer_states)";

py::Ref design_background(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kDesignBackgroundSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const json::Value states = py::py_to_json(a[0]);
    qv::vec<st::Layer> layers;
    for (const json::Value& v : *states.array_items()) layers.push_back(py::unwrap(st::layer_from_state(v)));
    json::Value out = json::Value::array();
    // The names are returned in the order background_set yields them.
    for (const std::string& n : dc::background_set(layers)) out.push(n);
    return py::json_to_py(out);
}

// The macro stringizes the function name, so each hook's Python name equals its C++ name.
#define QV_HOOK(name, sigtext, doc) quorvel_hooks::add(py::method_def(#name, py::entry<name>, sigtext, doc))
// Registered in this order; because of &&, a failed add skips the hooks after it.
const bool config_registered =
    QV_HOOK(config_read, kConfigReadSignature, "A configuration record read and written back.") &&
    QV_HOOK(config_build_group, kConfigBuildGroupSignature, "build_group of a group row.") &&
    QV_HOOK(config_spec, kConfigSpecSignature, "spec_from_def of a material definition.") &&
    QV_HOOK(config_apply_row, kConfigApplyRowSignature, "apply_row onto a layer state.") &&
    QV_HOOK(config_load, kConfigLoadSignature, "A program loaded and summarised.") &&
    QV_HOOK(design_apply_flags, kDesignApplyFlagsSignature, "apply_flag_map onto a layer state.") &&
    QV_HOOK(design_half_space, kDesignHalfSpaceSignature, "The half-space row of a design request.") &&
    QV_HOOK(design_background, kDesignBackgroundSignature, "The background set of graded pinned films.") &&
    QV_HOOK(config_load_seconds, kConfigLoadSecondsSignature, "Best seconds of a program load.") &&
    QV_HOOK(config_load_sections, kConfigLoadSectionsSignature, "A program loaded section by section.");
#undef QV_HOOK

}  // namespace
