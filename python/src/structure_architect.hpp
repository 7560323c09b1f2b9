// The `Architect` class of the `_structure` submodule.
#pragma once

#include "bind/py.hpp"

namespace quorvel_bind {

PyObject* architect_type(PyObject* module);

}  // namespace quorvel_bind
