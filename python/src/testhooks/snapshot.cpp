// Test hooks for provider snapshots: a carried provider object (a dict of
// materials or a duck-typed object; the extension's own provider classes
// live in the package module) read into a core DictProvider.
#include <complex>
#include <string>

#include "bind/args.hpp"
#include "bind/containers.hpp"
#include "bind/json.hpp"
#include "bind/numpy.hpp"
#include "structure/material_providers.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace pv = qv::structure::providers;

// Only a list is accepted, not a tuple or other iterable. Each item must convert to a string, and
// conversion errors name "names". An empty list gives no names.
qv::vec<qv::str> names_arg(PyObject* o) {
    if (!PyList_Check(o)) py::raise_type_error("names must be a list");
    qv::vec<qv::str> out;
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
        const std::string s = py::to_string(PyList_GetItem(o, i), "names");
        out.emplace_back(s.data(), s.size());
    }
    return out;
}

// provider_snapshot(provider, names) -> (grid or None, {name: array or spec dict}, wavelengths or error text)
py::Ref provider_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("provider_snapshot(provider, names)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const qv::vec<qv::str> names = names_arg(a[1]);
    // The snapshot covers only the requested names, and the hook reads everything it returns from
    // this core DictProvider.
    const pv::DictProvider snap = quorvel_bind::snapshot_provider(py::Ref::borrow(a[0]), names);
    py::Ref grid = py::Ref::borrow(Py_None);
    // The first slot stays None when the snapshot has no grid.
    if (const auto g = snap.grid()) grid = py::list_from_f64(*g);
    py::Ref entries = py::check_ref(PyDict_New());
    for (const auto& [name, entry] : snap.entries()) {
        // A spec entry goes through its JSON form into Python objects. An nk entry is copied into
        // a complex array of the same length.
        py::Ref v = entry.as_spec() ? py::json_to_py(entry.as_spec()->to_json())
                                    : py::array_from(std::span<const std::complex<double>>(entry.as_nk()->data(),
                                                                                           entry.as_nk()->size()));
        py::check_status(PyDict_SetItemString(entries.get(), std::string(name.data(), name.size()).c_str(), v.get()));
    }
    py::Ref wl;
    try {
        // Only a ValueError from resolve_inputs turns into its description in the third slot; any
        // other Python error propagates. This lets a test see a rejection message next to the grid
        // and entries.
        wl = py::list_from_f64(quorvel_bind::resolve_inputs(snap));
    } catch (const py::PyErrSet&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        wl = py::from_string(py::take_error_description());
    }
    return py::check_ref(PyTuple_Pack(3, grid.get(), entries.get(), wl.get()));
}

// carried_snapshot(names, provider=<absent>) -> wavelengths (the structure's road)
py::Ref carried_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("carried_snapshot(names, provider=None)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const qv::vec<qv::str> names = names_arg(a[0]);
    // a.given(1) tells an omitted provider apart from an explicit None, so the two calls can
    // differ. The snapshot is discarded and only the wavelengths are returned.
    auto [snap, wl] = quorvel_bind::carried_snapshot_of(names, a.given(1), py::Ref::borrow(a[1]));
    return py::list_from_f64(wl);
}

const bool registered =
    quorvel_hooks::add(py::method_def("provider_snapshot", py::entry<provider_snapshot>,
                                      "provider_snapshot(provider, names)",
                                      "Snapshot of a carried provider: (grid, entries, wavelengths or error text).")) &&
    quorvel_hooks::add(py::method_def("carried_snapshot", py::entry<carried_snapshot>,
                                      "carried_snapshot(names, provider=None)",
                                      "The wavelengths of a structure's snapshot (no provider when absent)."));

}  // namespace
