// The `_color` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_color(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
