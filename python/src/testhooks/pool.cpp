// Test hooks for measuring the worker pool against the machine: a process-wide
// cap on the threads the pool may use (so one process can time the same work
// on one thread and on all, interleaved), and a register-bound floating-point
// loop spread over the pool, whose speed-up is what this machine gives any
// parallel work (turbo and host sharing included) with no memory traffic and
// no scheduling cost worth counting.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>

#include "bind/numpy.hpp"
#include "core/cpu_quota.hpp"
#include "core/pool.hpp"
#include "core/workers.hpp"
#include "smatrix/needle_engine.hpp"
#include "smatrix/solver.hpp"
#include "synthesis/dense_ops.hpp"
#include "synthesis/deposit_sweep.hpp"
#include "testhooks/hooks.hpp"

namespace {

constexpr char kPoolThreadLimitSignature[] = "pool_thread_limit(threads, spread=False)";

// Caps the threads the pool of the process uses at `threads` (the calling
// thread included) until the next call; 0 lifts the cap. With `spread`, every
// loop that may go to the pool uses all the threads it may, however small
// (the tests that compare one thread with many see every loop spread).
// Process-wide, for tests and benchmarks: the cap takes effect from the next
// loop on.
py::Ref pool_thread_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolThreadLimitSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::size_t threads = py::to_usize(a[0], "threads");
    const bool spread = a.given(1) && py::to_bool(a[1], "spread");
    qv::workers::set_thread_limit(threads > 1'000'000 ? 1'000'000 : static_cast<int>(threads), spread);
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

// Whether this CPU has AVX-512, read when the module loads.
const bool avx512_cpu = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
}();

// The loop on the widest registers this CPU has.
double spin_widest(std::uint64_t rounds, double seed) {
    return avx512_cpu ? spin_rounds_avx512(rounds, seed) : spin_rounds(rounds, seed);
}

constexpr char kPoolSpinSignature[] =
    "pool_spin(items, rounds, helpers=-1, repeat=1, gap_rounds=0, work_ns=-1.0)";

// Runs the register-bound loop `rounds` times for each of `items` items, the
// items a loop on the pool: with `work_ns` given, sized by the pool from that
// work (its one-thread time); else on every thread with `helpers` -1, or on
// the calling thread and at most `helpers` others (woken if asleep). With
// `repeat`, that many such loops, each followed by `gap_rounds` rounds on the
// calling thread alone (a run of short loops with serial work between them,
// as a design iteration makes). The sum of the last loop's results.
py::Ref pool_spin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolSpinSignature);
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    const std::size_t items = py::to_usize(a[0], "items");
    const std::uint64_t rounds = py::to_u64(a[1], "rounds");
    const std::int64_t helpers = a.given(2) ? py::to_i64(a[2], "helpers") : -1;
    const std::uint64_t repeat = a.given(3) ? py::to_u64(a[3], "repeat") : 1;
    const std::uint64_t gap = a.given(4) ? py::to_u64(a[4], "gap_rounds") : 0;
    const double work_ns = a.given(5) ? py::to_f64(a[5], "work_ns") : -1.0;
    qv::Buffer<double> out(items);
    double serial = 0.0;
    py::without_gil([&] {
        auto body = [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) out[i] = spin_widest(rounds, 1.0 + 1e-6 * static_cast<double>(i));
        };
        for (std::uint64_t r = 0; r < repeat; ++r) {
            if (work_ns >= 0.0) {
                qv::pool::for_chunks(items, qv::pool::Work{work_ns}, body);
            } else if (helpers < 0) {
                qv::pool::for_chunks(items, 0, body);
            } else {
                const int h = static_cast<int>(std::min<std::int64_t>(helpers, 1 << 20));
                qv::pool::detail::chunks_on(items, qv::pool::Plan{h, 0.0}, body);
            }
            if (gap > 0) serial += spin_widest(gap, 1.0);
        }
    });
    [[maybe_unused]] static volatile double gap_sink;
    gap_sink = serial;
    double sum = 0.0;
    for (std::size_t i = 0; i < items; ++i) sum += out[i];
    return py::from_f64(sum);
}

constexpr char kPoolRatesSignature[] = "pool_rates()";

// The one-thread rates (ns per unit) the library sizes its loops by.
py::Ref pool_rates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolRatesSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    py::Ref d = py::check_ref(PyDict_New());
    const std::pair<const char*, double> rates[] = {
        {"solve_layer_point", qv::smatrix::kSolveNsPerLayerPoint},
        {"solve_point", qv::smatrix::kSolveNsPerPoint},
        {"needle_layer_point", qv::smatrix::kNeedleNsPerLayerPoint},
        {"needle_site_point", qv::smatrix::kNeedleNsPerSitePoint},
        {"sweep_layer_curve", qv::synthesis::kSweepNsPerLayerCurve},
        {"sweep_deposit", qv::synthesis::kSweepNsPerDeposit},
        {"dense_entry", qv::synthesis::detail::kDenseNsPerEntry}};
    for (const auto& [name, value] : rates) {
        py::Ref v = py::from_f64(value);
        py::check_status(PyDict_SetItemString(d.get(), name, v.get()));
    }
    return d;
}

constexpr char kPoolSlotsSignature[] = "pool_slots(n, work_ns, rounds=0, repeat=1, gap_rounds=0)";

