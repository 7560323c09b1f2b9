// Test hooks for the coating model's pieces without a Python face of their
// own: coded enumerations, the issue gate, layer checks and state maps, the
// gradient and inhomogeneity-mode records, and structures with their
// expansion into solver rows.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "bind/args.hpp"
#include "bind/containers.hpp"
#include "bind/index_row.hpp"
#include "bind/json.hpp"
#include "core/format.hpp"
#include "core/json/json.hpp"
#include "structure/expansion.hpp"
#include "structure/enums.hpp"
#include "structure/error_draws.hpp"
#include "structure/gradient.hpp"
#include "structure/layer.hpp"
#include "structure/layer_state.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace st = qv::structure;

// Builds a new Python list holding one (message, warning) tuple per issue, in the order the issues
// are stored; an empty Issues gives an empty list. PyTuple_Pack and PyList_Append take their own
// references, so the local Refs can drop theirs at the end of each pass.
py::Ref issues_to_py(const st::Issues& issues) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::ValidationIssue& i : issues) {
        py::Ref msg = py::from_string(i.message);
        py::Ref warn = py::from_bool(i.warning);
        py::Ref pair = py::check_ref(PyTuple_Pack(2, msg.get(), warn.get()));
        py::check_status(PyList_Append(out.get(), pair.get()));
    }
    return out;
}

// structure_code(type, code): the code back, or ValueError with the conversion's text.
constexpr char kHookStructureCodeSignature[] = "structure_code(type, code)";

// Converts the code through the named enumeration's from_i64 conversion and back through code_of.
// A code the conversion rejects is raised by py::unwrap, and a type name outside the four listed
// raises ValueError.
py::Ref structure_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureCodeSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string type = py::to_string(a[0], "type");
    const std::int64_t code = py::to_i64(a[1], "code");
    // Starts at 0 so the value is defined on every path, including the branch that raises.
    std::int32_t back = 0;
    if (type == "LayerType") back = st::code_of(py::unwrap(st::layer_type_from_i64(code)));
    else if (type == "RoughnessType") back = st::code_of(py::unwrap(st::roughness_type_from_i64(code)));
    else if (type == "ErrorType") back = st::code_of(py::unwrap(st::error_type_from_i64(code)));
    else if (type == "BlockKind") back = st::code_of(py::unwrap(st::block_kind_from_i64(code)));
    else py::raise_value_error("structure_code: unknown type " + type);
    return py::from_i64(back);
}

// issue_gate(prefix, issues): None, or ValueError with the gate's text.
constexpr char kHookIssueGateSignature[] = "issue_gate(prefix, issues)";

// The issues argument must convert to a JSON array of two-element arrays of (string, bool), e.g.
// [["thin layer", true]]. The array_items, string and boolean results are dereferenced directly,
// so the input must have exactly that shape. The gate's failure is raised through unwrap, and
// success returns None.
py::Ref issue_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookIssueGateSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string prefix = py::to_string(a[0], "prefix");
    st::Issues issues;
    const json::Value v = py::py_to_json(a[1]);
    for (const json::Value& item : *v.array_items()) {
        const auto& pair = *item.array_items();
        issues.push_back({std::string(*pair[0].string()), *pair[1].boolean()});
    }
    py::unwrap(st::ValidationIssue::gate(prefix, issues));
    return py::Ref::borrow(Py_None);
}

// Turns a Python state map into JSON and reads a Layer from it; a rejected state is raised through
// unwrap. layer_issues, layer_state and layer_sub_layer_count all read their layer here.
st::Layer layer_arg(PyObject* state) { return py::unwrap(st::layer_from_state(py::py_to_json(state))); }

// layer_issues(state, context): [(message, warning), ...] of the layer read from its state map.
constexpr char kHookLayerIssuesSignature[] = "layer_issues(state, context)";

// The context string is handed unchanged to property_issues, and the issues come back as (message,
// warning) tuples.
py::Ref layer_issues(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookLayerIssuesSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const st::Layer layer = layer_arg(a[0]);
    return issues_to_py(layer.property_issues(py::to_string(a[1], "context")));
}

// layer_state(state): the state map written back from the layer read from `state`.
constexpr char kHookLayerStateSignature[] = "layer_state(state)";

