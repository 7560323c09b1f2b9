#include "core/pool.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "core/workers.hpp"

namespace qv::pool {

namespace {

// The work that pays for one more thread, in nanoseconds of one thread's
// time. A helper that is awake joins a loop within a microsecond or two (a
// counter it watches, then one atomic step on the loop's counter a chunk),
// so a loop takes one for every kJoinWorkPerThread of work; whether a loop
// may wake a sleeping one is the workers' decision (core/workers.cpp: only
// for large loops). Measured with bench/bench_pool.py.
constexpr double kJoinWorkPerThreadNs = 20'000.0;

// The slot of the pool the calling thread runs a chunk in; -1 outside.
thread_local int slot_now = -1;

// One loop on the pool: the chunks' function, the next index no thread has
// taken, the call's interruption state and the first error a chunk threw.
struct Loop {
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t takers = 0;
    alignas(64) std::atomic<std::size_t> next{0};
    InterruptOwner owner;
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::exception_ptr error;
};

// One thread's part of a loop: it takes the next run of indices from the
// shared counter whenever it has finished its last, a run being 1/(2 x
// takers) of the indices still left (one at least), until none is left. The
// first runs are long (a thread walks its memory in order), the last short,
// so the threads end within about an index of each other, and a thread that
// joins late, or loses its CPU for a while, takes a share of what is left
// rather than a share fixed in advance. Whole indices, each in one run.
void run_taker(void* context, std::size_t, int slot) noexcept {
    Loop& loop = *static_cast<Loop*>(context);
    const int outer = slot_now;
    slot_now = slot;
    try {
        const TaskInterrupt interrupt(loop.owner);
        const std::size_t n = loop.n;
        std::size_t begin = loop.next.load(std::memory_order_relaxed);
        while (begin < n && !loop.failed.load(std::memory_order_relaxed) && !stop_requested()) {
            const std::size_t run = std::max<std::size_t>(1, (n - begin) / (2 * loop.takers));
            if (!loop.next.compare_exchange_weak(begin, begin + run, std::memory_order_relaxed)) continue;
            (*loop.fn)(begin, begin + run);
            begin = loop.next.load(std::memory_order_relaxed);
        }
    } catch (...) {
        const std::lock_guard<std::mutex> hold(loop.error_lock);
        if (!loop.error) loop.error = std::current_exception();
        loop.failed.store(true, std::memory_order_relaxed);
    }
    slot_now = outer;
}

}  // namespace

int concurrency() { return workers::threads(); }

namespace {

// The helpers `work_ns` pays for at `per_thread` each, at most `allowed`.
int helpers_paid(double work_ns, double per_thread, int allowed) noexcept {
    if (!(work_ns >= 2.0 * per_thread)) return 0;
    const double threads = std::floor(work_ns / per_thread);
    return threads - 1.0 >= static_cast<double>(allowed) ? allowed : static_cast<int>(threads) - 1;
}

}  // namespace

Plan Gate::plan(std::size_t n) const noexcept {
    const int allowed = workers::helpers_allowed();
    // A loop sized by its count is spread over every thread, woken if need
    // be, as a large one.
    if (!by_work_) return n < threshold_ ? Plan{} : Plan{allowed, std::numeric_limits<double>::infinity()};
    if (workers::spread_all()) return {allowed, work_ns_};
    return {helpers_paid(work_ns_, kJoinWorkPerThreadNs, allowed), work_ns_};
}

std::size_t threads_for(Work work) noexcept { return static_cast<std::size_t>(Gate(work).plan(0).helpers) + 1; }

namespace detail {

void run_chunks(std::size_t n, const Plan& plan, const std::function<void(std::size_t, std::size_t)>& fn) {
    Loop loop;
    loop.fn = &fn;
    loop.n = n;
    // A taker a thread, at most one an index.
    const std::size_t threads = static_cast<std::size_t>(plan.helpers) + 1;
    loop.takers = n < threads ? n : threads;
    workers::run(loop.takers, {plan.helpers, plan.work_ns}, run_taker, &loop);
    if (loop.error) std::rethrow_exception(loop.error);
}

int worker_slot() { return slot_now; }

}  // namespace detail

}  // namespace qv::pool
