// The `_materials` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_materials(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
