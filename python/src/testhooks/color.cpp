// Test hooks for the built-in CIE tables, which have no public face of their
// own in the colour module (the synthesis targets read them).
#include "bind/numpy.hpp"
#include "color/default_tables.hpp"
#include "testhooks/hooks.hpp"

namespace {

using qv::color::tables::DefaultTables;

// Exposes the tables as NumPy arrays plus the address of the table object, so callers can see both
// the data and which stored value it came from.
py::Ref tables_dict(const DefaultTables& t) {
    py::Ref out = py::check_ref(PyDict_New());
    auto put = [&](const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(out.get(), key, v.get())); };
    put("cmf_wavelengths", py::array_from(std::span<const double>(t.cmf_wavelengths)));
    // cmf_xyz holds one group of three values per wavelength; the span starts at the first value
    // and covers 3 × size doubles, shaped as (size, 3): 4 rows give 12 values in a 4×3 array.
    put("cmf_xyz", py::array_from(std::span<const double>(t.cmf_xyz.data()->data(), 3 * t.cmf_xyz.size()),
                                  {t.cmf_xyz.size(), 3}));
    put("d65_wavelengths", py::array_from(std::span<const double>(t.d65_wavelengths)));
    put("d65_values", py::array_from(std::span<const double>(t.d65_values)));
    // Where the stored value lives: equal across calls when it is built once.
    put("address", py::from_u64(reinterpret_cast<std::uintptr_t>(&t)));
    return out;
}

constexpr char kColorDefaultTablesSignature[] = "color_default_tables()";

py::Ref color_default_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kColorDefaultTablesSignature);
    // bind<0> is called for its checks only: any argument is rejected.
    py::bind<0>(sig, args, nargs, kwnames);
    // default_tables() is the process-wide stored value, so its address can be compared across
    // calls.
    return tables_dict(qv::color::tables::default_tables());
}

constexpr char kColorBuildDefaultTablesSignature[] = "color_build_default_tables(cmf_json, d65_json)";

py::Ref color_build_default_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kColorBuildDefaultTablesSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Both arguments are JSON texts held as std::string for the build.
    std::string cmf = py::to_string(a[0], "cmf_json");
    std::string d65 = py::to_string(a[1], "d65_json");
    // A failed build ends the call through py::unwrap with the build's error text.
    DefaultTables t = py::unwrap(qv::color::tables::build_default_tables(cmf, d65));
    return tables_dict(t);
}

// The two hooks register separately, so a failure to add one does not stop the other.
const bool registered_tables = quorvel_hooks::add(py::method_def(
    "color_default_tables", py::entry<color_default_tables>, kColorDefaultTablesSignature,
    "The process-wide built-in CIE tables as arrays, and the address of the stored value."));
const bool registered_build = quorvel_hooks::add(py::method_def(
    "color_build_default_tables", py::entry<color_build_default_tables>,
    kColorBuildDefaultTablesSignature,
    "Builds the default tables from the two documents given (ValueError with the build's text on failure)."));

}  // namespace
