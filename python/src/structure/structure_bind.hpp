// What the binding files of the `_structure` submodule share: the classes'
// type objects and the conversions of their values.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bind/py.hpp"
#include "bind/slot_table.hpp"
#include "structure/layer.hpp"
#include "structure/validation.hpp"

namespace quorvel_bind {

// Positions in the submodule's registration order (its __all__).
enum StructureSlot : int {
    kSlotApplyError = 1,
    kSlotSolveArraysFn = 2,
    kSlotLayer = 3,
    kSlotGroup = 4,
    kSlotDictProvider = 5,
    kSlotSpecProvider = 6,
    kSlotLoadProgram = 7,
    kSlotLoadProgramFile = 8,
    kSlotLoadMaterialsSection = 9,
    kSlotLoadGroupsSection = 10,
    kSlotLoadStructureSection = 11,
    kSlotLoadArchitectSection = 12,
    kSlotLoadNamedStructuresSection = 13,
    kSlotCheckSchemaVersion = 14,
    kSlotGridsEqual = 15,
    kSlotAssertProviderGrid = 16,
    kSlotWeaverProvider = 17,
    kSlotMaterialDefinition = 18,
    kSlotLayerConfig = 19,
    kSlotGroupConfig = 20,
    kSlotBlockConfig = 21,
    kSlotNamedStructureConfig = 22,
    kSlotValidateTargets = 23,
    kSlotGateDocument = 24,
    kSlotSolverArrays = 25,
    kSlotStructure = 26,
    kSlotArchitect = 27,
};

// The submodule's SlotTable (bind/slot_table.hpp): registers `add(module)` or
// a module function at `slot`; call from a static initialiser.
bool add_structure_registrar(int slot, py::SlotTable::Registrar add);
bool add_structure_function(int slot, PyMethodDef* def);

// Layer: a Python object owning one core layer (copied in and out).
PyObject* layer_type(PyObject* module);
// A copy of the layer inside a `Layer` object; TypeError naming `param` for
// any other object.
qv::structure::Layer layer_value(PyObject* o, const char* param);
bool is_layer(PyObject* o);
py::Ref new_layer(qv::structure::Layer layer);

// The texts Python sees of a list of issues: "warning: " in front of a warning.
std::string prefixed(const qv::structure::ValidationIssue& issue);
py::Ref issue_texts(std::span<const qv::structure::ValidationIssue> issues);

}  // namespace quorvel_bind

#include "bind/borrow.hpp"
#include "structure/group.hpp"

namespace quorvel_bind {

// Group: a Python object over one shared group cell, bound to its thread.
struct GroupHandle {
    qv::structure::SharedGroup cell;
    py::ThreadBound thread;
};

PyObject* group_type(PyObject* module);
bool is_group(PyObject* o);
// TypeError naming `param` unless `o` is a `Group` object (its thread is not
// checked).
void require_group(PyObject* o, const char* param);
// The shared cell of a `Group` object (checked for its thread); TypeError
// naming `param` for any other object.
qv::structure::SharedGroup group_cell(PyObject* o, const char* param);
py::Ref new_group(qv::structure::SharedGroup cell);
// A sequence of signed 32-bit integers (a str refused): TypeError naming
// `param`, OverflowError for an entry out of range.
std::vector<std::int32_t> int32_sequence(PyObject* o, const char* param);

}  // namespace quorvel_bind

#include <memory>
#include <utility>

#include "structure/structure.hpp"

namespace quorvel_bind {

// The garbage-collector hooks of a carried provider reference, shared by
// Structure and Architect: visit it; replace it by None (the old object is
// released after the member no longer points at it).
inline int carried_traverse(const py::Ref& provider, visitproc visit, void* arg) {
    Py_VISIT(provider.get());
    return 0;
}
inline void carried_clear(py::Ref& provider) {
    if (!provider) return;
    py::Ref old = std::exchange(provider, py::Ref::borrow(Py_None));
}

// Structure: a shell over a shared core cell and an optional carried provider.
using StructureCell = qv::BorrowCell<qv::structure::Structure>;
struct StructureHandle {
    std::shared_ptr<StructureCell> core;
    bool has_provider = false;
    py::Ref provider;  // the carried provider object (may be None once set)
    py::ThreadBound thread;

    // The collector's view (bind/classes.hpp): the provider is the one Python
    // reference; clearing it leaves None carried.
    int traverse(visitproc visit, void* arg) const { return carried_traverse(provider, visit, arg); }
    void clear() { carried_clear(provider); }
};

PyObject* structure_type(PyObject* module);
// Structure's analysis members (analysis.cpp) and Group's draw
// members (error_draws.cpp), appended to the classes' method tables.
std::span<const PyMethodDef> structure_analysis_methods();
std::span<const PyMethodDef> group_draw_methods();
py::Ref new_structure(std::shared_ptr<StructureCell> core, bool has_provider, py::Ref provider);
// The shared core of a `Structure` object (checked for its thread); TypeError
// naming `param` for any other object.
std::shared_ptr<StructureCell> structure_core(PyObject* o, const char* param);

// SolverArrays: the read-only rows of one expansion.
PyObject* solver_arrays_type(PyObject* module);
py::Ref new_solver_arrays(qv::structure::expansion::SolverArrays arrays);
const qv::structure::expansion::SolverArrays& solver_arrays_value(PyObject* o, const char* param);

}  // namespace quorvel_bind
