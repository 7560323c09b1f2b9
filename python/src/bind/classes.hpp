// Python classes that wrap one core value each. The instance layout is the
// object header followed by the core value, constructed in place; heap types
// come from PyType_Spec (the limited API has no static types).
#pragma once

#include <new>
#include <utility>

#include "bind/errors.hpp"

namespace py {

template <class T>
struct Boxed {
    PyObject ob_base;
    alignas(T) unsigned char storage[sizeof(T)];
    bool constructed;

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Allocates an instance of `type` holding `value`.
template <class T, class... A>
Ref box(PyTypeObject* type, A&&... args) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    Ref obj = check_ref(alloc(type, 0));
    auto* b = reinterpret_cast<Boxed<T>*>(obj.get());
    b->constructed = false;
    new (b->storage) T(std::forward<A>(args)...);
    b->constructed = true;
    return obj;
}

// The core value inside an instance known to be of a Boxed<T> type.
template <class T>
T& unbox(PyObject* o) {
    auto* b = reinterpret_cast<Boxed<T>*>(o);
    if (!b->constructed) throw qv::InternalError("object used before initialisation");
    return b->value();
}

// tp_dealloc for Boxed<T> heap types.
template <class T>
void dealloc_boxed(PyObject* o) {
    auto* b = reinterpret_cast<Boxed<T>*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    if (b->constructed) {
        b->value().~T();
        b->constructed = false;
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(o);
    Py_DECREF(tp);
}

// Garbage-collector support for Boxed<T> heap types whose value holds Python
// references (a class flagged Py_TPFLAGS_HAVE_GC): T provides
//   int traverse(visitproc visit, void* arg)   visits each reference it holds
//   void clear()                               drops them (leaving the value usable)
// Without it a cycle through such an object (a provider that holds the
// structure carrying it) is never freed. The slots below also visit the
// instance's heap type, which every instance holds a reference to.
template <class T>
int traverse_boxed(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    auto* b = reinterpret_cast<Boxed<T>*>(o);
    return b->constructed ? b->value().traverse(visit, arg) : 0;
}

template <class T>
int clear_boxed(PyObject* o) {
    auto* b = reinterpret_cast<Boxed<T>*>(o);
    if (b->constructed) b->value().clear();
    return 0;
}

// tp_dealloc for those types: the object leaves the collector's list before
// its value (whose references may run finalisers) is destroyed.
template <class T>
void dealloc_boxed_gc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    dealloc_boxed<T>(o);
}

template <class T>
constexpr int boxed_size() { return static_cast<int>(sizeof(Boxed<T>)); }

}  // namespace py
