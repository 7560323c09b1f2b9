// Snapshots of carried material providers: the provider object a Structure
// carries (a native provider, a dict of materials or a duck-typed object) is
// read once, with the interpreter lock held, into a core DictProvider that
// validation and expansion read without calling back into Python.
#include <algorithm>
#include <string>

#include "bind/args.hpp"
#include "bind/containers.hpp"
#include "bind/index_row.hpp"
#include "bind/json.hpp"
#include "bind/numpy.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/json/schema.hpp"
#include "structure/material_providers.hpp"

namespace quorvel_bind {

namespace pv = qv::structure::providers;
namespace specs = qv::structure::specs;
namespace json = qv::json;

namespace {

NativeSnapshot g_native = nullptr;

// Clears the Python error in flight when it is an ordinary failure (an
// Exception other than MemoryError) and returns true; anything else
// (KeyboardInterrupt, SystemExit, MemoryError, the internal-error exception)
// stays set for the caller to raise.
bool clear_ordinary_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// A 1-D complex128 or float64 array in native order, contiguous and aligned
// (or empty): the forms of an array entry.
bool is_plain_nk_array(PyObject* o) {
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const int type = PyArray_TYPE(a);
    if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) || (type != NPY_COMPLEX128 && type != NPY_FLOAT64)) return false;
    return PyArray_SIZE(a) == 0 ||
           (PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)));
}

bool known_model(const specs::MaterialSpec& s) {
    for (const std::string_view m : specs::MODEL_NAMES)
        if (m == std::string_view(s.model.data(), s.model.size())) return true;
    return false;
}

// A spec dict {"model": str, "params": dict} naming one of the models, or none.
std::optional<specs::MaterialSpec> spec_from_dict(PyObject* value) {
    json::Value v;
    try {
        v = py::py_to_json(value);
    } catch (const py::PyErrSet&) {
        if (!clear_ordinary_error()) throw;
        return std::nullopt;
    }
    auto spec = specs::MaterialSpec::from_json(v);
    if (!spec.ok() || !known_model(*spec)) return std::nullopt;
    return std::move(spec).value();
}

}  // namespace

bool set_native_snapshot(NativeSnapshot fn) {
    g_native = fn;
    return true;
}

// The entries of a dict of materials, in the dict's order (read from held
// entries, so that a value's conversion cannot disturb the walk).
pv::EntryMap entries_of(PyObject* mat_dict, const char* param) {
    py::require_dict(mat_dict, param);
    pv::EntryMap out;
    for (const py::DictEntry& e : py::dict_entries(mat_dict)) {
        const std::string name = py::to_string(e.key.get(), "key");
        out.insert_or_assign(qv::str(name.data(), name.size()), py_named_entry(e.value.get(), name));
    }
    return out;
}

pv::DictProvider finish_snapshot(pv::DictProvider snap) {
    if (const auto grid = snap.grid()) {
        for (const auto& [name, entry] : snap.entries())
            if (const specs::IndexRow* row = entry.as_nk(); row != nullptr && row->size() != grid->size())
                py::raise_value_error(qv::format("DictProvider: '{}' has {} points, provider grid has {}.", name,
                                                 row->size(), grid->size()));
    }
    return snap;
}

namespace {

// The duck-typed grid: `grid`, else `wavelength`; none when neither reads.
std::optional<pv::Grid> duck_grid(PyObject* provider) {
    PyObject* found = nullptr;
    py::Ref value;
    for (const char* attr : {"grid", "wavelength"}) {
        PyObject* v = PyObject_GetAttrString(provider, attr);
        if (v == nullptr) {
            PyErr_Clear();
            continue;
        }
        value = py::Ref::steal(v);
        if (v == Py_None && std::string_view(attr) == "grid") continue;
        found = v;
        break;
    }
    if (found == nullptr) return std::nullopt;
    auto view = py::to_array<double>(found, "grid", 1);
    if (view.empty()) return pv::Grid{};
    return py::copy_1d(view, py::NonContiguous::TypeError);
}

bool has_attr(PyObject* o, const char* name) {
    const int r = PyObject_HasAttrString(o, name);  // an error counts as absent
    return r == 1;
}

pv::DictProvider duck_snapshot(PyObject* provider, std::span<const qv::str> names) {
    std::optional<pv::Grid> grid = duck_grid(provider);
    const bool has_dict = has_attr(provider, "_dict");
    const bool has_contains = has_attr(provider, "contains");
    pv::EntryMap entries;
    if (has_dict) {
        py::Ref d = py::check_ref(PyObject_GetAttrString(provider, "_dict"));
        entries = entries_of(d.get(), "_dict");
    } else {
        for (const qv::str& n : names) {
            const std::string_view name(n.data(), n.size());
            py::Ref name_obj = py::from_string(name);
            if (has_contains) {
                py::Ref fn = py::check_ref(PyObject_GetAttrString(provider, "contains"));
                py::Ref res = py::check_ref(PyObject_CallFunctionObjArgs(fn.get(), name_obj.get(), nullptr));
                if (PyBool_Check(res.get()) || PyArray_IsScalar(res.get(), Bool)) {
                    if (!py::to_bool(res.get(), "contains")) continue;
                }
            }
            if (!has_attr(provider, "get_nk"))
                py::raise_value_error(qv::format("cannot snapshot provider of type {}: need _dict or get_nk",
                                                 py::type_name(provider)));
            py::Ref fn = py::check_ref(PyObject_GetAttrString(provider, "get_nk"));
            PyObject* res = PyObject_CallFunctionObjArgs(fn.get(), name_obj.get(), nullptr);
            if (res == nullptr) {
                // A material the provider cannot give is left out; an
                // interrupt, exit or memory error is never swallowed.
                if (clear_ordinary_error()) continue;
                throw py::PyErrSet();
            }
            py::Ref row = py::Ref::steal(res);
            entries.insert_or_assign(n, pv::Entry::nk(py::complex_array(row.get(), name)));
        }
    }
    return finish_snapshot(pv::DictProvider(std::move(entries), std::move(grid)));
}

}  // namespace

