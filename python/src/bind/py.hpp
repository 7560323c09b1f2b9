// Python and NumPy headers as every binding file includes them: the limited
// C API of CPython 3.12 (one abi3 build for every later CPython) and NumPy's C
// API with one shared API table for the whole extension.
#pragma once

#ifndef Py_LIMITED_API
#error "bindings are compiled against the limited API (Py_LIMITED_API)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL quorvel_ARRAY_API
#ifndef QV_NUMPY_IMPORT_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace py {

// An owned (strong) reference; null means "no object".
//
// The borrowing rule of the bindings: a call holds a Ref to every Python
// object whose memory it reads, for as long as it reads it, whenever Python
// code can run in between (a conversion's __float__ or __index__, a provider's
// method, an iterator, a warning handler, a finaliser). Any of those may drop
// the last other reference to a dict's value, a carried provider or an array,
// so a borrowed pointer (PyDict_Next, PyDict_GetItem*, a handle's member) is
// turned into a Ref before such code runs, and values are converted into
// owned C++ copies before anything else is borrowed. The readers in
// bind/containers.hpp take dict entries that way.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (as C-API calls return them).
    static Ref steal(PyObject* o) noexcept { Ref r; r.p_ = o; return r; }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept { Py_XINCREF(o); return steal(o); }

    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

}  // namespace py
