#include "core/workers.hpp"

#include "core/cpu_quota.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

#include <immintrin.h>

namespace qv::workers {

namespace {

// When sleeping threads are woken, and how long a thread that found nothing
// to do keeps looking before it sleeps.
//
// On a virtual machine a futex wake takes the waker 10-20 us and the woken
// thread runs only 0.2 to 1 ms later (bench/bench_pool.py): a job shorter
// than that is done before a sleeping helper arrives, and the CPU time of
// the wake-up is lost. So a job wakes threads only where they pay: a huge
// job (kHugeJobNs of one thread's work, a millisecond: helpers that arrive
// late still take most of it) always, so that a lone call of that size runs
// on all threads; a large one (kLargeJobNs)
// where it follows another large job within kStreamGapNs, in a stream: a
// caller that runs such jobs one after another (a design iteration's
// solves and sweeps, 50-300 us of serial steps and small jobs apart), whose
// woken threads then serve the next ones too. A stream wakes threads while
// some of its threads are still awake (it tops them up), or once it is
// kStreamJobs large jobs long; a few large jobs now and then wake nobody
// (they are done before their helpers arrive: at 200 wavelengths such
// wakes cost a design run 40 % more CPU for no speed). A small job takes
// only the threads that are awake.
//
// A thread earns looking time in large jobs, kSpinShare of the time it
// spends there, kMaxSpin at most, and spends it while it looks; meanwhile it
// serves any job that comes, small ones too. A busy caller's threads thus
// stay awake between its large jobs, the looking time a bounded share of
// their work; after the last one they look for at most kMaxSpin and sleep;
// a caller of small jobs, or of a large one now and then, keeps none awake.
constexpr double kLargeJobNs = 300'000.0;
constexpr double kHugeJobNs = 1'000'000.0;
constexpr std::int64_t kStreamGapNs = 1'000'000;
constexpr int kStreamJobs = 8;
constexpr double kSpinShare = 2.0;
constexpr std::chrono::nanoseconds kMaxSpin{500'000};
// How long a job's own thread waits for the pieces others still run before
// it sleeps until the last one ends. Pieces are sized so that they end
// within a piece of each other: the wait is short unless a helper has lost
// its CPU, and a sleeping owner would add its own wake-up to the job. While
// it waits it runs pieces of the jobs those pieces opened (a scan's nested
// loops), which its job waits for too; the time it spends there does not
// count.
constexpr std::chrono::nanoseconds kOwnerSpin{1'000'000};
// Jobs running at once (nested and from several calling threads); a job
// that finds no free record runs on its own thread.
constexpr int kMaxJobs = 64;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

using Clock = std::chrono::steady_clock;

// Spins until `done()` or the time is up; true when `done()`.
template <class Done>
bool spin_until(Done&& done, std::chrono::nanoseconds limit) noexcept {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (int k = 0; k < 16; ++k) {
            if (done()) return true;
            _mm_pause();
        }
        if (Clock::now() >= deadline) return done();
    }
}

enum JobState : std::uint32_t { kFree, kSetup, kOpen, kClosing };

// Memory order. Three handshakes need sequential consistency: each side
// writes its own word, then reads the other's, and at least one of the two
// must see the other's write (a store followed by a load of another word is
// the one reordering x86 allows; its locked instructions and seq_cst loads
// forbid it):
//   (A) a worker going to sleep: asleep = 1, then it looks for open jobs
//       (worker_main, any_open) / a job's owner: state = kOpen, then it
//       reads asleep (wake);
//   (B) a job's owner going to sleep: owner_sleeps = 1, then it reads
//       finished (wait_for_pieces) / the last piece: finished = 1, then it
//       reads owner_sleeps (serve);
//   (C) a helper joining: refs + 1, then it reads state (find_work) / the
//       owner closing: state = kClosing, then it reads refs (run).
// Release and acquire pairs: a piece's writes before its `done` count are
// seen by the owner that reads `done` (serve / wait_for_pieces); a helper's
// reads of a record end before its `refs` count drops, which the owner reads
// before it frees the record (find_work / run); a freed record's last use
// comes before the next owner's set-up (run / take_record); a job's fields,
// set up before it opens, are seen by a thread that reads it open
// (run / find_work, any_open). Every other word is a hint (a stale read costs
// time, never a result): the cap, the stream's clock and length, the
// spinning and helper counts.

// A job's record. Threads that join it count themselves in `refs`; its owner
// frees the record only when none is left, so a record is never reused under
// a thread still reading it (records live as long as the process).
struct alignas(64) Job {
    std::atomic<std::uint32_t> state{kFree};
    std::atomic<std::uint32_t> refs{0};
    std::atomic<int> helpers{0};
    int max_helpers = 0;
    // The job whose piece opened this one (null for a caller's own job): it
    // does not end before this one.
    std::atomic<const Job*> parent{nullptr};
    double work_ns = 0.0;
    Body body = nullptr;
    void* context = nullptr;
    // Atomic: a worker about to sleep reads it without holding the record
    // (any_open), while the record's next owner may be setting it.
    std::atomic<std::size_t> pieces{0};
    // The owner sleeps on `finished` once it has spun long enough.
    std::atomic<std::uint32_t> owner_sleeps{0};
    std::atomic<std::uint32_t> finished{0};
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<std::size_t> done{0};