pv::Entry py_named_entry(PyObject* value, std::string_view name) {
    py::ensure_numpy();
    if (is_plain_nk_array(value)) return pv::Entry::nk(py::complex_array(value, name));
    if (PyDict_Check(value)) {
        if (auto spec = spec_from_dict(value)) return pv::Entry::spec(std::move(*spec));
    }
    if (has_attr(value, "model") && has_attr(value, "params")) {
        py::Ref model = py::check_ref(PyObject_GetAttrString(value, "model"));
        specs::MaterialSpec spec;
        const std::string m = py::to_string(model.get(), "model");
        spec.model = qv::str(m.data(), m.size());
        py::Ref params = py::check_ref(PyObject_GetAttrString(value, "params"));
        json::Value p = py::py_to_json(params.get());
        json::Object* members = p.members();
        if (members == nullptr) py::raise_value_error(json::invalid_type(json::describe(p), "a map"));
        spec.params = std::move(*members);
        return pv::Entry::spec(std::move(spec));
    }
    if (has_attr(value, "nk")) {
        py::Ref nk = py::check_ref(PyObject_GetAttrString(value, "nk"));
        if (nk.get() != Py_None) return pv::Entry::nk(py::complex_array(nk.get(), name));
    }
    py::raise_value_error(qv::format("provider value for '{}' must be an nk array, spec, or .nk object", name));
}

pv::DictProvider snapshot_by_names(const pv::MaterialProvider& p, std::span<const double> grid,
                                   std::span<const qv::str> names) {
    pv::EntryMap entries;
    for (const qv::str& n : names) {
        qv::poll_interrupt();  // each row may be a model evaluated on the whole grid
        const std::string_view name(n.data(), n.size());
        if (!p.contains(name)) continue;
        entries.insert_or_assign(n, pv::Entry::nk(py::unwrap(p.nk(name, grid))));
    }
    return finish_snapshot(pv::DictProvider(std::move(entries), pv::Grid(grid.begin(), grid.end())));
}

pv::Grid wavelength_arg(PyObject* o, const char* param) {
    return py::copy_1d(py::to_array<double>(o, param, 1), py::NonContiguous::TypeError);
}

py::Ref index_row_array(const pv::IndexRow& row) {
    return py::array_from(std::span<const std::complex<double>>(row.data(), row.size()));
}

pv::DictProvider snapshot_provider(py::Ref provider, std::span<const qv::str> names) {
    py::ensure_numpy();
    if (g_native != nullptr) {
        if (std::optional<pv::DictProvider> snap = g_native(provider.get(), names)) return std::move(*snap);
    }
    if (PyDict_Check(provider.get())) return pv::DictProvider(entries_of(provider.get(), "materials"), std::nullopt);
    return duck_snapshot(provider.get(), names);
}

qv::vec<double> resolve_inputs(const pv::DictProvider& snapshot) {
    if (const auto grid = snapshot.grid()) return qv::vec<double>(grid->begin(), grid->end());
    if (snapshot.entries().empty()) py::raise_value_error("provider is empty; nothing to resolve.");
    std::optional<std::pair<std::string_view, std::size_t>> first;
    for (const auto& [name, entry] : snapshot.entries()) {
        if (entry.as_nk() == nullptr)
            py::raise_value_error(
                "provider grid unknown and spec entries present: attach the grid (wavelength=) to evaluate specs.");
    }
    // Without a grid the rows are tied to no wavelengths: rows of several
    // lengths cannot all fit the positions 0 .. L-1, and a short one would
    // reach the solver misaligned.
    for (const auto& [name, entry] : snapshot.entries()) {
        const std::size_t len = entry.as_nk()->size();
        if (!first) first.emplace(std::string_view(name.data(), name.size()), len);
        else if (len != first->second)
            py::raise_value_error(qv::format(
                "provider grid unknown and index rows differ in length ('{}' has {} points, '{}' has {}): attach "
                "the grid (wavelength=) or store rows of one length.",
                first->first, first->second, std::string_view(name.data(), name.size()), len));
    }
    qv::vec<double> out(first->second);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(i);
    return out;
}

std::pair<pv::DictProvider, qv::vec<double>> carried_snapshot_of(std::span<const qv::str> layer_names,
                                                                 bool has_provider, py::Ref provider) {
    if (!has_provider) py::raise_value_error("No material provider set.");
    pv::DictProvider snap = snapshot_provider(std::move(provider), layer_names);
    qv::vec<double> wl = resolve_inputs(snap);
    return {std::move(snap), std::move(wl)};
}

}  // namespace quorvel_bind
