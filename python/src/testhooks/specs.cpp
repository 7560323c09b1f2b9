// Test hooks for material specs and the table-backed providers, which reach
// Python only through the structure classes: a spec evaluated from its JSON
// text, and providers driven by a list of operations.
//
// Entries are given as JSON text {"name": {"spec": <spec form>}} or
// {"name": {"nk": [[n, k], ...]}}.
#include <algorithm>
#include <complex>
#include <string>

#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "core/json/json.hpp"
#include "structure/providers.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
namespace providers = qv::structure::providers;
using qv::structure::specs::IndexRow;
using qv::structure::specs::MaterialSpec;

py::Ref row_array(const IndexRow& row) { return py::array_from(std::span<const std::complex<double>>(row.data(), row.size())); }

providers::Entry entry_from(const json::Value& v) {
    if (const json::Value* spec = v.find("spec")) return providers::Entry::spec(py::unwrap(MaterialSpec::from_json(*spec)));
    const json::Value* nk = v.find("nk");
    if (nk == nullptr || !nk->is_array()) py::raise_value_error("entry needs 'spec' or 'nk'");
    IndexRow row;
    for (const json::Value& pair : *nk->array_items()) {
        const json::Array* p = pair.array_items();
        if (p == nullptr || p->size() != 2 || !(*p)[0].number() || !(*p)[1].number())
            py::raise_value_error("nk rows are [n, k] pairs");
        row.emplace_back(*(*p)[0].number(), *(*p)[1].number());
    }
    return providers::Entry::nk(std::move(row));
}

providers::EntryMap entries_from(const std::string& text) {
    const json::Value doc = py::unwrap(json::parse(text));
    if (!doc.is_object()) py::raise_value_error("entries must be an object");
    providers::EntryMap out;
    for (const auto& [name, v] : *doc.members()) out.insert_or_assign(name, entry_from(v));
    return out;
}

std::optional<providers::Grid> grid_from(PyObject* o, const char* param) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return py::to_f64_seq(o, param);
}

// A row as an array, or the error text as a str.
py::Ref outcome(qv::Result<IndexRow>&& r) {
    if (!r.ok()) return py::from_string(r.error().message);
    return row_array(*r);
}

py::Ref spec_evaluate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("spec_evaluate(doc, wavelength_nm)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "doc");
    const qv::vec<double> wl = py::to_f64_seq(a[1], "wavelength_nm");
    MaterialSpec spec;
    py::unwrap(json::read_text(text, [&](json::Input& in) -> qv::Status {
        QV_ASSIGN_OR_RETURN(spec, MaterialSpec::read(in));
        return {};
    }));
    return row_array(py::unwrap(spec.evaluate(wl)));
}

// ops: ("nk", name, wavelengths) -> array or error text; ("contains", name)
// -> bool; ("grid",) -> list or None; ("names",) -> sorted list;
// ("insert", name, entry_json) -> None or error text; ("set_grid", grid);
// ("invalidate", name or None); ("cached",) -> int (spec provider only).
py::Ref run_ops(providers::MaterialProvider& p, providers::DictProvider* dict, providers::SpecProvider* spec,
                PyObject* ops) {
    if (!PyList_Check(ops)) py::raise_value_error("ops must be a list");
    py::Ref out = py::check_ref(PyList_New(0));
    const Py_ssize_t n = PyList_Size(ops);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* op = PyList_GetItem(ops, i);
        const Py_ssize_t len = PyTuple_Check(op) ? PyTuple_Size(op) : 0;
        if (len < 1) py::raise_value_error("an op is a non-empty tuple");
        const std::string kind = py::to_string(PyTuple_GetItem(op, 0), "op");
        auto arg = [&](Py_ssize_t k) -> PyObject* {
            if (k >= len) py::raise_value_error("op " + kind + " needs more arguments");
            return PyTuple_GetItem(op, k);
        };
        py::Ref r = py::Ref::borrow(Py_None);
        if (kind == "nk") {
            r = outcome(p.nk(py::to_string(arg(1), "name"), py::to_f64_seq(arg(2), "wavelengths")));
        } else if (kind == "contains") {
            r = py::from_bool(p.contains(py::to_string(arg(1), "name")));
        } else if (kind == "grid") {
            if (const auto g = p.grid()) r = py::list_from_f64(*g);
        } else if (kind == "names") {
            auto names = p.names();
            std::sort(names.begin(), names.end());
            r = py::check_ref(PyList_New(0));
            for (const auto& s : names) {
                py::Ref v = py::from_string(std::string_view(s.data(), s.size()));
                py::check_status(PyList_Append(r.get(), v.get()));
            }
        } else if (kind == "insert") {
            const std::string name = py::to_string(arg(1), "name");
            providers::Entry e = entry_from(py::unwrap(json::parse(py::to_string(arg(2), "entry"))));
            if (dict) {
                qv::Status st = dict->insert(name, std::move(e));
                if (!st.ok()) r = py::from_string(st.error().message);
            } else {
                spec->insert(name, std::move(e));
            }
        } else if (kind == "set_grid") {
            if (dict) dict->set_grid(grid_from(arg(1), "grid"));
            else spec->set_grid(py::to_f64_seq(arg(1), "grid"));
        } else if (kind == "invalidate" && spec) {
            PyObject* name = arg(1);
            if (name == Py_None) spec->invalidate(std::nullopt);
            else spec->invalidate(py::to_string(name, "name"));
        } else if (kind == "cached" && spec) {
            r = py::from_u64(spec->cached());
        } else {
            py::raise_value_error("unknown op " + kind);
        }
        py::check_status(PyList_Append(out.get(), r.get()));
    }
    return out;
}

py::Ref dict_provider_ops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("dict_provider_ops(entries, grid, ops)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    providers::DictProvider p(entries_from(py::to_string(a[0], "entries")), grid_from(a[1], "grid"));
    return run_ops(p, &p, nullptr, a[2]);
}

py::Ref spec_provider_ops(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("spec_provider_ops(entries, grid, ops)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    auto created = providers::SpecProvider::create(entries_from(py::to_string(a[0], "entries")),
                                                   py::to_f64_seq(a[1], "grid"));
    providers::SpecProvider p = py::unwrap(std::move(created));
    return run_ops(p, nullptr, &p, a[2]);
}

const bool registered =
    quorvel_hooks::add(py::method_def("spec_evaluate", py::entry<spec_evaluate>, "spec_evaluate(doc, wavelength_nm)",
                                      "Reads a material spec from JSON text and evaluates it.")) &&
    quorvel_hooks::add(py::method_def("dict_provider_ops", py::entry<dict_provider_ops>,
                                      "dict_provider_ops(entries, grid, ops)",
                                      "Builds a DictProvider and runs a list of operations on it.")) &&
    quorvel_hooks::add(py::method_def("spec_provider_ops", py::entry<spec_provider_ops>,
                                      "spec_provider_ops(entries, grid, ops)",
                                      "Builds a SpecProvider and runs a list of operations on it."));

}  // namespace
