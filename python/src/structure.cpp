// The `_structure` submodule: registration of its classes and functions in
// their fixed order (one line per item; items built elsewhere slot in at
// their places).
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "registry.hpp"
#include "structure_architect.hpp"
#include "structure_bind.hpp"
#include "structure_targets.hpp"

namespace quorvel_bind {

void register_structure(PyObject* module) {
    py::ensure_numpy();
    py::add_function(module, solve_arrays_def());
    py::add_object(module, layer_type(module));
    py::add_object(module, group_type(module));
    py::add_function(module, grids_equal_def());
    py::add_function(module, assert_provider_grid_def());
    // After NamedStructureConfig, before gate_document.
    structure::add_validate_targets(module);
    py::add_object(module, solver_arrays_type(module));
    py::add_object(module, structure_type(module));
    py::add_object(module, architect_type(module));
}

}  // namespace quorvel_bind
