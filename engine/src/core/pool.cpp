#include "core/pool.hpp"

#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace qv::pool {

namespace {

// Built once; never torn down (the workers live until the process ends, and
// destroying an arena during interpreter shutdown could race its threads).
tbb::task_arena& arena() {
    static tbb::task_arena* a = [] {
        auto* ar = new tbb::task_arena(tbb::task_arena::automatic);
        ar->initialize();
        return ar;
    }();
    return *a;
}

// How many pool chunks the calling thread is running (nested calls count
// twice): a thread outside any chunk has no worker slot.
thread_local int chunks_running = 0;

}  // namespace

int concurrency() { return arena().max_concurrency(); }

namespace detail {

void run_chunks(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    const InterruptOwner owner;
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              struct Running {
                                  Running() { ++chunks_running; }
                                  ~Running() { --chunks_running; }
                              } running;
                              const TaskInterrupt interrupt(owner);
                              if (stop_requested()) return;
                              fn(r.begin(), r.end());
                          });
    });
}

int worker_slot() { return chunks_running > 0 ? tbb::this_task_arena::current_thread_index() : -1; }

}  // namespace detail

}  // namespace qv::pool
