/*
 * Moves errors between C++ and Python: it creates the internal-error type on first use, sets a
 * Python error and unwinds with PyErrSet, maps an in-flight C++ exception onto a Python error at
 * an entry point, and turns the error currently set into one line of text.
 */
#include "bind/errors.hpp"

#include <new>

#include "core/alloc.hpp"

namespace py {

PyObject* internal_error_type() {
    // Created with the interpreter lock held, once per process, never freed.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "quorvel._quorvel.InternalError",
        "A violated internal invariant of the quorvel extension. It derives from "
        "BaseException so that handlers for Exception do not hide it.",
        PyExc_BaseException, nullptr);
    // If creation fails, the static keeps null for the process and every caller falls back to
    // SystemError.
    return type;
}

void raise(PyObject* type, std::string_view msg) {
    PyObject* text = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
    // When the message cannot be made into a str, the error of that failure stays set instead, and
    // PyErrSet is thrown either way.
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PyErrSet();
}

void set_error_from_exception() noexcept {
    try {
        // The exception being handled is rethrown so the handlers below can sort it;
        // std::exception comes after the specific types so that it catches only the rest.
        throw;
    } catch (const PyErrSet&) {
        // A PyErrSet with no error set would make the entry point return NULL without an
        // exception, so SystemError is set instead.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "quorvel: error flagged without a Python exception");
    } catch (const qv::InternalError& e) {
        PyObject* t = internal_error_type();
        PyErr_SetString(t != nullptr ? t : PyExc_SystemError, e.what());
    } catch (const qv::MemoryRefused& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyObject* t = internal_error_type();
        PyErr_SetString(t != nullptr ? t : PyExc_SystemError, e.what());
    } catch (...) {
        PyObject* t = internal_error_type();
        PyErr_SetString(t != nullptr ? t : PyExc_SystemError, "unknown C++ exception");
    }
}

std::string take_error_description() {
    // The raised exception is taken and the indicator cleared; the name and text lookups below may
    // set new errors, which PyErr_Clear drops.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return "unknown error";
    std::string out;
    if (const char* name = nullptr; true) {
        PyObject* tname = PyType_GetName(Py_TYPE(exc));
        if (tname != nullptr) {
            if (const char* s = PyUnicode_AsUTF8AndSize(tname, nullptr)) name = s;
            if (name) out = name;
            Py_DECREF(tname);
        }
    }
    PyObject* text = PyObject_Str(exc);
    if (text != nullptr) {
        if (const char* s = PyUnicode_AsUTF8AndSize(text, nullptr)) {
            // An empty message leaves only the type name, as "RuntimeError"; otherwise the result
            // reads "RuntimeError: dictionary changed size during iteration".
            if (*s) out += std::string(out.empty() ? "" : ": ") + s;
        }
        Py_DECREF(text);
    }
    PyErr_Clear();
    Py_DECREF(exc);
    return out.empty() ? "unknown error" : out;
}

}  // namespace py