    // The counts of a job about to open: no helper, no piece taken or done,
    // nobody asleep on it.
    void restart_counts() noexcept {
        helpers.store(0, std::memory_order_relaxed);
        next.store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_relaxed);
        finished.store(0, std::memory_order_relaxed);
        owner_sleeps.store(0, std::memory_order_relaxed);
    }

    // A free record that no thread holds.
    void clear() noexcept {
        state.store(kFree, std::memory_order_relaxed);
        refs.store(0, std::memory_order_relaxed);
        parent.store(nullptr, std::memory_order_relaxed);
        pieces.store(0, std::memory_order_relaxed);
        restart_counts();
    }
};

struct alignas(64) Worker {
    // 1 while the worker sleeps (or is about to) on this word; a waker that
    // turns it to 0 owns the wake-up.
    std::atomic<std::uint32_t> asleep{0};
};

// Whether the pool's threads exist: made by the first thread that needs
// them, while later ones wait (only as long as a few thread starts take).
enum Making : std::uint32_t { kUnmade, kMaking, kMade };

struct Pool {
    std::atomic<std::uint32_t> making{kUnmade};
    // The threads jobs may use, the calling one included: 1 until the
    // workers are made, then 1 + the workers that could be started.
    std::atomic<int> n_threads{1};
    std::atomic<int> limit{0};  // threads a job may use, 0: all
    std::atomic<bool> spread{false};
    std::atomic<int> spinning{0};
    std::atomic<int> high_water{0};
    std::atomic<std::uint64_t> opened{0};  // jobs opened so far: a spinning worker watches it
    // When the last large job closed (ns on the steady clock), and how many
    // large jobs have followed one another so far.
    std::atomic<std::int64_t> large_closed_ns{0};
    std::atomic<int> stream_jobs{0};
    Job jobs[kMaxJobs];
    // [capacity], slot 0 unused; written only by the thread that makes the
    // workers, before it starts them.
    Worker* workers = nullptr;
    int capacity = 0;

    int cap() const noexcept {
        const int n = n_threads.load(std::memory_order_relaxed);
        const int l = limit.load(std::memory_order_relaxed);
        return l > 0 && l < n ? l : n;
    }
};

// Constant-initialised: nothing about it is set up on first use, so a fork
// cannot catch a set-up half done; it lives until the process ends (a pool
// destroyed during interpreter shutdown would race its threads).
constinit Pool the_pool;

thread_local int tls_slot = 0;
// The job whose piece the thread is running, if any.
thread_local const Job* tls_job = nullptr;

// Runs pieces of `job` until none is left; each finished piece counts in
// `done`, the last one wakes a sleeping owner.
void serve(Job& job, int slot) noexcept {
    const std::size_t pieces = job.pieces.load(std::memory_order_relaxed);
    const Job* const outer = tls_job;
    for (;;) {
        if (job.next.load(std::memory_order_relaxed) >= pieces) return;
        const std::size_t p = job.next.fetch_add(1, std::memory_order_relaxed);
        if (p >= pieces) return;
        tls_job = &job;
        job.body(job.context, p, slot);
        tls_job = outer;
        // Release: the piece's writes, for the owner's acquire of `done`.
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
            // (B), this side: finished, then owner_sleeps.
            job.finished.store(1, std::memory_order_seq_cst);
            if (job.owner_sleeps.load(std::memory_order_seq_cst) != 0) futex_wake(job.finished);
        }
    }
}

