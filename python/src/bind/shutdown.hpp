// Taking the interpreter lock back safely while the interpreter shuts down.
//
// CPython 3.12 and 3.13 end a thread that takes the lock once finalisation
// has begun with pthread_exit, a forced unwind. Our frames between the lock
// release and the interpreter (NoGil's destructor, the entry points' guards)
// are noexcept, and a forced unwind through a noexcept frame calls
// std::terminate: a program exiting while a daemon thread computes would die
// with SIGABRT. So a thread never takes the lock back once the extension has
// seen shutdown begin; it parks for good instead (as CPython 3.14 itself
// does), and the process exits around it.
//
// Shutdown is seen from an atexit callback, which runs before CPython marks
// the runtime as finalising. The callback closes the door, then releases the
// lock until every thread that passed the door before it closed has taken
// the lock back: no thread is left waiting for the lock when finalisation
// starts, so none is ended inside our frames.
#pragma once

#include "bind/py.hpp"

namespace py {

// Takes the interpreter lock back for a thread that released it with
// PyEval_SaveThread, or parks the thread forever when the interpreter is
// shutting down (the thread running the shutdown itself always gets it back).
void restore_thread(PyThreadState* state) noexcept;

// Sleeps for good: where a thread waits out the process's exit.
[[noreturn]] void park_forever() noexcept;

// Registers the shutdown callback with the `atexit` module (once per
// process). Throws PyErrSet.
void watch_shutdown();

}  // namespace py