// Reads the layer and writes it straight back, so any difference between input and output shows
// what layer_from_state and layer_to_state change. A failure in either direction raises.
py::Ref layer_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookLayerStateSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::json_to_py(py::unwrap(st::layer_to_state(layer_arg(a[0]))));
}

// layer_sub_layer_count(state): the sub-layer count of the layer's profile.
constexpr char kHookLayerSubLayerCountSignature[] = "layer_sub_layer_count(state)";

// The count comes from st::sub_layer_count on the freshly read layer and is returned as an
// unsigned Python int.
py::Ref layer_sub_layer_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookLayerSubLayerCountSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::from_u64(st::sub_layer_count(layer_arg(a[0])));
}

// Reads `doc` (JSON text) directly from text or parsed first, with `read`.
template <class T, class ReadFn>
T read_doc(PyObject* doc, PyObject* from_text_arg, ReadFn read) {
    // A null flag counts as from_text=True, which matches the signature default. gradient_check
    // and gradient_mix pass nullptr so that they always take the text path.
    const bool from_text = from_text_arg == nullptr || py::to_bool(from_text_arg, "from_text");
    const std::string text = py::to_string(doc, "doc");
    // T must be default-constructible, because out is filled later either inside the callback or
    // by assignment.
    T out{};
    if (from_text) {
        // On the text path, read_text hands an Input to the callback. QV_ASSIGN_OR_RETURN stores
        // the read value in out, which is captured by reference, or returns the read error as the
        // status that unwrap then raises.
        py::unwrap(json::read_text(text, [&](json::Input& in) -> qv::Status {
            QV_ASSIGN_OR_RETURN(out, read(in));
            return {};
        }));
    } else {
        // The other path parses the whole text into a Value first and reads from an Input over it,
        // so one document can be put through both readers. A parse error raises before any read
        // happens.
        const json::Value v = py::unwrap(json::parse(text));
        json::Input in(v);
        out = py::unwrap(read(in));
    }
    return out;
}

// gradient_read(doc, from_text=True): the gradient's written JSON form, as Python values.
constexpr char kHookGradientReadSignature[] = "gradient_read(doc, from_text=True)";

// When read_optional yields no spec, the hook returns None. Otherwise it returns the spec's
// to_json, and a failure there also raises.
py::Ref gradient_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookGradientReadSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto spec = read_doc<std::optional<st::GradientSpec>>(
        a[0], a[1], [](json::Input& in) { return st::GradientSpec::read_optional(in); });
    if (!spec) return py::Ref::borrow(Py_None);
    return py::json_to_py(py::unwrap(spec->to_json()));
}

// gradient_check(doc, inhomogen=False): (expansion_error or None, issues).
constexpr char kHookGradientCheckSignature[] = "gradient_check(doc, inhomogen=False)";

py::Ref gradient_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookGradientCheckSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // inhomogen is False unless it is passed explicitly; it is handed to expansion_error only.
    const bool inhomogen = a.given(1) && py::to_bool(a[1], "inhomogen");
    const auto spec = read_doc<st::GradientSpec>(a[0], nullptr, [](json::Input& in) { return st::GradientSpec::read(in); });
    // expansion_error returns an optional string, and an empty optional becomes None in the first
    // slot of the result. The issues are collected independently of it, so both slots can be
    // filled at once.
    const auto err = spec.expansion_error(inhomogen);
    py::Ref first = err ? py::from_string(*err) : py::Ref::borrow(Py_None);
    py::Ref issues = issues_to_py(spec.issues());
    return py::check_ref(PyTuple_Pack(2, first.get(), issues.get()));
}

// inh_mode_read(doc, from_text=True): the mode's written JSON form.
constexpr char kHookInhModeReadSignature[] = "inh_mode_read(doc, from_text=True)";

// The mode is read through read_doc, so from_text picks the reader as in gradient_read. The result
// is the mode's to_json, converted to Python values.
py::Ref inh_mode_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookInhModeReadSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto mode = read_doc<st::InhMode>(a[0], a[1], [](json::Input& in) { return st::InhMode::read(in); });
    return py::json_to_py(mode.to_json());
}

