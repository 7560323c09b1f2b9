// The process's worker threads and the jobs they run: the executor under
// core/pool.hpp, which callers use instead (it adds interruption, errors,
// per-worker scratch and the serial path).
//
// One set of threads serves the whole process, whichever module of the
// extension asks first: this file is built as a shared library of its own
// that every module links, so two modules never start two pools, and a
// thread cap set from one module holds in all of them.
//
// A job is a number of pieces, each handed to exactly one call of its body.
// The thread that runs a job takes pieces itself; helpers that are awake
// join at once, sleeping ones only where the job is long enough to wake
// them for, and every helper takes pieces from a shared counter as it
// comes, so a helper that arrives late costs the job nothing but finds less
// to do. A thread that finds no piece looks for the next job for a while
// (a share of the work it has just done: a busy caller's next job finds it
// awake), then sleeps on a futex until a job wakes it. A thread waiting for
// the last pieces of its own job runs pieces only of the jobs those pieces
// opened (its job waits for them anyway), so it returns within a piece of
// its job's end.
#pragma once

#include <cstddef>

#define QV_WORKERS_API __attribute__((visibility("default")))

namespace qv::workers {

// A job's body: runs piece `piece` on the thread whose slot is `slot`. It
// must not throw (core/pool.cpp catches and carries errors).
using Body = void (*)(void* context, std::size_t piece, int slot) noexcept;

// The threads a job may use, the calling thread included: the CPUs the
// process may run on when the pool is first used, bounded by its control
// groups' CPU quota (core/cpu_quota.hpp), fewer where the system refuses
// threads (down to the caller alone). Slots are in [0, threads()): 0 for a
// thread outside the pool, 1 to threads() - 1 for the workers.
//
// A fork child starts with the pool unused (its parent's workers do not
// exist there) and makes its own workers on its first job.
QV_WORKERS_API int threads() noexcept;

// The calling thread's slot (0 outside the pool).
QV_WORKERS_API int current_slot() noexcept;

// How many helpers a job may wake now: threads() - 1, or fewer under a cap.
QV_WORKERS_API int helpers_allowed() noexcept;

// How far a job may spread: at most `helpers` threads besides the caller
// take part; `work_ns` is the job's work on one thread. Only
// a large job wakes sleeping threads (as many as it may use): a woken
// thread runs only some hundreds of microseconds later, after a small job is
// done; a small job takes the threads that are awake.
struct Spread {
    int helpers = 0;
    double work_ns = 0.0;
};

// Runs body(context, p, slot) for every p in [0, pieces), on the calling
// thread and on the helpers `spread` allows; returns when every piece has
// returned.
QV_WORKERS_API void run(std::size_t pieces, Spread spread, Body body, void* context) noexcept;

// Caps the threads every job of the process uses at `threads` (the calling
// thread included) from the next job on; 0 lifts the cap. With `spread`,
// every loop that may go to the pool uses all the threads it may, however
// little work it has (core/pool.hpp). For benchmarks and tests that compare
// one thread with many in one process.
QV_WORKERS_API void set_thread_limit(int threads, bool spread) noexcept;
// Whether the last set_thread_limit asked to spread every loop.
QV_WORKERS_API bool spread_all() noexcept;

}  // namespace qv::workers
