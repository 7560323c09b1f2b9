// The `_smatrix` submodule.
#include "registry.hpp"
#include "smatrix_modes.hpp"
#include "bind/numpy.hpp"

namespace quorvel_bind {

void register_smatrix(PyObject* module) {
    py::ensure_numpy();
    register_smatrix_mode_functions(module);
}

}  // namespace quorvel_bind
