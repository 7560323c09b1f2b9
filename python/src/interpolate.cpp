// The `_interpolate` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_interpolate(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
