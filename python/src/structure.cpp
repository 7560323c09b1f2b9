// The `_structure` submodule.
#include "registry.hpp"
#include "structure_targets.hpp"

namespace quorvel_bind {

void register_structure(PyObject* module) {
    // Position 23 of the submodule's order: after NamedStructureConfig,
    // before gate_document.
    structure::add_validate_targets(module);
}

}  // namespace quorvel_bind
