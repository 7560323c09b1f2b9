// The `_spectralweave` submodule.
#include "registry.hpp"

namespace quorvel_bind {

void register_spectralweave(PyObject* module) { (void)module; }

}  // namespace quorvel_bind
