// The `_structure` submodule: its objects come from the binding files of
// this folder and config/, each adding its own at the fixed positions of
// structure_bind.hpp; registration adds them in slot order.
#include "bind/numpy.hpp"
#include "registry.hpp"
#include "structure/structure_bind.hpp"
#include "structure/validate_targets.hpp"

namespace quorvel_bind {

namespace {

py::SlotTable& module_slots() {
    static py::SlotTable table;
    return table;
}

}  // namespace

bool add_structure_registrar(int slot, py::SlotTable::Registrar add) { return module_slots().add(slot, add); }

bool add_structure_function(int slot, PyMethodDef* def) { return module_slots().add_function(slot, def); }

namespace {
const bool validate_targets_registered = add_structure_registrar(kSlotValidateTargets, structure::add_validate_targets);
}  // namespace

void register_structure(PyObject* module) {
    py::ensure_numpy();
    module_slots().register_all(module);
}

}  // namespace quorvel_bind
