// Test hooks for measuring the worker pool against the machine: a process-wide
// cap on the threads the pool may use (so one process can time the same work
// on one thread and on all, interleaved), and a register-bound floating-point
// loop spread over the pool, whose speed-up is what this machine gives any
// parallel work (turbo and host sharing included) with no memory traffic and
// no scheduling cost worth counting.
#include <cstdint>
#include <memory>
#include <mutex>

#include <tbb/global_control.h>

#include "bind/numpy.hpp"
#include "core/pool.hpp"
#include "testhooks/hooks.hpp"

namespace {

constexpr char kPoolThreadLimitSignature[] = "pool_thread_limit(threads)";

// Caps the threads every pool of the process uses at `threads` (the calling
// thread included) until the next call; 0 lifts the cap. Process-wide, for
// benchmarks: the cap takes effect as running work finishes.
py::Ref pool_thread_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolThreadLimitSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::size_t threads = py::to_usize(a[0], "threads");
    static std::mutex lock;
    static std::unique_ptr<tbb::global_control> cap;
    const std::lock_guard<std::mutex> hold(lock);
    cap.reset();
    if (threads > 0)
        cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
    return py::Ref::borrow(Py_None);
}

// Eight independent multiply-add chains of eight doubles: 128 floating-point
// operations a round on registers alone (a separate multiply and add, as the
// solver's own arithmetic is compiled). The values stay bounded: x -> 0.5 x +
// 0.25 converges to 0.5.
using Lanes8 = double __attribute__((vector_size(64)));

// One body for both targets: inlined into each, so the AVX-512 copy keeps
// the whole state in vector registers.
[[gnu::always_inline]] inline double spin_body(std::uint64_t rounds, double seed) {
    Lanes8 acc[8];
    for (int j = 0; j < 8; ++j)
        for (int l = 0; l < 8; ++l) acc[j][l] = seed + 0.01 * (8 * j + l);
    const Lanes8 half = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    const Lanes8 quarter = {0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25};
    for (std::uint64_t r = 0; r < rounds; ++r)
        for (int j = 0; j < 8; ++j) acc[j] = acc[j] * half + quarter;
    double sum = 0.0;
    for (int j = 0; j < 8; ++j)
        for (int l = 0; l < 8; ++l) sum += acc[j][l];
    return sum;
}

double spin_rounds(std::uint64_t rounds, double seed) { return spin_body(rounds, seed); }

// The same loop on AVX-512 registers, as the solver's widest kernel runs.
__attribute__((target("avx512f"))) double spin_rounds_avx512(std::uint64_t rounds, double seed) {
    return spin_body(rounds, seed);
}

constexpr char kPoolSpinSignature[] = "pool_spin(items, rounds)";

// Runs the register-bound loop `rounds` times for each of `items` items, an
// item a task on the pool (never serially): the sum of the items' results.
py::Ref pool_spin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolSpinSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::size_t items = py::to_usize(a[0], "items");
    const std::uint64_t rounds = py::to_u64(a[1], "rounds");
    const bool wide = __builtin_cpu_supports("avx512f");
    qv::Buffer<double> out(items);
    py::without_gil([&] {
        qv::pool::for_each(items, 0, [&](std::size_t i) {
            const double seed = 1.0 + 1e-6 * static_cast<double>(i);
            out[i] = wide ? spin_rounds_avx512(rounds, seed) : spin_rounds(rounds, seed);
        });
    });
    double sum = 0.0;
    for (std::size_t i = 0; i < items; ++i) sum += out[i];
    return py::from_f64(sum);
}

const bool registered = quorvel_hooks::add(py::method_def("pool_thread_limit", py::entry<pool_thread_limit>,
                                                          kPoolThreadLimitSignature, nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_spin", py::entry<pool_spin>, kPoolSpinSignature,
                                                          nullptr));

}  // namespace