// A look through the open jobs (those `parent` opened, where given): joins
// each with pieces left and room for a helper. True when it ran any piece;
// `large` then says whether any of the jobs it served was a large one. A
// job's record is not freed while a thread that looks at it counts in its
// `refs`.
bool find_work(Pool& pool, int slot, bool& large, const Job* parent = nullptr) noexcept {
    bool ran = false;
    const int n = pool.high_water.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        Job& job = pool.jobs[i];
        if (job.state.load(std::memory_order_acquire) != kOpen ||
            (parent != nullptr && job.parent.load(std::memory_order_relaxed) != parent))
            continue;
        // (C), this side: refs, then state. Seen open here, the record is
        // this job's until refs drops (its owner waits for that).
        job.refs.fetch_add(1, std::memory_order_seq_cst);
        if (job.state.load(std::memory_order_seq_cst) == kOpen &&
            (parent == nullptr || job.parent.load(std::memory_order_relaxed) == parent) &&
            job.next.load(std::memory_order_relaxed) < job.pieces.load(std::memory_order_relaxed)) {
            if (job.helpers.fetch_add(1, std::memory_order_relaxed) < job.max_helpers) {
                large = large || job.work_ns >= kLargeJobNs;
                serve(job, slot);
                ran = true;
            }
        }
        // Release: this thread's reads of the record, before the owner's
        // read of refs lets the record go.
        job.refs.fetch_sub(1, std::memory_order_release);
    }
    return ran;
}

// Whether a job is open with pieces left: the last look of a thread that
// has announced its sleep. It reads records it does not hold; a stale or
// torn view only makes it sleep where a job it may join is starting, and
// that job's owner then sees the announcement (A) and wakes it.
bool any_open(Pool& pool) noexcept {
    // (A), this side, after the announcement: the records' high-water mark
    // and states.
    const int n = pool.high_water.load(std::memory_order_seq_cst);
    for (int i = 0; i < n; ++i) {
        Job& job = pool.jobs[i];
        if (job.state.load(std::memory_order_seq_cst) == kOpen &&
            job.next.load(std::memory_order_relaxed) < job.pieces.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

[[noreturn]] void worker_main(Pool& pool, int slot) noexcept {
    tls_slot = slot;
    Worker& self = pool.workers[slot];
    // The looking time the thread has earned and not spent.
    std::chrono::nanoseconds credit{0};
    for (;;) {
        if (slot < pool.cap()) {
            const Clock::time_point began = Clock::now();
            bool large = false;
            if (find_work(pool, slot, large)) {
                if (large) {
                    const auto worked = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began);
                    credit = std::min(kMaxSpin, credit + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                             kSpinShare * static_cast<double>(worked.count()))));
                }
                continue;
            }
            // Nothing now: look again while the credit lasts, then sleep.
            const auto spin = credit;
            pool.spinning.fetch_add(1, std::memory_order_relaxed);
            // Acquire, with run's seq_cst increment: a job counted here is
            // seen open by find_work.
            const std::uint64_t seen = pool.opened.load(std::memory_order_acquire);
            const Clock::time_point look = Clock::now();
            const bool more =
                spin_until([&] { return pool.opened.load(std::memory_order_acquire) != seen; }, spin);
            pool.spinning.fetch_sub(1, std::memory_order_relaxed);
            credit -= std::min(credit, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - look));
            if (more) continue;
        }
        // Announce the sleep, then look once more: a job opened before the
        // announcement is seen here, one opened after it sees the
        // announcement and wakes this thread. (A), this side: asleep, then
        // the jobs (any_open).
        self.asleep.store(1, std::memory_order_seq_cst);
        if (slot < pool.cap() && any_open(pool)) {
            // Taken back, unless a waker took it first (its wake-up is then
            // on its way, and the wait below returns at once).
            if (self.asleep.exchange(0, std::memory_order_seq_cst) == 1) continue;
        }
        while (self.asleep.load(std::memory_order_seq_cst) == 1) futex_wait(self.asleep, 1);
    }
}

void* worker_entry(void* slot) noexcept {
    worker_main(the_pool, static_cast<int>(reinterpret_cast<std::intptr_t>(slot)));
}

