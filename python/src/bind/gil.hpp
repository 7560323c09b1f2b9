// The interpreter lock around long calls, and Ctrl-C in them.
//
// A call that releases the lock (NoGil) stays interruptible: the engine's
// polls on the calling thread take the lock back about every 50 ms, through
// the shutdown door, to run the interpreter's signal handlers; a handler's
// exception (KeyboardInterrupt) ends the call, and the call's pool tasks see
// its stop flag (core/interrupt.hpp). A call that keeps the lock through a
// long loop (SignalChecks) runs the handlers at every poll. Code that calls
// back into Python from a lock-released loop takes the lock with with_gil,
// through the same door.
//
// Handlers and the garbage collector may run Python code at a poll, and other
// threads run while the lock is released: a call must own copies of what it
// reads, and hold (borrow) the objects it edits.
#pragma once

#include <cxxabi.h>

#include <chrono>

#include "bind/py.hpp"
#include "bind/shutdown.hpp"
#include "core/interrupt.hpp"

namespace py {

// Runs the interpreter's signal handlers on this thread, which holds the
// lock; a handler's exception is thrown as PyErrSet.
void check_signals();

// Releases the interpreter lock for its lifetime. Nothing that touches Python
// objects may run inside, except through with_gil. During interpreter
// shutdown the thread parks instead of taking the lock back (see
// shutdown.hpp).
class NoGil {
public:
    NoGil() noexcept;
    ~NoGil();
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

    // The innermost NoGil of the calling thread, or null.
    static NoGil* innermost() noexcept;
    PyThreadState* thread_state() const noexcept { return state_; }

private:
    static void check();

    NoGil* outer_;
    PyThreadState* state_;
    std::chrono::nanoseconds next_check_;  // on coarse_now()'s clock
    bool signals_ = true;  // whether the thread runs signal handlers (false: no checks)
    bool thread_known_ = false;
    qv::InterruptScope scope_{&check};
};

// For a call that keeps the interpreter lock through a loop whose length the
// caller chooses: while alive, the engine's polls on this thread run the
// interpreter's signal handlers, and a handler's exception (KeyboardInterrupt
// from Ctrl-C) ends the call.
class SignalChecks {
public:
    SignalChecks() noexcept = default;
    SignalChecks(const SignalChecks&) = delete;
    SignalChecks& operator=(const SignalChecks&) = delete;

private:
    qv::InterruptScope scope_{&check_signals};
};

// Runs fn with the interpreter lock released and returns its value; an
// exception from fn is rethrown after the lock is taken back.
template <class Fn>
decltype(auto) without_gil(Fn&& fn) {
    NoGil released;
    return fn();
}

namespace detail {

// The lock taken back for a moment inside the innermost NoGil of this thread,
// through the shutdown door (a thread that meets the door closed parks
// there); while held, polls run the signal check directly.
class GilBack {
public:
    GilBack();
    ~GilBack();
    GilBack(const GilBack&) = delete;
    GilBack& operator=(const GilBack&) = delete;

private:
    NoGil* released_;
};

}  // namespace detail

// Runs fn, which calls Python code with the lock held on a thread that
// released it for a long call. CPython 3.12 and 3.13 end a thread that waits
// for the lock once finalisation has begun (a callback sleeping in
// time.sleep) by a forced unwind; through the engine's frames and the entry
// point's guard that would be std::terminate, and the destructors on the way
// would touch Python objects without the lock. Such a thread parks here for
// good instead, as at the door: wrap the call into Python as tightly as
// possible, so that no destructor runs between it and this handler.
template <class Fn>
decltype(auto) parking_at_exit(Fn&& fn) {
    try {
        return fn();
    } catch (const abi::__forced_unwind&) {
        // Never leaves the handler: the unwind must not end without a rethrow.
        park_forever();
    }
}

// Runs fn, which may call Python, with the interpreter lock taken back from
// the innermost NoGil of this thread, and releases it again.
template <class Fn>
decltype(auto) with_gil(Fn&& fn) {
    detail::GilBack back;
    const qv::InterruptScope lock_held{&check_signals};
    return parking_at_exit(fn);
}

}  // namespace py
