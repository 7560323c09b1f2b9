// An index row from a NumPy array: a 1-D complex128 array as it is, or a 1-D
// float64 array as n with k = 0, in native byte order (no other dtype is
// converted). A size-0 array gives an empty row; any other must be
// contiguous and aligned (TypeError "The given array is not contiguous or is
// misaligned."). Anything else raises ValueError
// "material '{name}': expected a complex nk array".
#pragma once

#include <complex>
#include <string_view>

#include "bind/py.hpp"
#include "core/alloc.hpp"

namespace py {

qv::vec<std::complex<double>> complex_array(PyObject* value, std::string_view material);

}  // namespace py
