// The registration routine of each submodule: attaches the submodule's
// classes, functions and constants to the module it is given, in the order
// that becomes the module's __all__. Each routine lives in the binding file of
// its submodule; a failure throws (py::PyErrSet with a Python error set, or
// qv::InternalError).
#pragma once

#include "bind/py.hpp"

namespace quorvel_bind {

void register_color(PyObject* module);
void register_interpolate(PyObject* module);
void register_smatrix(PyObject* module);
void register_structure(PyObject* module);
void register_spectralweave(PyObject* module);
void register_materials(PyObject* module);

}  // namespace quorvel_bind
