// The worker pool under stress, built alone with ThreadSanitizer by
// test_pool_races.py: several calling threads run loops of every kind at
// once (small ones that only awake threads join, large ones that wake
// sleeping threads, streams of large ones, loops nested in loops' indices),
// while the thread cap changes under them. Every loop checks that each of
// its indices ran exactly once and gave the serial value.
//
//   pool_stress SECONDS CALLERS
//
// Exits 0 when every check held; ThreadSanitizer makes a race exit 66.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/pool.hpp"
#include "core/workers.hpp"

namespace {

std::atomic<long> failures{0};

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// A few microseconds of work whose value depends on the index alone.
std::uint64_t work(std::uint64_t i, int rounds) {
    std::uint64_t x = i + 1;
    for (int r = 0; r < rounds; ++r) x = mix(x + static_cast<std::uint64_t>(r));
    return x;
}

void check_loop(std::size_t n, qv::pool::Gate gate, int rounds, bool nested) {
    std::vector<std::uint64_t> got(n, 0);
    std::vector<std::atomic<int>> runs(n);
    qv::pool::for_each(n, gate, [&](std::size_t i) {
        runs[i].fetch_add(1, std::memory_order_relaxed);
        std::uint64_t v = work(i, rounds);
        if (nested && i % 7 == 0) {
            std::vector<std::uint64_t> inner(64, 0);
            qv::pool::for_each(inner.size(), qv::pool::Work{2e6}, [&](std::size_t k) { inner[k] = work(k + i, 20); });
            for (std::size_t k = 0; k < inner.size(); ++k)
                if (inner[k] != work(k + i, 20)) failures.fetch_add(1);
            v ^= inner[63];
        }
        got[i] = v;
    });
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t want = work(i, rounds);
        if (nested && i % 7 == 0) want ^= work(63 + i, 20);
        if (runs[i].load() != 1 || got[i] != want) failures.fetch_add(1);
    }
}

void caller(int id, std::chrono::steady_clock::time_point end) {
    std::uint64_t step = static_cast<std::uint64_t>(id) * 7919;
    while (std::chrono::steady_clock::now() < end) {
        ++step;
        const std::size_t n = 1 + mix(step) % 600;
        switch (step % 5) {
        case 0: check_loop(n, qv::pool::Work{5e3}, 10, false); break;        // small: awake threads only
        case 1: check_loop(n, qv::pool::Work{5e5}, 40, false); break;        // large: a stream wakes threads
        case 2: check_loop(n, qv::pool::Work{3e6}, 40, true); break;         // huge, with nested loops
        case 3: check_loop(n, qv::pool::Gate(std::size_t{64}), 10, false); break;  // by count
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(mix(step) % 3000));  // let the threads sleep
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int callers = argc > 2 ? std::atoi(argv[2]) : 3;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) threads.emplace_back(caller, c, end);
    // The cap changes while the callers run.
    for (int k = 0; std::chrono::steady_clock::now() < end; ++k) {
        qv::workers::set_thread_limit(k % 4 == 3 ? 2 : 0, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    for (auto& t : threads) t.join();
    qv::workers::set_thread_limit(0, false);
    std::printf("threads %d, failures %ld\n", qv::workers::threads(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}