// Starts the worker of `slot`; false where the system refuses a thread (a
// limit on processes or threads, no memory for its stack).
bool start_worker(int slot) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attr, worker_entry,
                                        reinterpret_cast<void*>(static_cast<std::intptr_t>(slot))) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// Makes the workers: as many as the process's CPUs and quota allow, fewer
// where the system refuses threads (down to none: every job then runs on its
// caller). A thread that finds another one making them waits for it.
void make_workers(Pool& pool) noexcept {
    std::uint32_t unmade = kUnmade;
    if (!pool.making.compare_exchange_strong(unmade, kMaking, std::memory_order_acquire)) {
        while (pool.making.load(std::memory_order_acquire) != kMade) sched_yield();
        return;
    }
    const int wanted = process_cpus();
    if (wanted > pool.capacity) {
        // A fork child's workers may need more records than its parent's
        // (never freed: the parent's threads, in the parent, still use theirs).
        if (auto* records = new (std::nothrow) Worker[static_cast<std::size_t>(wanted)]) {
            pool.workers = records;
            pool.capacity = wanted;
        }
    }
    const int most = std::min(wanted, pool.capacity);
    pool.n_threads.store(1, std::memory_order_relaxed);
    for (int s = 1; s < most; ++s) {
        pool.workers[s].asleep.store(0, std::memory_order_relaxed);
        if (!start_worker(s)) break;
        // A worker that reads the count before it grows sleeps until a job
        // that may use it wakes it.
        pool.n_threads.store(s + 1, std::memory_order_relaxed);
    }
    // Release: the records and the count, for ready()'s acquire.
    pool.making.store(kMade, std::memory_order_release);
}

// The pool with its workers made (on first use).
Pool& ready() noexcept {
    if (the_pool.making.load(std::memory_order_acquire) != kMade) make_workers(the_pool);
    return the_pool;
}

// In a fork child only the forking thread lives on: the workers, the jobs
// they ran and the threads that waited are gone. The pool starts again as
// if unused (its cap and spread kept); the child's first job makes its
// workers (and counts them anew). Nothing here allocates or locks.
void after_fork_in_child() noexcept {
    Pool& pool = the_pool;
    pool.making.store(kUnmade, std::memory_order_relaxed);
    pool.spinning.store(0, std::memory_order_relaxed);
    pool.high_water.store(0, std::memory_order_relaxed);
    pool.large_closed_ns.store(0, std::memory_order_relaxed);
    pool.stream_jobs.store(0, std::memory_order_relaxed);
    for (Job& job : pool.jobs) job.clear();
    tls_job = nullptr;
}

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

// Wakes up to `wanted` sleeping workers that may take part in jobs now.
void wake(Pool& pool, int wanted) noexcept {
    const int cap = pool.cap();
    for (int s = 1; s < cap && wanted > 0; ++s) {
        Worker& w = pool.workers[s];
        std::uint32_t one = 1;
        // (A), this side, after the job's state = kOpen: asleep.
        if (w.asleep.load(std::memory_order_seq_cst) == 1 &&
            w.asleep.compare_exchange_strong(one, 0, std::memory_order_seq_cst)) {
            futex_wake(w.asleep);
            --wanted;
        }
    }
}

Job* take_record(Pool& pool) noexcept {
    for (int i = 0; i < kMaxJobs; ++i) {
        Job& job = pool.jobs[i];
        std::uint32_t free = kFree;
        // Acquire: the record's last use (its owner's release of kFree).
        if (job.state.load(std::memory_order_relaxed) != kFree ||
            !job.state.compare_exchange_strong(free, kSetup, std::memory_order_acq_rel))
            continue;
        // Sequentially consistent: a worker's last look (A) that sees the
        // job open also sees the mark that covers it.
        int hw = pool.high_water.load(std::memory_order_seq_cst);
        while (hw < i + 1 && !pool.high_water.compare_exchange_weak(hw, i + 1, std::memory_order_seq_cst)) {
        }
        return &job;
    }
    return nullptr;
}

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void run_alone(std::size_t pieces, Body body, void* context, int slot) noexcept {
    for (std::size_t p = 0; p < pieces; ++p) body(context, p, slot);
}

