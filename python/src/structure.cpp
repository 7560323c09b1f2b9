// The `_structure` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_structure(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
