// The `Architect` class of the `_structure` submodule.
#pragma once

#include "bind/py.hpp"
#include "structure/architect.hpp"

namespace quorvel_bind {

PyObject* architect_type(PyObject* module);
// A new Python Architect owning `architect`, carrying no material provider.
py::Ref new_architect(qv::structure::Architect architect);

}  // namespace quorvel_bind
