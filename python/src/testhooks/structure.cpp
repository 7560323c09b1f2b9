// Test hooks for the coating model's records without a Python face of their
// own: coded enumerations, the issue gate, layer checks and state maps, and
// the gradient and inhomogeneity-mode records.
#include <string>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "core/json/json.hpp"
#include "structure/enums.hpp"
#include "structure/gradient.hpp"
#include "structure/layer.hpp"
#include "structure/layer_state.hpp"
#include "structure/validation.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace st = qv::structure;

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
py::Ref structure_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("structure_code(type, code)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string type = py::to_string(a[0], "type");
    const std::int64_t code = py::to_i64(a[1], "code");
    std::int32_t back = 0;
    if (type == "LayerType") back = st::code_of(py::unwrap(st::layer_type_from_i64(code)));
    else if (type == "RoughnessType") back = st::code_of(py::unwrap(st::roughness_type_from_i64(code)));
    else if (type == "ErrorType") back = st::code_of(py::unwrap(st::error_type_from_i64(code)));
    else if (type == "BlockKind") back = st::code_of(py::unwrap(st::block_kind_from_i64(code)));
    else py::raise_value_error("structure_code: unknown type " + type);
    return py::from_i64(back);
}

// issue_gate(prefix, issues): None, or ValueError with the gate's text.
py::Ref issue_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("issue_gate(prefix, issues)");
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

st::Layer layer_arg(PyObject* state) { return py::unwrap(st::layer_from_state(py::py_to_json(state))); }

// layer_issues(state, context): [(message, warning), ...] of the layer read from its state map.
py::Ref layer_issues(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("layer_issues(state, context)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const st::Layer layer = layer_arg(a[0]);
    return issues_to_py(layer.property_issues(py::to_string(a[1], "context")));
}

// layer_state(state): the state map written back from the layer read from `state`.
py::Ref layer_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("layer_state(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::json_to_py(py::unwrap(st::layer_to_state(layer_arg(a[0]))));
}

// layer_sub_layer_count(state): the sub-layer count of the layer's profile.
py::Ref layer_sub_layer_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("layer_sub_layer_count(state)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::from_u64(st::sub_layer_count(layer_arg(a[0])));
}

// Reads `doc` (JSON text) directly from text or parsed first, with `read`.
template <class T, class ReadFn>
T read_doc(PyObject* doc, PyObject* from_text_arg, ReadFn read) {
    const bool from_text = from_text_arg == nullptr || py::to_bool(from_text_arg, "from_text");
    const std::string text = py::to_string(doc, "doc");
    T out{};
    if (from_text) {
        py::unwrap(json::read_text(text, [&](json::Input& in) -> qv::Status {
            QV_ASSIGN_OR_RETURN(out, read(in));
            return {};
        }));
    } else {
        const json::Value v = py::unwrap(json::parse(text));
        json::Input in(v);
        out = py::unwrap(read(in));
    }
    return out;
}

// gradient_read(doc, from_text=True): the spec's written JSON form, as Python values.
py::Ref gradient_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("gradient_read(doc, from_text=True)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto spec = read_doc<std::optional<st::GradientSpec>>(
        a[0], a[1], [](json::Input& in) { return st::GradientSpec::read_optional(in); });
    if (!spec) return py::Ref::borrow(Py_None);
    return py::json_to_py(py::unwrap(spec->to_json()));
}

// gradient_check(doc, inhomogen=False): (expansion_error or None, issues).
py::Ref gradient_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("gradient_check(doc, inhomogen=False)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const bool inhomogen = a.given(1) && py::to_bool(a[1], "inhomogen");
    const auto spec = read_doc<st::GradientSpec>(a[0], nullptr, [](json::Input& in) { return st::GradientSpec::read(in); });
    const auto err = spec.expansion_error(inhomogen);
    py::Ref first = err ? py::from_string(*err) : py::Ref::borrow(Py_None);
    py::Ref issues = issues_to_py(spec.issues());
    return py::check_ref(PyTuple_Pack(2, first.get(), issues.get()));
}

// inh_mode_read(doc, from_text=True): the mode's written JSON form.
py::Ref inh_mode_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("inh_mode_read(doc, from_text=True)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto mode = read_doc<st::InhMode>(a[0], a[1], [](json::Input& in) { return st::InhMode::read(in); });
    return py::json_to_py(mode.to_json());
}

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
py::Ref gradient_mix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("gradient_mix(rule_doc, inclusion, host, f)");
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

const bool registered =
    quorvel_hooks::add(py::method_def("structure_code", py::entry<structure_code>, "structure_code(type, code)",
                                      "Converts a coded-enumeration value.")) &&
    quorvel_hooks::add(py::method_def("issue_gate", py::entry<issue_gate>, "issue_gate(prefix, issues)",
                                      "The general validation-issue gate.")) &&
    quorvel_hooks::add(py::method_def("layer_issues", py::entry<layer_issues>, "layer_issues(state, context)",
                                      "Property issues of a layer given by its state map.")) &&
    quorvel_hooks::add(py::method_def("layer_state", py::entry<layer_state>, "layer_state(state)",
                                      "Reads a layer state map and writes it back.")) &&
    quorvel_hooks::add(py::method_def("layer_sub_layer_count", py::entry<layer_sub_layer_count>,
                                      "layer_sub_layer_count(state)", "Sub-layers of a layer's profile.")) &&
    quorvel_hooks::add(py::method_def("gradient_read", py::entry<gradient_read>, "gradient_read(doc, from_text=True)",
                                      "Reads an optional gradient spec and writes it back.")) &&
    quorvel_hooks::add(py::method_def("gradient_check", py::entry<gradient_check>,
                                      "gradient_check(doc, inhomogen=False)",
                                      "expansion_error and issues of a gradient spec.")) &&
    quorvel_hooks::add(py::method_def("inh_mode_read", py::entry<inh_mode_read>, "inh_mode_read(doc, from_text=True)",
                                      "Reads an inhomogeneity mode and writes it back.")) &&
    quorvel_hooks::add(py::method_def("gradient_mix", py::entry<gradient_mix>,
                                      "gradient_mix(rule_doc, inclusion, host, f)", "mix_row of a mixing rule."));

}  // namespace
