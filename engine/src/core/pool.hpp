// The process-wide worker pool (core/workers.hpp): one set of worker
// threads, made on first use and kept for the life of the process.
//
// Every parallel helper here hands each index to exactly one call of `fn`, so
// a kernel that computes index i from its inputs alone gives bit-identical
// results on the serial and the parallel path, on any number of threads.
// Calls may nest (a task may use the pool again). An exception thrown by a
// task (an internal error) stops the remaining work and is rethrown to the
// caller.
//
// When a loop goes to the pool: every helper takes a Gate, either a count
// of indices from which the loop may be spread over every thread (below it
// the loop runs on the calling thread), or the loop's Work, the time it
// takes one thread (its size times a rate measured for it), from which the
// pool decides how many threads it is worth (core/pool.cpp) and whether
// sleeping ones are worth waking (core/workers.cpp): a short loop is done
// before a woken thread arrives, and the CPU time spent waking it is lost.
// The threads a loop uses never change a result.
//
// Interruption (core/interrupt.hpp): every task answers to the stop flag of
// the call that dispatched it, and a stopped call's remaining chunks do not
// start. The helpers for heavy indices (for_each_scratch, for_each_balanced)
// also poll before each index, so the call's thread notices an interruption
// while it takes part in the work, and its workers leave their runs early.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/interrupt.hpp"

namespace qv::pool {

// Number of threads of the pool, the calling thread included (creates it on
// first use).
int concurrency();

// A loop's work on one thread of this machine, in nanoseconds: its size
// (points x layers, bytes) times a rate measured for that loop.
struct Work {
    double ns = 0.0;
};

// How a loop runs: on the calling thread alone (helpers 0), or with up to
// `helpers` others; `work_ns` is its work on one thread, from which the
// workers judge whether to wake sleeping threads for it (core/workers.hpp).
struct Plan {
    int helpers = 0;
    double work_ns = 0.0;
};

// Whether, and on how many threads, a loop of n indices runs.
class Gate {
public:
    // On every thread from `threshold` indices, on the calling thread below.
    Gate(std::size_t threshold) noexcept : threshold_(threshold) {}  // NOLINT: a count converts
    // On as many threads as `work` pays for.
    Gate(Work work) noexcept : by_work_(true), work_ns_(work.ns) {}  // NOLINT
    Plan plan(std::size_t n) const noexcept;

private:
    std::size_t threshold_ = 0;
    bool by_work_ = false;
    double work_ns_ = 0.0;
};

// The threads (the calling one included) that `work` pays for where they
// are awake, at least 1.
std::size_t threads_for(Work work) noexcept;

namespace detail {
// fn(begin, end) over [0, n) in contiguous chunks as `plan` says.
void run_chunks(std::size_t n, const Plan& plan, const std::function<void(std::size_t, std::size_t)>& fn);
// The calling thread's slot in the pool, in [0, concurrency()), while it runs
// pool work; negative elsewhere.
int worker_slot();

template <class Fn>
void chunks_on(std::size_t n, const Plan& plan, Fn&& fn) {
    if (n == 0) return;
    if (plan.helpers == 0) {
        fn(std::size_t{0}, n);
        return;
    }
    run_chunks(n, plan, std::function<void(std::size_t, std::size_t)>(std::ref(fn)));
}
}  // namespace detail

// Calls fn(begin, end) over [0, n) in contiguous chunks: on the calling thread
// as one chunk where the gate says so, otherwise on the pool, where each
// thread takes the next run of indices left whenever it has finished its
// last, long runs first and shorter ones as the loop nears its end
// (core/pool.cpp): the chunks depend on the threads and their timing, never
// a result.
template <class Fn>
void for_chunks(std::size_t n, Gate gate, Fn&& fn) {
    detail::chunks_on(n, gate.plan(n), fn);
}

// Calls fn(i) for every i in [0, n), serially where the gate says so.
template <class Fn>
void for_each(std::size_t n, Gate gate, Fn&& fn) {
    for_chunks(n, gate, [&fn](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) fn(i);
    });
}