// An owner's wait for the pieces of `job` others took: it runs pieces of
// the jobs they opened meanwhile, spins for at most kOwnerSpin since the
// last such piece, then sleeps until the last piece ends.
void wait_for_pieces(Pool& pool, Job& job, int slot) noexcept {
    const std::size_t pieces = job.pieces.load(std::memory_order_relaxed);
    // Acquire: the pieces' writes (serve's release of `done`).
    const auto finished = [&] { return job.done.load(std::memory_order_acquire) == pieces; };
    auto deadline = Clock::now() + kOwnerSpin;
    bool served_large = false;  // a worker's looking time; the owner has none
    while (!finished()) {
        if (find_work(pool, slot, served_large, &job)) {
            deadline = Clock::now() + kOwnerSpin;
            continue;
        }
        for (int k = 0; k < 16 && !finished(); ++k) _mm_pause();
        if (Clock::now() < deadline) continue;
        // (B), this side: owner_sleeps, then finished.
        job.owner_sleeps.store(1, std::memory_order_seq_cst);
        while (job.finished.load(std::memory_order_seq_cst) == 0) futex_wait(job.finished, 0);
        break;
    }
    while (!finished()) _mm_pause();
}

}  // namespace

int threads() noexcept { return ready().n_threads.load(std::memory_order_relaxed); }

int current_slot() noexcept { return tls_slot; }

int helpers_allowed() noexcept { return ready().cap() - 1; }

void set_thread_limit(int threads, bool spread) noexcept {
    the_pool.limit.store(threads > 0 ? threads : 0);
    the_pool.spread.store(spread);
}

bool spread_all() noexcept { return the_pool.spread.load(std::memory_order_relaxed); }

void run(std::size_t pieces, Spread spread, Body body, void* context) noexcept {
    Pool& p = ready();
    const int slot = tls_slot;
    const int most = static_cast<int>(std::min<std::size_t>(pieces == 0 ? 0 : pieces - 1, p.cap() - 1));
    const int helpers = std::clamp(spread.helpers, 0, most);
    // A job that wakes threads (see kLargeJobNs) wakes as many as it may use
    // (so does every job that may spread where a test or benchmark asks to
    // spread every loop).
    const bool large = spread.work_ns >= kLargeJobNs;
    bool in_stream = false;
    if (large) {
        // The stream's length is a hint: callers on several threads may
        // count in one stream.
        const bool follows = now_ns() - p.large_closed_ns.load(std::memory_order_relaxed) <= kStreamGapNs;
        const int length = follows ? p.stream_jobs.load(std::memory_order_relaxed) + 1 : 1;
        p.stream_jobs.store(length, std::memory_order_relaxed);
        in_stream = follows && (p.spinning.load(std::memory_order_relaxed) > 0 || length >= kStreamJobs);
    }
    const bool wakes = spread.work_ns >= kHugeJobNs || in_stream || p.spread.load(std::memory_order_relaxed);
    const int wake_now = wakes ? helpers : 0;
    // Nobody to help: no thread awake and none to wake.
    if (helpers == 0 || (wake_now == 0 && p.spinning.load(std::memory_order_seq_cst) == 0)) {
        run_alone(pieces, body, context, slot);
        if (large) p.large_closed_ns.store(now_ns(), std::memory_order_relaxed);
        return;
    }
    Job* job = take_record(p);
    if (job == nullptr) return run_alone(pieces, body, context, slot);

    job->body = body;
    job->context = context;
    job->parent.store(tls_job, std::memory_order_relaxed);
    job->pieces.store(pieces, std::memory_order_relaxed);
    job->max_helpers = helpers;
    job->work_ns = spread.work_ns;
    job->restart_counts();
    // Release: the fields above, for a thread that reads the job open. (A),
    // this side: state, then asleep (wake).
    job->state.store(kOpen, std::memory_order_seq_cst);
    p.opened.fetch_add(1, std::memory_order_seq_cst);
    // The awake ones see the job opened; the sleeping ones it may wake are
    // woken.
    wake(p, wake_now);

    serve(*job, slot);
    wait_for_pieces(p, *job, slot);
    // No thread may join now; the record is free once the last one that
    // looked at it has let go. (C), this side: state, then refs.
    job->state.store(kClosing, std::memory_order_seq_cst);
    while (job->refs.load(std::memory_order_seq_cst) != 0) _mm_pause();
    // Release: the record's use, for the next owner's acquire.
    job->state.store(kFree, std::memory_order_release);
    if (large) p.large_closed_ns.store(now_ns(), std::memory_order_relaxed);
}

}  // namespace qv::workers