// Accepts any Python iterable and converts each item with to_complex; the name argument appears in
// conversion errors. Steal makes sure each item's reference is dropped, even when to_complex
// throws. PyIter_Next returns null both at the end and on error, so PyErr_Occurred tells the two
// apart.
qv::vec<st::Nk> complex_list(PyObject* o, const char* name) {
    qv::vec<st::Nk> out;
    py::Ref it = py::check_ref(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.get())) {
        py::Ref hold = py::Ref::steal(item);
        out.push_back(py::to_complex(item, name));
    }
    if (PyErr_Occurred()) throw py::PyErrSet();
    return out;
}

// gradient_mix(rule_doc, inclusion, host, f): the mixed index row as a list of complex.
constexpr char kHookGradientMixSignature[] = "gradient_mix(rule_doc, inclusion, host, f)";

// The rule is always read from JSON text. The inclusion and host rows and the float f go to
// mix_row unchanged, and each complex in the resulting row becomes a Python complex, in order.
py::Ref gradient_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookGradientMixSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const auto rule = read_doc<st::MixRule>(a[0], nullptr, [](json::Input& in) { return st::MixRule::read(in); });
    const auto inc = complex_list(a[1], "inclusion");
    const auto host = complex_list(a[2], "host");
    const auto row = st::mix_row(rule, inc, host, py::to_f64(a[3], "f"));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::Nk& z : row) {
        py::Ref c = py::from_complex(z.real(), z.imag());
        py::check_status(PyList_Append(out.get(), c.get()));
    }
    return out;
}

// The registrations are chained with && as well, so registration stops at the first add that
// returns false.
const bool registered =
    quorvel_hooks::add(py::method_def("structure_code", py::entry<structure_code>, kHookStructureCodeSignature,
                                      "Converts a coded-enumeration value.")) &&
    quorvel_hooks::add(py::method_def("issue_gate", py::entry<issue_gate>, kHookIssueGateSignature,
                                      "The general validation-issue gate.")) &&
    quorvel_hooks::add(py::method_def("layer_issues", py::entry<layer_issues>, kHookLayerIssuesSignature,
                                      "Property issues of a layer given by its state map.")) &&
    quorvel_hooks::add(py::method_def("layer_state", py::entry<layer_state>, kHookLayerStateSignature,
                                      "Reads a layer state map and writes it back.")) &&
    quorvel_hooks::add(py::method_def("layer_sub_layer_count", py::entry<layer_sub_layer_count>,
                                      kHookLayerSubLayerCountSignature, "Sub-layers of a layer's profile.")) &&
    quorvel_hooks::add(py::method_def("gradient_read", py::entry<gradient_read>, kHookGradientReadSignature,
                                      "Reads an optional gradient spec and writes it back.")) &&
    quorvel_hooks::add(py::method_def("gradient_check", py::entry<gradient_check>,
                                      kHookGradientCheckSignature,
                                      "expansion_error and issues of a gradient spec.")) &&
    quorvel_hooks::add(py::method_def("inh_mode_read", py::entry<inh_mode_read>, kHookInhModeReadSignature,
                                      "Reads an inhomogeneity mode and writes it back.")) &&
    quorvel_hooks::add(py::method_def("gradient_mix", py::entry<gradient_mix>,
                                      kHookGradientMixSignature, "mix_row of a mixing rule."));

}  // namespace

// ---- structures and their expansion, over a core DictProvider built from
// {name: [[re, im], ...] | {"model": .., "params": ..}}

