// State maps at the Python boundary: Structure.get_state / from_state and
// Group.get_state / get_properties / from_state convert between the core
// state maps and Python dicts (keys sorted, as JSON objects are held).
#include "structure/state_maps.hpp"

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "structure/group_state.hpp"
#include "structure/structure_state.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace st = qv::structure;

namespace {

// Each signature string serves twice: it is parsed into the call's argument spec and is also
// passed to method_def as the text signature, so the two always match. The get_state string is
// shared by Structure and Group.
constexpr char kGetStateSignature[] = "get_state($self)";
constexpr char kGetPropertiesSignature[] = "get_properties($self)";
constexpr char kStructureFromStateSignature[] = "from_state(state, materials=None)";
constexpr char kGroupFromStateSignature[] = "from_state(state)";

// The handle's thread is checked before the core is touched. The read borrow `r` lasts until the
// function returns, so the core stays borrowed while its state map is built and converted to a
// dict; a failing conversion becomes a Python exception through unwrap.
py::Ref structure_get_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGetStateSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    StructureHandle& h = py::unbox<StructureHandle>(self);
    h.thread.check("Structure");
    const auto r = py::borrow_read(*h.core);
    return py::json_to_py(py::unwrap(st::structure_to_state(*r)));
}

// This is a static method, so the first parameter is unused. The state must be a dict; anything
// else fails before any conversion. The result gets a fresh core cell, so it shares no layers or
// groups with any existing Structure.
py::Ref structure_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureFromStateSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    py::require_dict(a[0], "state");
    st::Structure s = py::unwrap(st::structure_from_state(py::py_to_json(a[0])));
    // from_state(d) and from_state(d, materials=None) both leave has_provider false with an empty
    // reference; from_state(d, m) carries m as the provider.
    const bool has = a.given(1) && a[1] != Py_None;
    return new_structure(std::make_shared<StructureCell>(std::move(s)), has,
                         has ? py::Ref::borrow(a[1]) : py::Ref());
}

// Every Group entry here goes through this helper, so a call from the wrong thread fails before
// the cell is read.
st::GroupCell& group_of(PyObject* self) {
    GroupHandle& h = py::unbox<GroupHandle>(self);
    h.thread.check("Group");
    return *h.cell;
}

// The read borrow is a temporary that lives to the end of the full expression, so the group stays
// borrowed while it is converted.
py::Ref group_state(PyObject* self) { return py::json_to_py(st::group_to_state(*py::borrow_read(group_of(self)))); }

py::Ref group_get_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGetStateSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return group_state(self);
}

// This returns exactly the same dict as get_state; only the name and docstring differ.
py::Ref group_get_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGetPropertiesSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return group_state(self);
}

// The new group gets its own cell, so it is shared with nothing.
py::Ref group_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupFromStateSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    py::require_dict(a[0], "state");
    st::Group g = py::unwrap(st::group_from_state(py::py_to_json(a[0])));
    return new_group(st::make_shared_group(std::move(g)));
}

}  // namespace

PyMethodDef structure_get_state_method() {
    return *py::method_def("get_state", py::entry<structure_get_state>, kGetStateSignature, nullptr);
}
// METH_STATIC lets from_state be called on the class itself, with no instance.
PyMethodDef structure_from_state_method() {
    return *py::method_def("from_state", py::entry<structure_from_state>, kStructureFromStateSignature, nullptr,
                           METH_STATIC);
}
PyMethodDef group_get_state_method() {
    return *py::method_def("get_state", py::entry<group_get_state>, kGetStateSignature, nullptr);
}
PyMethodDef group_get_properties_method() {
    return *py::method_def("get_properties", py::entry<group_get_properties>, kGetPropertiesSignature,
                           "Full property dict (settings-store shape; mirrors `Layer`).");
}
PyMethodDef group_from_state_method() {
    return *py::method_def("from_state", py::entry<group_from_state>, kGroupFromStateSignature, nullptr, METH_STATIC);
}

}  // namespace quorvel_bind
