// What the binding files of the `_structure` submodule share: the classes'
// type objects and the conversions of their values.
#pragma once

#include <span>
#include <string>

#include "bind/py.hpp"
#include "structure/layer.hpp"
#include "structure/validation.hpp"

namespace quorvel_bind {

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
// The shared cell of a `Group` object (checked for its thread); TypeError
// naming `param` for any other object.
qv::structure::SharedGroup group_cell(PyObject* o, const char* param);
py::Ref new_group(qv::structure::SharedGroup cell);

}  // namespace quorvel_bind