namespace {

namespace pv = qv::structure::providers;
namespace ex = qv::structure::expansion;

// Copies the JSON string into a std::string; v must hold a string.
std::string text(const json::Value& v) { return std::string(v.string()->data(), v.string()->size()); }

// v must be an array of numbers; the numbers are copied out in order.
qv::vec<double> doubles(const json::Value& v) {
    qv::vec<double> out;
    for (const json::Value& x : *v.array_items()) out.push_back(*x.number());
    return out;
}

// materials: {name: [[re, im], ...] | {"model": .., "params": ..}}; grid: list or None.
pv::DictProvider provider_arg(PyObject* materials, PyObject* grid) {
    // Each material is either an array of [re, im] pairs, which becomes an nk entry (e.g. {"A":
    // [[1.5, 0.0], [1.6, 0.01]]} is a two-point row), or an object read as a MaterialSpec. A spec
    // that from_json rejects raises.
    pv::EntryMap entries;
    const json::Value m = py::py_to_json(materials);
    for (const auto& [name, value] : *m.members()) {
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
    std::optional<pv::Grid> g;
    // A null or None grid leaves the provider without a grid. Otherwise the grid is read as a list
    // of numbers.
    if (grid != nullptr && grid != Py_None) g = doubles(py::py_to_json(grid));
    return pv::DictProvider(std::move(entries), std::move(g));
}

// A group from a dict of its field names (absent fields keep the new-group values).
st::Group group_arg(const std::string& key, const json::Value& d) {
    // Starts from the defaults of Group(key), and each field found in d overwrites the default, so
    // a missing key keeps the default value.
    st::Group g(key);
    // NaN and infinities arrive as null (JSON has no number for them): read as NaN.
    auto num = [&](const char* k, double& f) {
        // number() gives an empty optional for null, and that becomes quiet NaN. A key that is
        // absent leaves the field as it was.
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
        // error_mask must hold at least six entries and optimization_mask at least seven, because
        // the entries are indexed directly. Each value is cast to int32, which drops any fraction.
        for (std::size_t i = 0; i < 6; ++i) g.error_mask[i] = static_cast<std::int32_t>(*(*v->array_items())[i].number());
    }
    if (const json::Value* v = d.find("optimization_mask")) {
        for (std::size_t i = 0; i < 7; ++i) {
            g.optimization_mask[i] = static_cast<std::int32_t>(*(*v->array_items())[i].number());
        }
    }
    // Looks up per-channel keys formed as the channel name plus a suffix, e.g. "n_error_type" and
    // "n_error_params". channel_from_name is dereferenced, so each listed name must be a known
    // channel.
    for (const char* ch : {"thickness", "n", "k", "roughness", "inh_delta", "interface"}) {
        const st::Channel c = *st::channel_from_name(ch);
        if (const json::Value* v = d.find(std::string(ch) + "_error_type")) {
            // The number is cast to int64 and converted to an ErrorType, and an unknown code
            // raises.
            g.error_type(c) = py::unwrap(st::error_type_from_i64(static_cast<std::int64_t>(*v->number())));
        }
        if (const json::Value* v = d.find(std::string(ch) + "_error_params")) {
            g.error_params(c) = py::unwrap(st::ErrorParams::deserialize(*v));
        }
    }
    return g;
}

// Layers are read from state maps in list order. groups, when it is given and not None, is a dict
// from group key to field dict, and each group is wrapped by make_shared_group under its key.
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

py::Ref list_of(std::span<const double> xs) {
    py::Ref out = py::check_ref(PyList_New(0));
    // The temporary from_f64 Ref is released once the append returns, and the list holds its own
    // reference.
    for (double x : xs) py::check_status(PyList_Append(out.get(), py::from_f64(x).get()));
    return out;
}

// PyDict_SetItemString adds its own reference, so the Ref taken by value drops its reference when
// put returns.
void put(PyObject* d, const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(d, key, v.get())); }

// The indices are stored flat and row-major: row r at wavelength j is indices[r * n_wavelengths +
// j]. For example, with 3 wavelengths, row 1 at wavelength 2 is element 5. The per-row flags and
// rough types are read for each of the n_rows() rows, and each span becomes its debug() string.
py::Ref arrays_to_py(const ex::SolverArrays& sa, std::span<const ex::Span> spans) {
    py::Ref out = py::check_ref(PyDict_New());
    put(out.get(), "thicknesses", list_of(sa.thicknesses));
    py::Ref rows = py::check_ref(PyList_New(0));
    for (std::size_t r = 0; r < sa.n_rows(); ++r) {
        py::Ref row = py::check_ref(PyList_New(0));
        for (std::size_t j = 0; j < sa.n_wavelengths; ++j) {
            const auto& v = sa.indices[r * sa.n_wavelengths + j];
            py::check_status(PyList_Append(row.get(), py::from_complex(v.real(), v.imag()).get()));
        }
        py::check_status(PyList_Append(rows.get(), row.get()));
    }
    put(out.get(), "indices", rows);
    py::Ref flags = py::check_ref(PyList_New(0));
    py::Ref types = py::check_ref(PyList_New(0));
    for (std::size_t r = 0; r < sa.n_rows(); ++r) {
        py::check_status(PyList_Append(flags.get(), py::from_i64(sa.incoherent_flags[r]).get()));
        py::check_status(PyList_Append(types.get(), py::from_i64(sa.rough_types[r]).get()));
    }
    put(out.get(), "incoherent_flags", flags);
    put(out.get(), "rough_types", types);
    put(out.get(), "rough_vals", list_of(sa.rough_vals));
    py::Ref sp = py::check_ref(PyList_New(0));
    for (const ex::Span& s : spans) py::check_status(PyList_Append(sp.get(), py::from_string(s.debug()).get()));
    put(out.get(), "spans", sp);
    return out;
}

// structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None,
//                  apply_errors=False, provider_grid=True)
constexpr char kHookStructureExpandSignature[] = "structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None, apply_errors=False, "
        "provider_grid=True)";

// The argument slots are 0 layers, 1 materials, 2 grid, 3 groups, 4 inverted, 5 seed, 6
// apply_errors and 7 provider_grid. The structure, provider and grid are built first. Then
// inverted, seed and apply_errors adjust the entries and the draw, and expand runs once.
py::Ref structure_expand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureExpandSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    // provider_grid defaults to True. When it is False, the provider is built without a grid,
    // while expand still receives the grid read from slot 2.
    const bool provider_grid = !a.given(7) || py::to_bool(a[7], "provider_grid");
    const pv::DictProvider provider = provider_arg(a[1], provider_grid ? a[2] : nullptr);
    const qv::vec<double> grid = doubles(py::py_to_json(a[2]));
    qv::vec<ex::LogicalEntry> entries = s.entries();
    // inverted must hold one bool per logical entry, in entry order, and it overwrites each
    // entry's inverted flag.
    if (a.given(4) && a[4] != Py_None) {
        const json::Value inv = py::py_to_json(a[4]);
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].inverted = *(*inv.array_items()).at(i).boolean();
    }
    ex::DrawChoice draw;
    // Without a seed, DrawChoice keeps its default seed. apply_errors is False unless it is
    // passed.
    if (a.given(5) && a[5] != Py_None) draw.seed = py::to_u64(a[5], "seed");
    draw.apply_errors = a.given(6) && py::to_bool(a[6], "apply_errors");
    // expand returns the solver arrays and the spans as a pair, and any expansion failure raises.
    auto e = py::unwrap(ex::expand(entries, provider, grid, s.snapshot_groups(), draw));
    return arrays_to_py(e.first, e.second);
}


