// Cooperative interruption of long loops.
//
// The engine knows nothing of Python. A binding that keeps the interpreter
// lock through a call whose running time the caller controls (an iteration
// count, a grid size) installs a check for the calling thread with an
// InterruptScope; the loops of such calls run poll_interrupt() now and then.
// The check ends the call by throwing (the binding's own exception type,
// which unwinds through the engine like any other). A thread without a check
// installed polls for nothing.
//
// Poll only on the thread that made the call, never inside a pool task: a
// thread waiting for its own tasks may run another call's tasks meanwhile,
// and that call's thread is not the one whose check is installed.
#pragma once

namespace qv {

// Throws to end the current call; returns when the call may go on.
using InterruptCheck = void (*)();

namespace detail {
inline thread_local InterruptCheck interrupt_check = nullptr;
}

// Installs `check` (or, with nullptr, none) for the calling thread for the
// scope's lifetime; the previous one comes back afterwards.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck check) noexcept : previous_(detail::interrupt_check) {
        detail::interrupt_check = check;
    }
    ~InterruptScope() { detail::interrupt_check = previous_; }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck previous_;
};

// Runs the calling thread's check, if one is installed.
inline void poll_interrupt() {
    if (InterruptCheck check = detail::interrupt_check) check();
}

}  // namespace qv
