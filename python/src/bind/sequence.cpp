/*
 * Reads exactly n floats from a Python sequence into out, item by item. Lookup failures become
 * conversion errors naming param, and a wrong length becomes a ValueError.
 */
#include "bind/sequence.hpp"

#include "core/format.hpp"

namespace py::detail {

void read_f64_sequence(PyObject* o, const char* param, double* out, std::size_t n) {
    if (!PySequence_Check(o))
        raise_conversion_error(o, "Sequence", param);
    Py_ssize_t len = PySequence_Size(o);
    if (len < 0) rethrow_conversion_error(param);
    if (static_cast<std::size_t>(len) != n)
        raise_value_error(qv::format("expected a sequence of length {} (got {})", n, len));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o, static_cast<Py_ssize_t>(i));
        if (item == nullptr) rethrow_conversion_error(param);
        // Holds the item while to_f64 runs, since its __float__ may execute Python code.
        Ref owned = Ref::steal(item);
        out[i] = to_f64(item, param);
    }
}

}  // namespace py::detail