// structure_expand_seconds(layers, materials, grid, repeat=1): (rows, best
// seconds of the expansion alone) for timing the model layer.
constexpr char kHookStructureExpandSecondsSignature[] = "structure_expand_seconds(layers, materials, grid, repeat=1)";
// Entries and the group snapshot are built once before the loop, so only expand is inside the
// timed interval. best starts at 1e300 so that the first run replaces it. With repeat 0 the loop
// never runs and the hook returns (0, 1e300).
py::Ref structure_expand_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureExpandSecondsSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], nullptr);
    const pv::DictProvider provider = provider_arg(a[1], a[2]);
    const qv::vec<double> grid = doubles(py::py_to_json(a[2]));
    // repeat defaults to 1.
    const std::size_t repeat = a.given(3) ? py::to_usize(a[3], "repeat") : 1;
    const auto entries = s.entries();
    const auto groups = s.snapshot_groups();
    double best = 1e300;
    std::size_t rows = 0;
    for (std::size_t k = 0; k < repeat; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        // A default DrawChoice is passed, so the timed expansion uses the default draw settings.
        auto e = py::unwrap(ex::expand(entries, provider, grid, groups, {}));
        const auto t1 = std::chrono::steady_clock::now();
        // rows keeps the count from the last run, and best keeps the shortest run.
        rows = e.first.n_rows();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return py::tuple_of({py::from_u64(rows), py::from_f64(best)});
}

