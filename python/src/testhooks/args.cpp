// Test hooks for the binding toolkit's argument conversions.
#include <complex>

#include "bind/numpy.hpp"
#include "testhooks/hooks.hpp"

namespace {

// One string is both parsed by the binder and shown as the method's signature, so the two cannot
// differ.
constexpr char kConvertSignature[] = "convert(x, n=0, flag=False, name='', wl=None, osc=None, codes=None, eps=None, contiguous=None)";

// Converts each given argument by its kind and returns what it read.
py::Ref convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kConvertSignature);
    // Nine slots, one per parameter; only x is required.
    auto a = py::bind<9>(sig, args, nargs, kwnames);
    py::Ref out = py::check_ref(PyDict_New());
    // PyDict_SetItemString takes its own reference, so each value's Ref can drop at the end of
    // put.
    auto put = [&](const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(out.get(), key, v.get())); };
    // x is always converted and returned; every other key appears only when its argument was
    // passed, so the dict's keys show what the binder saw.
    put("x", py::from_f64(py::to_f64(a[0], "x")));
    if (a.given(1)) put("n", py::from_u64(py::to_u64(a[1], "n")));
    if (a.given(2)) put("flag", py::from_bool(py::to_bool(a[2], "flag")));
    if (a.given(3)) put("name", py::from_string(py::to_string(a[3], "name")));
    if (a.given(4)) {
        auto wl = py::to_array<double>(a[4], "wl", 1);
        // wl and osc are copied under NonContiguous::Internal, while codes, eps and contiguous
        // take a span under NonContiguous::TypeError, so one call tests both policies.
        put("wl", py::array_from(std::span<const double>(py::copy_1d(wl, py::NonContiguous::Internal))));
    }
    if (a.given(5)) {
        auto m = py::copy_2d(py::to_array<double>(a[5], "osc", 2), py::NonContiguous::Internal);
        // copy_2d gives flat values and a shape; the array is rebuilt with shape {rows, cols}.
        put("osc", py::array_from(std::span<const double>(m.values), {m.rows, m.cols}));
    }
    if (a.given(6)) {
        auto codes = py::to_array<std::int32_t>(a[6], "codes", 1);
        // A 1-D array of 32-bit integers, read in place as a span.
        put("codes", py::array_from(codes.span(py::NonContiguous::TypeError)));
    }
    if (a.given(7)) {
        // Complex values take the same span path as codes.
        auto eps = py::to_array<std::complex<double>>(a[7], "eps", 1);
        put("eps", py::array_from(eps.span(py::NonContiguous::TypeError)));
    }
    if (a.given(8)) {
        auto c = py::to_array<double>(a[8], "contiguous", 1);
        put("contiguous", py::array_from(c.span(py::NonContiguous::TypeError)));
    }
    return out;
}

const bool registered = quorvel_hooks::add(py::method_def(
    "convert", py::entry<convert>,
    kConvertSignature,
    "Converts each argument by its kind and returns what was read."));

}  // namespace
