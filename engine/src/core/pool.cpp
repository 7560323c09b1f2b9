#include "core/pool.hpp"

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

// Chunks a thread of a loop on the pool: enough that threads which start
// late or run slower even out, few enough that taking a chunk (one atomic
// step on a shared counter) costs nothing next to running it.
constexpr std::size_t kChunksPerThread = 4;

// A loop of at least two indices a thread is cut in chunks that shrink as
// they are taken: rounds of one chunk a thread, the first round half the
// indices, each next one half the one before, the last the rest, as many
// rounds as keep the last round's chunks one index or more, kTaperRounds at
// most. Threads take chunks in order, so the last ones they run are small
// (1/16 of a thread's share, or one index): they end within that of each
// other, where equal chunks of a quarter of a share left the loop's own
// thread waiting up to a quarter of the loop for the others' last chunks.
constexpr std::size_t kTaperRounds = 5;

// The slot of the pool the calling thread runs a chunk in; -1 outside.
thread_local int slot_now = -1;

// One loop on the pool: the chunks' function, the call's interruption state
// and the first error a chunk threw.
struct Loop {
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t chunks = 0;
    // Tapered chunks: the threads a round has (0: equal chunks), and the
    // rounds.
    std::size_t taper_threads = 0;
    std::size_t rounds = 0;
    InterruptOwner owner;
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::exception_ptr error;
};

// Where chunk k of `loop` begins (k == loop.chunks: its end). Equal chunks:
// k n / chunks. Tapered: round r begins at n - n / 2^r (the last round's
// end at n) and is cut in `taper_threads` equal chunks, none empty since
// every round holds at least n / 2^(rounds - 1) >= taper_threads indices.
// Whole indices, every one in one chunk.
std::size_t chunk_begin(const Loop& loop, std::size_t k) noexcept {
    const std::size_t n = loop.n;
    if (loop.taper_threads == 0) return k * n / loop.chunks;
    const std::size_t t = loop.taper_threads;
    const std::size_t round = k / t, j = k % t;
    if (round >= loop.rounds) return n;
    const std::size_t first = n - (n >> round);
    const std::size_t last = round + 1 == loop.rounds ? n : n - (n >> (round + 1));
    return first + j * (last - first) / t;
}

void run_chunk(void* context, std::size_t chunk, int slot) noexcept {
    Loop& loop = *static_cast<Loop*>(context);
    if (loop.failed.load(std::memory_order_relaxed)) return;
    const std::size_t begin = chunk_begin(loop, chunk);
    const std::size_t end = chunk_begin(loop, chunk + 1);
    const int outer = slot_now;
    slot_now = slot;
    try {
        const TaskInterrupt interrupt(loop.owner);
        if (!stop_requested()) (*loop.fn)(begin, end);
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
    // n x chunks stays far below the size's range for any loop that fits in
    // memory (n chunks at most, and at most kTaperRounds a thread).
    const std::size_t threads = static_cast<std::size_t>(plan.helpers) + 1;
    std::size_t rounds = 1;
    while (rounds < kTaperRounds && (n >> rounds) >= threads) ++rounds;
    if (rounds >= 2) {
        loop.taper_threads = threads;
        loop.rounds = rounds;
        loop.chunks = threads * rounds;
    } else {
        const std::size_t most = threads * kChunksPerThread;
        loop.chunks = n < most ? n : most;
    }
    workers::run(loop.chunks, {plan.helpers, plan.work_ns}, run_chunk, &loop);
    if (loop.error) std::rethrow_exception(loop.error);
}

int worker_slot() { return slot_now; }

}  // namespace detail

}  // namespace qv::pool
