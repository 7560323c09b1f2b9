/*
 * Copies a 1-D NumPy array of complex128 or float64 in native byte order into a new core vector of
 * complex numbers, widening each float to (n, 0).
 */
#include "bind/index_row.hpp"

#include "bind/numpy.hpp"
#include "core/format.hpp"

namespace py {

qv::vec<std::complex<double>> complex_array(PyObject* value, std::string_view material) {
    ensure_numpy();
    qv::vec<std::complex<double>> out;
    if (PyArray_Check(value)) {
        auto* a = reinterpret_cast<PyArrayObject*>(value);
        const int type = PyArray_TYPE(a);
        if (PyArray_NDIM(a) == 1 && PyArray_ISNOTSWAPPED(a) && (type == NPY_COMPLEX128 || type == NPY_FLOAT64)) {
            const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
            // An empty array returns before the layout check, so a size-0 array passes whatever
            // its strides.
            if (n == 0) return out;
            // A 1-D array that is C- or F-contiguous has unit stride, so its data pointer can be
            // read as n consecutive elements.
            if (!(PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))) {
                raise_type_error(kNotContiguous);
            }
            if (type == NPY_COMPLEX128) {
                const auto* p = static_cast<const std::complex<double>*>(PyArray_DATA(a));
                out.assign(p, p + n);
            } else {
                const auto* p = static_cast<const double*>(PyArray_DATA(a));
                out.reserve(n);
                for (std::size_t i = 0; i < n; ++i) out.emplace_back(p[i], 0.0);
            }
            return out;
        }
    }
    // Every rejected case reaches this ValueError: a non-array, or an array of another rank, byte
    // order or dtype.
    raise_value_error(qv::format("material '{}': expected a complex nk array", material));
}

}  // namespace py
