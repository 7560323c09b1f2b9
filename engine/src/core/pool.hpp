// The process-wide worker pool: one oneTBB arena with a thread per core,
// created on first use and kept for the life of the process.
//
// Every parallel helper here hands each index to exactly one call of `fn`, so
// a kernel that computes index i from its inputs alone gives bit-identical
// results on the serial and the parallel path. Below the call site's
// threshold the work runs on the calling thread. Calls may nest (a task may
// use the pool again). An exception thrown by a task (an internal error)
// cancels the remaining work and is rethrown to the caller.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::pool {

// Number of worker threads of the pool (creates it on first use).
int concurrency();

namespace detail {
void run_chunks(std::size_t n, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);
}

// Calls fn(begin, end) over [0, n) in contiguous chunks: on the calling thread
// as one chunk when n < threshold, otherwise on the pool.
template <class Fn>
void for_chunks(std::size_t n, std::size_t threshold, Fn&& fn) {
    if (n == 0) return;
    if (n < threshold) {
        fn(std::size_t{0}, n);
        return;
    }
    detail::run_chunks(n, 1, std::function<void(std::size_t, std::size_t)>(std::ref(fn)));
}

// Calls fn(i) for every i in [0, n), serially below the threshold.
template <class Fn>
void for_each(std::size_t n, std::size_t threshold, Fn&& fn) {
    for_chunks(n, threshold, [&fn](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) fn(i);
    });
}

// Fixed partition for work whose result depends on how it is split (sums,
// reductions): chunk k covers [k*chunk, min(n, (k+1)*chunk)) on either path.
template <class Fn>
void for_fixed_chunks(std::size_t n, std::size_t chunk, std::size_t threshold, Fn&& fn) {
    if (n == 0) return;
    if (chunk == 0) chunk = 1;
    std::size_t n_chunks = (n + chunk - 1) / chunk;
    for_each(n_chunks, n < threshold ? n_chunks + 1 : 0, [&](std::size_t k) {
        std::size_t b = k * chunk;
        std::size_t e = b + chunk < n ? b + chunk : n;
        fn(k, b, e);
    });
}

}  // namespace qv::pool
