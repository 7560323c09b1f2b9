// Test hooks for solver services without a public face of their own: the
// transparent-ambient sanitiser and the non-uniform derivative.
#include <complex>

#include "bind/numpy.hpp"
#include "smatrix/optics_core.hpp"
#include "testhooks.hpp"

namespace {

using qv::smatrix::Complex;

// (sanitised row, warning) or None.
py::Ref sanitize_incident_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("sanitize_incident_index(ambient)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // The ambient array is copied into one dimension and then converted element by element into
    // the solver's Complex type by real and imaginary parts.
    auto arr = py::copy_1d(py::to_array<std::complex<double>>(a[0], "ambient", 1), py::NonContiguous::TypeError);
    qv::vec<Complex> row(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) row[i] = {arr[i].real(), arr[i].imag()};
    // An empty result maps to None; otherwise it holds the sanitised row and a warning string.
    auto out = qv::smatrix::sanitize_incident_index(row);
    if (!out) return py::Ref::borrow(Py_None);
    // The output array is sized from the sanitised row, not from the input.
    auto res = py::new_array<std::complex<double>>({out->first.size()});
    for (std::size_t i = 0; i < out->first.size(); ++i) res.data[i] = {out->first[i].re, out->first[i].im};
    py::Ref text = py::from_string(out->second);
    // PyTuple_Pack takes its own references to both items, so res and text still release theirs
    // when they go out of scope.
    return py::check_ref(PyTuple_Pack(2, res.obj.get(), text.get()));
}

// Returns the solver's derivative of y over the sample positions x as a new array; both inputs are
// first copied into one-dimensional arrays.
py::Ref grad_nonuniform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("grad_nonuniform(y, x)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto y = py::copy_1d(py::to_array<double>(a[0], "y", 1), py::NonContiguous::TypeError);
    auto x = py::copy_1d(py::to_array<double>(a[1], "x", 1), py::NonContiguous::TypeError);
    return py::array_from(qv::smatrix::grad_nonuniform(y, x));
}

// The adds are joined with &&, so a false result from the first skips the second; both pass
// nullptr in place of a docstring.
const bool registered =
    quorvel_hooks::add(py::method_def("sanitize_incident_index", py::entry<sanitize_incident_index>,
                                      "sanitize_incident_index(ambient)", nullptr)) &&
    quorvel_hooks::add(py::method_def("grad_nonuniform", py::entry<grad_nonuniform>, "grad_nonuniform(y, x)",
                                      nullptr));

}  // namespace
