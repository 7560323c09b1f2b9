// Type-slot adapters for classes built from PyType_Spec: each wraps an
// implementation that works with py::Ref and C++ exceptions in the call guard,
// so that no exception unwinds into the interpreter and every failure becomes
// the slot's error return with a Python error set.
#pragma once

#include "bind/module.hpp"

namespace py {

// tp_new: Ref Impl(PyTypeObject* type, PyObject* args, PyObject* kwargs).
template <auto Impl>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { return Impl(type, args, kwargs).release(); });
}

// tp_repr, tp_str: Ref Impl(PyObject* self).
template <auto Impl>
PyObject* unary_slot(PyObject* self) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { return Impl(self).release(); });
}

// mp_subscript: Ref Impl(PyObject* self, PyObject* key).
template <auto Impl>
PyObject* binary_slot(PyObject* self, PyObject* arg) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { return Impl(self, arg).release(); });
}

// mp_length, sq_length: std::size_t Impl(PyObject* self).
template <auto Impl>
Py_ssize_t length_slot(PyObject* self) noexcept {
    return guard<Py_ssize_t>(-1, [&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(Impl(self)); });
}

// sq_contains: bool Impl(PyObject* self, PyObject* item).
template <auto Impl>
int contains_slot(PyObject* self, PyObject* item) noexcept {
    return guard(-1, [&]() -> int { return Impl(self, item) ? 1 : 0; });
}

// A property getter: Ref Impl(PyObject* self).
template <auto Impl>
PyObject* getter_slot(PyObject* self, void*) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { return Impl(self).release(); });
}

// A property setter: void Impl(PyObject* self, PyObject* value); deleting the
// attribute raises TypeError.
template <auto Impl>
int setter_slot(PyObject* self, PyObject* value, void*) noexcept {
    return guard(-1, [&]() -> int {
        if (value == nullptr) raise_type_error("can't delete attribute");
        Impl(self, value);
        return 0;
    });
}

// A method record for a type's method table: the entry point wrapped in the
// call guard, with the text signature and doc in the interpreter's form.
template <auto Impl>
PyMethodDef method(const char* name, const char* signature, const char* doc) {
    return *method_def(name, entry<Impl>, signature, doc);
}

}  // namespace py
