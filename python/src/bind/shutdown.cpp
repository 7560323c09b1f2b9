#include "bind/shutdown.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bind/errors.hpp"

namespace py {

namespace {

// Process-wide; never destroyed, since parked threads hold on to it while
// the process exits.
struct Door {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::thread::id closer{};
    long retaking = 0;  // threads between the door and the lock
};

Door& door() {
    static Door* d = new Door();
    return *d;
}

PyObject* on_exit(PyObject*, PyObject*) noexcept {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lk(d.mu);
        if (d.closed) Py_RETURN_NONE;
        d.closed = true;
        d.closer = std::this_thread::get_id();
    }
    // Let the threads already past the door take the lock and leave.
    PyThreadState* self = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lk(d.mu);
        d.cv.wait(lk, [&] { return d.retaking == 0; });
    }
    PyEval_RestoreThread(self);
    Py_RETURN_NONE;
}

}  // namespace

void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void restore_thread(PyThreadState* state) noexcept {
    Door& d = door();
    bool park = false;
    {
        std::lock_guard<std::mutex> lk(d.mu);
        park = d.closed && d.closer != std::this_thread::get_id();
        if (!park) ++d.retaking;
    }
    // Taking the lock now could end this thread by a forced unwind. The
    // thread's Python state belongs to the finalising interpreter, which frees
    // it: nothing of it is touched again.
    if (park) park_forever();
    PyEval_RestoreThread(state);
    {
        std::lock_guard<std::mutex> lk(d.mu);
        --d.retaking;
    }
    d.cv.notify_all();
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
