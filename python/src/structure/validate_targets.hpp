// `validate_targets`, the target-set check of `_structure`, added by the
// submodule's registration at its fixed position (23rd, between
// NamedStructureConfig and gate_document).
#pragma once

#include "bind/py.hpp"

namespace quorvel_bind::structure {

void add_validate_targets(PyObject* module);

}  // namespace quorvel_bind::structure