// complex_array(value, material): the index row of a NumPy array.
constexpr char kHookComplexArraySignature[] = "complex_array(value, material)";
// py::complex_array does the array conversion, and the material name is passed along for its
// messages. The resulting row comes back as a list of Python complex numbers.
py::Ref complex_array_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookComplexArraySignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto row = py::complex_array(a[0], py::to_string(a[1], "material"));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const auto& v : row) py::check_status(PyList_Append(out.get(), py::from_complex(v.real(), v.imag()).get()));
    return out;
}

// structure_validate(layers, materials=None, grid=None, groups=None): [(message, warning)].
constexpr char kHookStructureValidateSignature[] = "structure_validate(layers, materials=None, grid=None, groups=None)";

// Without materials (absent or None), validation runs with a null provider. With materials, the
// grid argument goes to provider_arg, which also accepts None.
py::Ref structure_validate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureValidateSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    if (!a.given(1) || a[1] == Py_None) return issues_to_py(s.validate(nullptr));
    const pv::DictProvider provider = provider_arg(a[1], a[2]);
    return issues_to_py(s.validate(&provider));
}

// structure_gate(issues): the warnings, or ValueError.
constexpr char kHookStructureGateSignature[] = "structure_gate(issues)";

// Takes issues in the same [message, warning] shape as issue_gate. On success, the warnings that
// Structure::gate returns come back as a list of strings; a failing gate raises through unwrap.
py::Ref structure_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureGateSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    st::Issues issues;
    const json::Value v = py::py_to_json(a[0]);
    for (const json::Value& item : *v.array_items()) {
        issues.push_back({text((*item.array_items())[0]), *(*item.array_items())[1].boolean()});
    }
    const auto warnings = py::unwrap(st::Structure::gate(issues));
    py::Ref out = py::check_ref(PyList_New(0));
    for (const std::string& w : warnings) py::check_status(PyList_Append(out.get(), py::from_string(w).get()));
    return out;
}

// structure_total_sub_layers(layers, materials=None, grid=(), groups=None)
constexpr char kHookStructureTotalSubLayersSignature[] = "structure_total_sub_layers(layers, materials=None, grid=None, groups=None)";

// The grid becomes an empty vector when it is absent or None, and that vector goes to
// total_sub_layers whether or not a provider is built.
py::Ref structure_total_sub_layers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureTotalSubLayersSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[3]);
    const qv::vec<double> grid = a.given(2) && a[2] != Py_None ? doubles(py::py_to_json(a[2])) : qv::vec<double>{};
    if (!a.given(1) || a[1] == Py_None) return py::from_u64(s.total_sub_layers(nullptr, grid));
    const pv::DictProvider provider = provider_arg(a[1], a[2]);
    return py::from_u64(s.total_sub_layers(&provider, grid));
}

