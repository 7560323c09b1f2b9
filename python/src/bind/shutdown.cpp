#include "bind/shutdown.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bind/errors.hpp"

namespace py {

namespace {

// Process-wide and made when the module loads, never on first use: a fork
// must not catch it half made. Lock-free, so that a fork child never
// inherits it locked by a thread that does not exist there.
struct Door {
    std::atomic<bool> closed{false};
    // The thread that closed the door (written before `closed`).
    std::atomic<pthread_t> closer{};
    std::atomic<long> retaking{0};  // threads between the door and the lock
};

constinit Door the_door;

// In a fork child only the forking thread lives on: no other thread is
// between the door and the lock there, whatever the parent's count said
// (an exit in the child would wait for them for ever).
void after_fork_in_child() noexcept { the_door.retaking.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

PyObject* on_exit(PyObject*, PyObject*) noexcept {
    Door& d = the_door;
    if (d.closed.load(std::memory_order_relaxed)) Py_RETURN_NONE;  // called once, under the lock
    d.closer.store(pthread_self(), std::memory_order_relaxed);
    d.closed.store(true, std::memory_order_seq_cst);
    // Let the threads already past the door take the lock and leave: a
    // thread that counted itself before the door closed is seen here; one
    // that counts itself later sees the door closed (restore_thread). Each
    // side writes its word, then reads the other's.
    PyThreadState* self = PyEval_SaveThread();
    while (d.retaking.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(self);
    Py_RETURN_NONE;
}

}  // namespace

void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void restore_thread(PyThreadState* state) noexcept {
    Door& d = the_door;
    d.retaking.fetch_add(1, std::memory_order_seq_cst);
    if (d.closed.load(std::memory_order_seq_cst) &&
        !pthread_equal(d.closer.load(std::memory_order_relaxed), pthread_self())) {
        // Taking the lock now could end this thread by a forced unwind. The
        // thread's Python state belongs to the finalising interpreter, which
        // frees it: nothing of it is touched again.
        d.retaking.fetch_sub(1, std::memory_order_seq_cst);
        park_forever();
    }
    PyEval_RestoreThread(state);
    d.retaking.fetch_sub(1, std::memory_order_seq_cst);
}

void watch_shutdown() {
    static PyMethodDef def = {"_quorvel_shutdown", reinterpret_cast<PyCFunction>(&on_exit), METH_NOARGS,
                              "Park threads that would take the interpreter lock during finalisation."};
    static bool done = false;  // under the interpreter lock
    if (done) return;
    Ref fn = check_ref(PyCFunction_New(&def, nullptr));
    Ref atexit = check_ref(PyImport_ImportModule("atexit"));
    check_ref(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    done = true;
}

}  // namespace py
