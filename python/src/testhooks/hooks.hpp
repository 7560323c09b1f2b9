// Registration of internal test hooks: a python/src/testhooks/<area>.cpp file
// adds its functions to the `_testhooks` module with
//   static const bool registered = quorvel_hooks::add(py::method_def(...));
#pragma once

#include <vector>

#include "bind/module.hpp"

namespace quorvel_hooks {

std::vector<PyMethodDef*>& registry();

inline bool add(PyMethodDef* def) {
    registry().push_back(def);
    return true;
}

}  // namespace quorvel_hooks
