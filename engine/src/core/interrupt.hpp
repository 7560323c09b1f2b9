// Cooperative interruption of long loops.
//
// The engine knows nothing of Python. A binding whose call runs for a time
// the caller controls (an iteration count, a grid size, a design run)
// installs a check for the calling thread with an InterruptScope; the loops
// of such calls run poll_interrupt() now and then. The check ends the call by
// throwing (the binding's own exception type, which unwinds through the
// engine like any other). A thread without a check installed polls for
// nothing.
//
// Every scope also owns a stop flag, raised when its check throws. The pool
// hands the flag of the call that dispatched a task to the thread that runs
// it; long loops inside tasks ask stop_requested() and give up their work, so
// the call's thread does not wait for the rest of a grid after its check has
// thrown. Whatever a stopped task leaves behind is never read: the exception
// is already on its way out of the call.
//
// The check runs only on the call's own thread, at the level of that call: a
// thread waiting for its own tasks may run another call's tasks meanwhile,
// and inside them it polls for nothing (the pool sees to that, see
// TaskInterrupt).
#pragma once

#include <atomic>
#include <cstddef>

namespace qv {

// A loop over plain values (a scan, rows written one after another) polls
// once per this many: a megabyte or so, tens of microseconds of work, against
// a poll's few nanoseconds.
inline constexpr std::size_t kPollEveryValues = std::size_t{1} << 16;

// Throws to end the current call; returns when the call may go on.
using InterruptCheck = void (*)();

namespace detail {
inline thread_local InterruptCheck interrupt_check = nullptr;
inline thread_local std::atomic<bool>* interrupt_stop = nullptr;

// The calling thread's check and stop flag, put back when the holder ends.
class SavedInterrupt {
public:
    SavedInterrupt() noexcept = default;
    ~SavedInterrupt() {
        interrupt_check = check;
        interrupt_stop = stop;
    }
    SavedInterrupt(const SavedInterrupt&) = delete;
    SavedInterrupt& operator=(const SavedInterrupt&) = delete;

    const InterruptCheck check = interrupt_check;
    std::atomic<bool>* const stop = interrupt_stop;
};
}  // namespace detail

// Installs `check` (or, with nullptr, none) and a fresh stop flag for the
// calling thread for the scope's lifetime; the previous ones come back
// afterwards.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck check) noexcept {
        detail::interrupt_check = check;
        detail::interrupt_stop = &stop_;
    }

private:
    detail::SavedInterrupt previous_;
    std::atomic<bool> stop_{false};
};

// Runs the calling thread's check, if one is installed. When it throws, the
// call's pool tasks are told to stop before the exception goes on.
inline void poll_interrupt() {
    if (InterruptCheck check = detail::interrupt_check) {
        try {
            check();
        } catch (...) {
            if (std::atomic<bool>* stop = detail::interrupt_stop) stop->store(true, std::memory_order_relaxed);
            throw;
        }
    }
}

// Whether the call this thread works for has been interrupted (its check
// threw): a long loop ends early, its results unused.
inline bool stop_requested() {
    const std::atomic<bool>* stop = detail::interrupt_stop;
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// For a long loop that may run in a pool task: polls (on the call's own
// thread; may throw) and answers whether to give up.
inline bool interrupted() {
    poll_interrupt();
    return stop_requested();
}

// The interruption state of a pool call, taken on the dispatching thread.
struct InterruptOwner {
    InterruptCheck check = detail::interrupt_check;
    std::atomic<bool>* stop = detail::interrupt_stop;
};

// For the life of one pool task: the task answers to the stop flag of the call
// that dispatched it, and polls that call's check only where it runs on the
// call's own thread at the call's own level (the thread's current state is
// the dispatcher's). Elsewhere, including inside another call's task that
// the thread took on while waiting, it polls for nothing: the check would
// end the wrong call, and a check that waits for a lock could wait for a
// thread that waits for this task.
class TaskInterrupt {
public:
    explicit TaskInterrupt(const InterruptOwner& owner) noexcept {
        const bool at_owner = previous_.check == owner.check && previous_.stop == owner.stop;
        detail::interrupt_check = at_owner ? owner.check : nullptr;
        detail::interrupt_stop = owner.stop;
    }

private:
    detail::SavedInterrupt previous_;
};

}  // namespace qv
