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

template <class T>
constexpr int boxed_size() { return static_cast<int>(sizeof(Boxed<T>)); }

}  // namespace py
