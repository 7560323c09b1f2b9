// The state-map methods of `Structure` and `Group` (get_state, from_state;
// Group.get_properties): method records for the classes' method tables.
#pragma once

#include "bind/py.hpp"

namespace quorvel_bind {

PyMethodDef structure_get_state_method();
PyMethodDef structure_from_state_method();
PyMethodDef group_get_state_method();
PyMethodDef group_get_properties_method();
PyMethodDef group_from_state_method();

}  // namespace quorvel_bind
