// Guided-mode search in `_smatrix`: the stateless functions over raw stack
// arrays and the mode methods of `Solver`.
#pragma once

#include "bind/py.hpp"

namespace quorvel_bind {

// Adds scan_landscape, find_local_minima, nelder_mead and field_profile, in
// that order.
void register_smatrix_mode_functions(PyObject* module);

}  // namespace quorvel_bind