// Writes each layer back through layer_to_state. For each group it writes only group_name and the
// seven numeric factors and summands, so masks and error settings read by group_arg do not appear
// here.
py::Ref structure_state(const st::Structure& s) {
    py::Ref out = py::check_ref(PyDict_New());
    py::Ref layers = py::check_ref(PyList_New(0));
    for (const st::Layer& l : s.layers) {
        py::check_status(PyList_Append(layers.get(), py::json_to_py(py::unwrap(st::layer_to_state(l))).get()));
    }
    put(out.get(), "layers", layers);
    py::Ref groups = py::check_ref(PyDict_New());
    for (const auto& [key, cell] : s.groups) {
        // read() gives the group's current value, which is read through ->.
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
constexpr char kHookStructureBakeFilmsSignature[] = "structure_bake_films(layers, groups=None)";

// bake_films changes s in place. The hook returns the count from bake_films together with the
// state of s afterwards, and a failure raises.
py::Ref structure_bake_films(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureBakeFilmsSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    st::Structure s = structure_arg(a[0], a[1]);
    const std::size_t n = py::unwrap(s.bake_films());
    return py::check_ref(PyTuple_Pack(2, py::from_u64(n).get(), structure_state(s).get()));
}

// structure_bake_materials(layers, materials, grid, groups, shelf=None): (renamed, state, shelf names).
constexpr char kHookStructureBakeMaterialsSignature[] = "structure_bake_materials(layers, materials, grid, groups=None, shelf=None)";

// The source provider is built without a grid. shelf is an empty DictProvider unless one is
// passed, and bake_materials receives it non-const. The result has four items: the old-to-new name
// map, the structure state after baking, each shelf material evaluated on the grid, and whether
// the shelf holds a grid.
py::Ref structure_bake_materials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureBakeMaterialsSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    st::Structure s = structure_arg(a[0], a[3]);
    const pv::DictProvider source = provider_arg(a[1], nullptr);
    pv::DictProvider shelf = a.given(4) && a[4] != Py_None ? provider_arg(a[4], nullptr) : pv::DictProvider();
    const qv::vec<double> grid = doubles(py::py_to_json(a[2]));
    const auto renamed = py::unwrap(s.bake_materials(grid, source, shelf));
    py::Ref map = py::check_ref(PyDict_New());
    for (const auto& [o, n] : renamed) py::check_status(PyDict_SetItemString(map.get(), o.c_str(), py::from_string(n).get()));
    py::Ref shelf_rows = py::check_ref(PyDict_New());
    for (const auto& name : shelf.names()) {
        const std::string k(name.data(), name.size());
        // Each shelf material is evaluated on the grid given to the hook, and a failure to produce
        // the row raises.
        auto row = py::unwrap(shelf.nk(k, grid));
        py::Ref l = py::check_ref(PyList_New(0));
        for (const auto& v : row) py::check_status(PyList_Append(l.get(), py::from_complex(v.real(), v.imag()).get()));
        py::check_status(PyDict_SetItemString(shelf_rows.get(), k.c_str(), l.get()));
    }
    py::Ref has_grid = py::from_bool(shelf.grid().has_value());
    return py::check_ref(PyTuple_Pack(4, map.get(), structure_state(s).get(), shelf_rows.get(), has_grid.get()));
}

// structure_optimization_entries(layers, groups=None)
constexpr char kHookStructureOptimizationEntriesSignature[] = "structure_optimization_entries(layers, groups=None)";

// Returns the indices from optimization_entries, in order, as Python ints.
py::Ref structure_optimization_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookStructureOptimizationEntriesSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const st::Structure s = structure_arg(a[0], a[1]);
    py::Ref out = py::check_ref(PyList_New(0));
    for (std::size_t i : s.optimization_entries()) py::check_status(PyList_Append(out.get(), py::from_u64(i).get()));
    return out;
}

// Takes one name and returns the string that derive_table_name produces from it.
constexpr char kHookDeriveTableNameSignature[] = "derive_table_name(name)";

py::Ref derive_table_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kHookDeriveTableNameSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::from_string(st::derive_table_name(py::to_string(a[0], "name")));
}

// A generator that hands out the given words in order and counts them; a
// draw beyond the script is an error.
class ScriptedWords final : public st::WordSource {
public:
    // The script is taken by value and moved in, and the count of words handed out starts at zero.
    explicit ScriptedWords(std::vector<std::uint64_t> words) : words_(std::move(words)) {}
    // Hands out the scripted words in order and counts each one. With the words [7, 9], the first
    // two calls return 7 and 9, the third throws InternalError, and used() stays 2.
    std::uint64_t next_u64() override {
        if (used_ >= words_.size()) throw qv::InternalError("scripted words exhausted");
        return words_[used_++];
    }
    // Any draw that asks this source for a normal sample fails with InternalError.
    double standard_normal() override { throw qv::InternalError("scripted words give no normal samples"); }
    // The number of words handed out so far, which error_draw returns next to the result.
    std::size_t used() const { return used_; }

private:
    std::vector<std::uint64_t> words_;
    // Index of the next word to hand out, and also the count that has been used.
    std::size_t used_ = 0;
};

