// The `_smatrix` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_smatrix(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
