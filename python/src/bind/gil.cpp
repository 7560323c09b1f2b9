#include "bind/gil.hpp"

#include <time.h>

#include "bind/errors.hpp"
#include "core/internal_error.hpp"

namespace py {

namespace {

thread_local NoGil* innermost_released = nullptr;

// How often a lock-released call takes the lock back for the signal check:
// Ctrl-C answers within about this much (the bound is half a second),
// and a call pays one lock hand-over per interval, which is negligible beside
// 50 ms of computing even when other threads keep the lock busy.
constexpr std::chrono::milliseconds kCheckEvery{50};

// The monotonic clock at the kernel tick's resolution (a few milliseconds),
// read from memory the kernel keeps up to date: about a fifth of the fine
// clock's cost, which reads the hardware counter. Loops poll once per index
// of their work (a row, a chunk of points), so the read is on hot paths, and
// a tick is nothing beside the interval.
std::chrono::nanoseconds coarse_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Whether this thread is the one that runs signal handlers (the main thread);
// elsewhere PyErr_CheckSignals does nothing, and taking the lock would only
// slow the call. An answer that cannot be had counts as yes.
bool runs_signal_handlers() {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    if (!ident) {
        PyErr_Clear();
        return true;
    }
    const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
    if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return main_ident == PyThread_get_thread_ident();
}

}  // namespace

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrSet();
}

NoGil::NoGil() noexcept
    : outer_(innermost_released),
      state_(PyEval_SaveThread()),
      next_check_(coarse_now() + kCheckEvery) {
    innermost_released = this;
}

NoGil::~NoGil() {
    innermost_released = outer_;
    restore_thread(state_);
}

NoGil* NoGil::innermost() noexcept { return innermost_released; }

void NoGil::check() {
    NoGil* self = innermost_released;
    if (self == nullptr || !self->signals_) return;
    if (coarse_now() < self->next_check_) return;
    const bool raised = with_gil([&] {
        if (PyErr_CheckSignals() < 0) return true;
        if (!self->thread_known_) {
            self->signals_ = runs_signal_handlers();
            self->thread_known_ = true;
        }
        return false;
    });
    self->next_check_ = coarse_now() + kCheckEvery;
    if (raised) throw PyErrSet();
}

namespace detail {

GilBack::GilBack() : released_(innermost_released) {
    if (released_ == nullptr) throw qv::InternalError("with_gil: the interpreter lock is not released on this thread");
    // The lock is ours again until the destructor; nested calls on this
    // thread see no released scope of ours meanwhile.
    innermost_released = nullptr;
    restore_thread(released_->thread_state());
}

GilBack::~GilBack() {
    (void)PyEval_SaveThread();
    innermost_released = released_;
}

}  // namespace detail

}  // namespace py