// One Scratch per worker of the pool, and one for a caller that runs a loop
// alone (made when first needed), kept across the loops that are handed them
// (for_each_scratch below): a kernel's working arrays are allocated once for
// a whole sequence of loops (a refinement's Jacobians), not once per loop.
// One loop at a time uses them.
template <class Scratch>
class ScratchSlots {
public:
    ScratchSlots() : n_(static_cast<std::size_t>(concurrency())), slots_(new Slot[n_]) {}

private:
    // A slot on cache lines of its own: workers grow and fill their lists
    // at every index, and two slots sharing a line would pass it between
    // their threads at every write of a list's end.
    struct alignas(64) Slot {
        Scratch scratch;
        bool busy = false;
    };
    template <class S, class Fn>
    friend void for_each_scratch(ScratchSlots<S>& slots, std::size_t n, Gate gate, Fn&& fn);

    std::size_t n_;
    std::unique_ptr<Slot[]> slots_;
    std::optional<Scratch> alone_;
};

// Calls fn(i, scratch) for every i in [0, n) as for_each does, handing each
// worker its Scratch of `slots` (below the threshold, the caller's), which it
// reuses for every index it runs. fn must write whatever it later reads from
// the scratch at each index; the results then equal for_each's bit for bit.
// A worker that re-enters the loop (a nested pool call that runs another
// index of it) gets a fresh Scratch for that index.
template <class Scratch, class Fn>
void for_each_scratch(ScratchSlots<Scratch>& slots, std::size_t n, Gate gate, Fn&& fn) {
    if (n == 0) return;
    const Plan plan = gate.plan(n);
    if (plan.helpers == 0) {
        Scratch& scratch = slots.alone_ ? *slots.alone_ : slots.alone_.emplace();
        for (std::size_t i = 0; i < n && !interrupted(); ++i) fn(i, scratch);
        return;
    }
    detail::run_chunks(n, plan, [&](std::size_t b, std::size_t e) {
        const int w = detail::worker_slot();
        auto* slot = w >= 0 && static_cast<std::size_t>(w) < slots.n_ ? &slots.slots_[static_cast<std::size_t>(w)]
                                                                      : nullptr;
        if (slot == nullptr || slot->busy) {
            Scratch scratch;
            for (std::size_t i = b; i < e && !interrupted(); ++i) fn(i, scratch);
            return;
        }
        struct Hold {
            bool& busy;
            explicit Hold(bool& b) : busy(b) { busy = true; }
            ~Hold() { busy = false; }
        } hold(slot->busy);
        for (std::size_t i = b; i < e && !interrupted(); ++i) fn(i, slot->scratch);
    });
}

// The same with a Scratch per worker made for this loop alone.
template <class Scratch, class Fn>
void for_each_scratch(std::size_t n, Gate gate, Fn&& fn) {
    if (n == 0) return;
    if (gate.plan(n).helpers == 0) {
        Scratch scratch;
        for (std::size_t i = 0; i < n && !interrupted(); ++i) fn(i, scratch);
        return;
    }
    ScratchSlots<Scratch> slots;
    for_each_scratch(slots, n, gate, std::forward<Fn>(fn));
}

// Calls fn(i) for every i in [0, n) as for_each does, polling for
// interruption before each index: for loops of few, heavy indices (a
// solve's chunks of points), where the call's thread notices an
// interruption within an index.
template <class Fn>
void for_each_balanced(std::size_t n, Gate gate, Fn&& fn) {
    for_chunks(n, gate, [&fn](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e && !interrupted(); ++i) fn(i);
    });
}

// Fixed partition for work whose result depends on how it is split (sums,
// reductions): chunk k covers [k*chunk, min(n, (k+1)*chunk)) on either path.
template <class Fn>
void for_fixed_chunks(std::size_t n, std::size_t chunk, Gate gate, Fn&& fn) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    std::size_t n_chunks = (n + chunk - 1) / chunk;
    detail::chunks_on(n_chunks, gate.plan(n), [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            std::size_t b = k * chunk;
            std::size_t e = b + chunk < n ? b + chunk : n;
            fn(k, b, e);
        }
    });
}

}  // namespace qv::pool
