// A process-wide value made on first use, without a lock: the tables and
// plans that calls share (the Kramers-Kronig transform's plan, the default
// colour tables), which are too costly to make at import.
//
// A function-local static would do it behind a guard held while the value is
// made; a fork while another thread holds it leaves the child waiting on the
// guard for ever. Here nothing is ever held: threads that meet the value
// unmade each make one, the first to finish publishes it, and the others
// drop theirs (a rare cost, and only at the first concurrent use). The value
// is never destroyed: workers may still read it while the process exits.
#pragma once

#include <atomic>
#include <memory>

namespace qv {

template <class T>
class MadeOnce {
public:
    constexpr MadeOnce() noexcept = default;
    MadeOnce(const MadeOnce&) = delete;
    MadeOnce& operator=(const MadeOnce&) = delete;

    // The value, made by `make()` (returning a T) where none is published
    // yet; an exception from `make` leaves it unmade and goes on.
    template <class Make>
    const T& get(Make&& make) {
        // Acquire, with the release of the publishing exchange: the value's
        // contents.
        if (const T* ready = value_.load(std::memory_order_acquire)) return *ready;
        // Made in place from make()'s prvalue: T need not be movable.
        std::unique_ptr<const T> made(new const T(make()));
        const T* published = nullptr;
        if (value_.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return *made.release();
        return *published;
    }

private:
    std::atomic<const T*> value_{nullptr};
};

}  // namespace qv
