// Errors across the boundary. Inside a binding, a Python error that is already
// set travels as the C++ exception PyErrSet until the entry point's guard
// returns NULL to the interpreter. A core Error becomes ValueError with its
// text; a qv::InternalError becomes the extension's internal-error exception,
// a BaseException subclass so that `except Exception` does not swallow it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "bind/py.hpp"
#include "core/internal_error.hpp"
#include "core/result.hpp"

namespace py {

// A Python exception is set; unwind to the guard.
struct PyErrSet : std::exception {
    const char* what() const noexcept override { return "Python error set"; }
};

// Throws PyErrSet if `o` is null (a failed C-API call), else returns it.
inline PyObject* check(PyObject* o) {
    if (o == nullptr) throw PyErrSet();
    return o;
}
inline Ref check_ref(PyObject* o) { return Ref::steal(check(o)); }
inline void check_status(int rc) {
    if (rc < 0) throw PyErrSet();
}

// The process-wide internal-error exception type (created on first use).
PyObject* internal_error_type();

[[noreturn]] void raise(PyObject* type, std::string_view msg);
[[noreturn]] inline void raise_value_error(std::string_view msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void raise_type_error(std::string_view msg) { raise(PyExc_TypeError, msg); }
[[noreturn]] inline void raise(const qv::Error& e) { raise(PyExc_ValueError, e.message); }

// The value of a core Result, or ValueError with its text (optionally behind
// a prefix such as "name: ").
template <class T>
T unwrap(qv::Result<T>&& r) {
    if (!r.ok()) raise(std::move(r).error());
    return std::move(r).value();
}
inline void unwrap(qv::Status&& s) {
    if (!s.ok()) raise(std::move(s).error());
}

// Converts the C++ exception in flight into a Python error (called from a
// catch(...) block at an entry point).
void set_error_from_exception() noexcept;

// "ExcType: message" of the Python error currently set, which is cleared.
std::string take_error_description();

// Runs fn with every C++ exception turned into a Python error; returns
// `failed` when one was raised.
template <class R, class Fn>
R guard(R failed, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        set_error_from_exception();
        return failed;
    }
}

}  // namespace py
