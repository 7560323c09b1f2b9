// Run-time borrow rules and thread binding for Python objects over core
// cells (qv::BorrowCell). A conflicting borrow raises at once, never waits:
//   a write while anything is held      RuntimeError "Already borrowed"
//   a read while a write is held        RuntimeError "Already mutably borrowed"
// An object bound to its creating thread refuses every use from another
// thread with the internal-error exception.
#pragma once

#include <thread>

#include "bind/errors.hpp"
#include "core/borrow_cell.hpp"

namespace py {

template <class T>
typename qv::BorrowCell<T>::Read borrow_read(qv::BorrowCell<T>& cell) {
    auto r = cell.try_read();
    if (!r) raise(PyExc_RuntimeError, "Already mutably borrowed");
    return std::move(*r);
}

template <class T>
typename qv::BorrowCell<T>::Write borrow_write(qv::BorrowCell<T>& cell) {
    auto w = cell.try_write();
    if (!w) raise(PyExc_RuntimeError, "Already borrowed");
    return std::move(*w);
}

// The creating thread of an object; `check` on every entry.
class ThreadBound {
public:
    ThreadBound() noexcept : owner_(std::this_thread::get_id()) {}
    void check(const char* type_name) const {
        if (std::this_thread::get_id() != owner_) {
            throw qv::InternalError(std::string(type_name) +
                                    " object used from a thread other than the one that created it");
        }
    }

private:
    std::thread::id owner_;
};

// A property setter slot whose deletion raises AttributeError "property has
// no deleter": void Impl(PyObject* self, PyObject* value).
template <auto Impl>
int property_setter(PyObject* self, PyObject* value, void*) noexcept {
    return guard(-1, [&]() -> int {
        if (value == nullptr) raise(PyExc_AttributeError, "property has no deleter");
        Impl(self, value);
        return 0;
    });
}

}  // namespace py
