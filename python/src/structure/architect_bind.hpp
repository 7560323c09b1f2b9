// The `Architect` class of the `_structure` submodule.
#pragma once

#include "bind/py.hpp"
#include "structure/architect.hpp"

namespace quorvel_bind {

PyObject* architect_type(PyObject* module);
// A new Python Architect owning `architect`, carrying `provider` (none when
// the reference is empty).
py::Ref new_architect(qv::structure::Architect architect, py::Ref provider = py::Ref());

}  // namespace quorvel_bind