// The pool slot that ran each of n indices of a loop of `work_ns` one-thread
// nanoseconds (-1: the calling thread, the loop not on the pool), each index
// running the register-bound loop `rounds` times first; with `repeat`, that
// many such loops, each followed by `gap_rounds` rounds on the calling thread
// alone. A (repeat, n) array.
py::Ref pool_slots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolSlotsSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    const std::size_t n = py::to_usize(a[0], "n");
    const double work_ns = py::to_f64(a[1], "work_ns");
    const std::uint64_t rounds = a.given(2) ? py::to_u64(a[2], "rounds") : 0;
    const std::size_t repeat = a.given(3) ? py::to_usize(a[3], "repeat") : 1;
    const std::uint64_t gap = a.given(4) ? py::to_u64(a[4], "gap_rounds") : 0;
    if (repeat == 0 || n > (std::size_t{1} << 24) / repeat) py::raise_value_error("pool_slots: repeat x n out of range");
    qv::vec<std::int32_t> slots(repeat * n);
    qv::vec<double> sink(repeat * n);
    double serial = 0.0;
    py::without_gil([&] {
        for (std::size_t r = 0; r < repeat; ++r) {
            qv::pool::for_each(n, qv::pool::Work{work_ns}, [&](std::size_t i) {
                if (rounds > 0) sink[r * n + i] = spin_widest(rounds, 1.0);
                slots[r * n + i] = qv::pool::detail::worker_slot();
            });
            if (gap > 0) serial += spin_widest(gap, 1.0);
        }
    });
    [[maybe_unused]] static volatile double slots_sink;
    slots_sink = std::accumulate(sink.begin(), sink.end(), serial);
    py::Ref flat = py::array_from(slots);
    return py::check_ref(PyObject_CallMethod(flat.get(), "reshape", "nn", static_cast<Py_ssize_t>(repeat),
                                             static_cast<Py_ssize_t>(n)));
}

constexpr char kPoolNestedSlotsSignature[] = "pool_nested_slots(inner, rounds, first_rounds)";

// An outer loop of two indices on the calling thread and one helper (woken
// if asleep): an index the calling thread takes runs the register-bound loop
// `first_rounds` rounds, one a helper takes runs a loop of `inner` indices of
// `rounds` rounds each, on every thread it may use. Which thread takes which
// index is the pool's affair, so the roles go by thread, not by index. The
// slots that ran the two outer indices, and those that ran the inner ones (as
// pool_slots; -2 where none ran).
py::Ref pool_nested_slots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolNestedSlotsSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::size_t n = py::to_usize(a[0], "inner");
    const std::uint64_t rounds = py::to_u64(a[1], "rounds");
    const std::uint64_t first_rounds = py::to_u64(a[2], "first_rounds");
    qv::vec<std::int32_t> outer(2), inner(n, -2);
    qv::vec<double> sink(n + 2);
    py::without_gil([&] {
        // Large enough that both loops wake their threads.
        constexpr double kWorkNs = 1e9;
        const std::thread::id caller = std::this_thread::get_id();
        qv::pool::detail::chunks_on(2, qv::pool::Plan{1, kWorkNs}, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                outer[i] = qv::pool::detail::worker_slot();
                if (std::this_thread::get_id() == caller) {
                    sink[n + i] = spin_widest(first_rounds, 1.0);
                    continue;
                }
                const qv::pool::Plan all{qv::workers::helpers_allowed(), kWorkNs};
                qv::pool::detail::chunks_on(n, all, [&](std::size_t b2, std::size_t e2) {
                    for (std::size_t k = b2; k < e2; ++k) {
                        inner[k] = qv::pool::detail::worker_slot();
                        sink[k] = spin_widest(rounds, 1.0);
                    }
                });
            }
        });
    });
    [[maybe_unused]] static volatile double sink_sum;
    sink_sum = std::accumulate(sink.begin(), sink.end(), 0.0);
    py::Ref o = py::array_from(outer), i = py::array_from(inner);
    return py::check_ref(PyTuple_Pack(2, o.get(), i.get()));
}

constexpr char kPoolQuotaCpusSignature[] = "pool_quota_cpus(cpu_max=None, cfs_quota_us=None, cfs_period_us=None)";

// The CPUs a control group's quota allows (0: no quota), as the pool reads
// it: from a cgroup v2 `cpu.max` text, or from cgroup v1's quota and period
// texts; with no argument, the process's own (its groups and their
// ancestors).
py::Ref pool_quota_cpus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolQuotaCpusSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    if (a.given(0)) return py::from_i64(qv::workers::quota_cpus_v2(py::to_string(a[0], "cpu_max")));
    if (a.given(1) || a.given(2)) {
        if (!a.given(1) || !a.given(2)) py::raise_value_error("pool_quota_cpus: give both cfs texts");
        return py::from_i64(qv::workers::quota_cpus_v1(py::to_string(a[1], "cfs_quota_us"),
                                                       py::to_string(a[2], "cfs_period_us")));
    }
    return py::from_i64(qv::workers::cgroup_quota_cpus());
}

const bool registered = quorvel_hooks::add(py::method_def("pool_thread_limit", py::entry<pool_thread_limit>,
                                                          kPoolThreadLimitSignature, nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_spin", py::entry<pool_spin>, kPoolSpinSignature,
                                                          nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_rates", py::entry<pool_rates>, kPoolRatesSignature,
                                                          nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_slots", py::entry<pool_slots>, kPoolSlotsSignature,
                                                          nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_nested_slots", py::entry<pool_nested_slots>,
                                                          kPoolNestedSlotsSignature, nullptr)) &&
                        quorvel_hooks::add(py::method_def("pool_quota_cpus", py::entry<pool_quota_cpus>,
                                                          kPoolQuotaCpusSignature, nullptr));

}  // namespace
