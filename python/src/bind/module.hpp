// Registration of objects on a module, module-level functions with text
// signatures, heap types from specs; the interpreter lock (bind/gil.hpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/shutdown.hpp"

namespace py {

// The fast-call signature of every function and method entry point.
using FastFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Wraps an implementation `Ref impl(PyObject* self, PyObject* const* args,
// Py_ssize_t nargs, PyObject* kwnames)` in the call guard: nothing unwinds into
// the interpreter.
template <auto Impl>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { return Impl(self, args, nargs, kwnames).release(); });
}

// A PyMethodDef whose doc holds the text signature in the interpreter's
// convention: "sig\n--\n\ndoc". `signature` and `doc` must be string literals
// (or otherwise live for the process). The returned record is never freed.
PyMethodDef* method_def(const char* name, FastFn fn, const char* signature, const char* doc, int extra_flags = 0);

// Reads obj.__name__ (which must be a str), appends it to module.__all__
// (creating the list on first use) and sets the attribute. Throws PyErrSet.
void add_object(PyObject* module, PyObject* obj);

// Creates a function bound to `module` from the method record and adds it.
void add_function(PyObject* module, PyMethodDef* def);

// Adds an integer or other constant under `name` (appended to __all__).
void add_constant(PyObject* module, const char* name, Ref value);

// Creates a heap type from a spec, bound to `module`, and adds it.
Ref add_type(PyObject* module, PyType_Spec* spec, PyObject* bases = nullptr);

// A process-wide value built once, under the interpreter lock. A thread that
// finds the value being built by another thread waits for it with the lock
// released, then takes the lock back. A failed build leaves the cell empty.
template <class T>
class OnceCell {
public:
    template <class Init>
    T& get_or_init(Init&& init) {
        std::unique_lock<std::mutex> lk(mu_);
        while (state_ == State::Building) {
            if (builder_ == std::this_thread::get_id()) throw qv::InternalError("OnceCell: recursive initialisation");
            lk.unlock();
            {
                NoGil released;
                std::unique_lock<std::mutex> w(mu_);
                cv_.wait(w, [&] { return state_ != State::Building; });
            }
            lk.lock();
        }
        if (state_ == State::Ready) return *ptr();
        state_ = State::Building;
        builder_ = std::this_thread::get_id();
        lk.unlock();
        try {
            T value = init();
            lk.lock();
            new (storage_) T(std::move(value));
            state_ = State::Ready;
        } catch (...) {
            lk.lock();
            state_ = State::Empty;
            cv_.notify_all();
            throw;
        }
        cv_.notify_all();
        return *ptr();
    }

    T* get_if_ready() {
        std::lock_guard<std::mutex> lk(mu_);
        return state_ == State::Ready ? ptr() : nullptr;
    }

private:
    enum class State { Empty, Building, Ready };
    T* ptr() { return std::launder(reinterpret_cast<T*>(storage_)); }

    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Empty;
    std::thread::id builder_{};
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Adds the class made from `spec` to `module`, making it on the first call
// only (bound to that first module) and keeping it in `cell` for the process:
// every module made from one definition, also one loaded through its own
// init entry, holds the same class object, so their instances mix.
void add_type_once(OnceCell<PyObject*>& cell, PyObject* module, PyType_Spec* spec);

}  // namespace py