// error_draw(words, op, *args): (result, words used). op: "uniform" (h),
// "gauss" (mean, sd), "apply" (type, params dict, x), "channel" (type, params dict).
py::Ref error_draw(PyObject*, PyObject* args) {
    // This is a METH_VARARGS function, so the tuple is unpacked by hand, and fewer than two
    // arguments raises TypeError. The op decides how many more arguments are read: uniform reads
    // one, gauss two, apply three, and any other op two, through channel_draws.
    const Py_ssize_t n = PyTuple_Size(args);
    if (n < 2) py::raise_type_error("error_draw(words, op, *args)");
    std::vector<std::uint64_t> words;
    // words may be any sequence. PySequence_Tuple returns a new reference that seq owns, and each
    // element must convert to an unsigned 64-bit int.
    py::Ref seq = py::check_ref(PySequence_Tuple(PyTuple_GetItem(args, 0)));
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) words.push_back(py::to_u64(PyTuple_GetItem(seq.get(), i), "words"));
    ScriptedWords gen(std::move(words));
    const std::string op = py::to_string(PyTuple_GetItem(args, 1), "op");
    auto arg = [&](Py_ssize_t i) { return PyTuple_GetItem(args, i); };
    py::Ref result;
    if (op == "uniform") {
        result = py::from_f64(st::uniform_draw(gen, py::to_f64(arg(2), "h")));
    } else if (op == "gauss") {
        result = py::from_f64(st::gauss_draw(gen, py::to_f64(arg(2), "mean"), py::to_f64(arg(3), "sd")));
    } else {
        // The apply and channel ops share this path. The type code is converted from an int32, and
        // the params dict is deserialized into ErrorParams, with a rejection of either raising.
        const st::ErrorType type = py::unwrap(st::error_type_from_i32(py::to_i32(arg(2), "type")));
        const st::ErrorParams p = py::unwrap(st::ErrorParams::deserialize(py::py_to_json(arg(3))));
        if (op == "apply") {
            result = py::from_f64(st::apply_error(type, p, gen, py::to_f64(arg(4), "x")));
        } else {
            const auto [alpha, rho] = st::channel_draws(type, p, gen);
            result = py::tuple_of({py::from_f64(alpha), py::from_f64(rho)});
        }
    }
    // Returns the result with the number of words consumed, so a test can check how many words
    // each kind of draw uses.
    return py::tuple_of({std::move(result), py::from_u64(gen.used())});
}

// A noexcept entry point for the varargs hook. The guard is given nullptr as its failure value,
// and on success release hands the new reference over to the interpreter.
PyObject* error_draw_entry(PyObject* self, PyObject* args) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* { return error_draw(self, args).release(); });
}

// A plain PyMethodDef, because py::entry here is used only with the fastcall-style hooks that
// carry a signature. It is registered by address.
PyMethodDef error_draw_def = {"error_draw", error_draw_entry, METH_VARARGS,
                              "error_draw(words, op, *args): one error draw from scripted words."};

// Stringifies the function name, so the Python name is always the same as the C++ function name.
#define QV_HOOK(name, sigtext, doc) quorvel_hooks::add(py::method_def(#name, py::entry<name>, sigtext, doc))

// The additions are chained with &&, so registration stops at the first add that returns false.
// The chain runs while this namespace-scope constant is initialised.
const bool structure_registered =
    quorvel_hooks::add(&error_draw_def) &&
    QV_HOOK(structure_expand,
            "structure_expand(layers, materials, grid, groups=None, inverted=None, seed=None, apply_errors=False, "
            "provider_grid=True)",
            "Expands layers (state maps) over a dictionary provider into solver rows.") &&
    QV_HOOK(structure_expand_seconds, kHookStructureExpandSecondsSignature,
            "Rows and best time in seconds of a nominal expansion.") &&
    quorvel_hooks::add(py::method_def("complex_array", py::entry<complex_array_hook>, kHookComplexArraySignature,
                                      "The index row of a 1-D complex128 or float64 array.")) &&
    QV_HOOK(structure_validate, kHookStructureValidateSignature,
            "Validation issues of a structure.") &&
    QV_HOOK(structure_gate, kHookStructureGateSignature, "The structure gate.") &&
    QV_HOOK(structure_total_sub_layers, kHookStructureTotalSubLayersSignature,
            "Row count of a structure.") &&
    QV_HOOK(structure_bake_films, kHookStructureBakeFilmsSignature, "bake_films of a structure.") &&
    QV_HOOK(structure_bake_materials, kHookStructureBakeMaterialsSignature,
            "bake_materials of a structure.") &&
    QV_HOOK(structure_optimization_entries, kHookStructureOptimizationEntriesSignature,
            "Optimisation entries of a structure.") &&
    QV_HOOK(derive_table_name, kHookDeriveTableNameSignature, "The new name bake_materials derives.");

}  // namespace
