// Shared pieces of the synthesis binding files of `_smatrix`: the cells that
// guard a core value while a call works on it with the interpreter lock
// released, and the classes one file makes and another reads (MeritSpec,
// SimCurves, LayerSpec, DesignStack).
//
// Cells: each class's value lives in a qv::BorrowCell, borrowed through
// py::borrow_read / py::borrow_write (bind/borrow.hpp) as every class of the
// extension is. The borrows are taken under the interpreter lock before it is
// released and given back (by the destructor) after it is taken again, on
// every path, so the cell's counts are only ever touched under the lock.
#pragma once

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "core/format.hpp"
#include "smatrix/smatrix_bind.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/needle_cycle.hpp"
#include "synthesis/pipeline_config.hpp"
#include "merit/merit_spec.hpp"

namespace quorvel_bind::smatrix {

using SimCell = qv::BorrowCell<qv::synthesis::SimCurves>;
using SpecCell = qv::BorrowCell<qv::synthesis::MeritSpec>;
using StackCell = qv::BorrowCell<qv::synthesis::DesignStack>;

PyTypeObject* sim_curves_type();
PyTypeObject* merit_spec_type();
PyTypeObject* layer_spec_type();
PyTypeObject* design_stack_type();

// An argument of one of these classes (subclasses included), or TypeError
// "argument '{param}': '{type}' object cannot be converted to '{class}'".
SpecCell& merit_spec_arg(PyObject* o, const char* param);
StackCell& design_stack_arg(PyObject* o, const char* param);
const qv::synthesis::LayerSpec& layer_spec_arg(PyObject* o, const char* param);
const qv::synthesis::LmConfig& lm_config_arg(PyObject* o, const char* param);
const qv::synthesis::PipelineConfig& pipeline_config_arg(PyObject* o, const char* param);
const qv::synthesis::NeedleCycleConfig& needle_config_arg(PyObject* o, const char* param);

// New Python objects owning a core value.
py::Ref new_sim_curves(qv::synthesis::SimCurves&& sim);
py::Ref new_layer_spec(qv::synthesis::LayerSpec layer);
py::Ref new_design_stack(qv::synthesis::DesignStack&& stack);

// A contrast map as a dict of host name to a new LayerSpec (its seed).
py::Ref contrast_dict(const qv::synthesis::ContrastMap& map);

// The layer dictionary of a design row: material, thickness, nk (a fresh
// complex128 array), coherent, rough_type, rough_val, optimize, needle.
py::Ref layer_dict(const qv::synthesis::LayerSpec& layer);

// A dict filled key by key in the order of the calls (the order is part of
// every result dictionary's contract).
class DictOut {
public:
    DictOut() : d_(py::check_ref(PyDict_New())) {}
    void put(const char* key, py::Ref value) { py::check_status(PyDict_SetItemString(d_.get(), key, value.get())); }
    py::Ref done() { return std::move(d_); }

private:
    py::Ref d_;
};

// "DesignStack(films={}, total={:.2}nm)"
std::string stack_repr_text(const qv::synthesis::DesignStack& stack);

// A TypeError in flight named after the argument, "argument '{}': {}", its
// cause kept; any other error passes unchanged.
[[noreturn]] void rethrow_for_argument(const char* param);

// A sequence argument: a str refused (text is not a list of items), a
// non-sequence refused; TypeErrors without the argument's name.
inline void check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) py::raise_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o))
        py::raise_conversion_error(o, "Sequence");
}

// The items in iteration order, to the end (a length, where there is one,
// is never relied on); an error of the iteration passes unchanged.
template <class Fn>
void iterate(PyObject* o, Fn&& each) {
    py::Ref it = py::check_ref(PyObject_GetIter(o));
    while (PyObject* raw = PyIter_Next(it.get())) {
        py::Ref item = py::Ref::steal(raw);
        each(item.get());
    }
    if (PyErr_Occurred()) throw py::PyErrSet();
}

template <class Fn>
void for_each_item(PyObject* o, Fn&& each) {
    check_sequence(o);
    iterate(o, each);
}

// The same for an argument whose items are read by converters that name the
// argument themselves; the sequence refusals get "argument '{param}': ".
template <class Fn>
void for_each_argument_item(PyObject* o, const char* param, Fn&& each) {
    try {
        check_sequence(o);
    } catch (const py::PyErrSet&) {
        rethrow_for_argument(param);
    }
    iterate(o, each);
}

// Runs `read` for argument `param`, naming it on a TypeError.
template <class Fn>
auto argument(const char* param, Fn&& read) {
    try {
        return read();
    } catch (const py::PyErrSet&) {
        rethrow_for_argument(param);
    }
}

// The `groups` argument: a dict of str to structure `Group` objects, each
// copied as it is now (later changes do not reach the copy).
qv::structure::expansion::GroupMap read_groups(PyObject* o);
// The same in two steps: the argument read (its class, key and value types
// checked), then the groups copied (a `Group` of another thread refused).
using GroupRefs = qv::vec<std::pair<std::string, py::Ref>>;
GroupRefs read_group_refs(PyObject* o);
qv::structure::expansion::GroupMap copy_groups(const GroupRefs& refs);


}  // namespace quorvel_bind::smatrix
