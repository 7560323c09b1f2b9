// The `_structure` submodule: registration of its classes and functions in
// their fixed order.
#include "bind/module.hpp"
#include "registry.hpp"
#include "structure_bind.hpp"

namespace quorvel_bind {

void register_structure(PyObject* module) {
    py::add_object(module, layer_type(module));
    py::add_object(module, group_type(module));
}

}  // namespace quorvel_bind
