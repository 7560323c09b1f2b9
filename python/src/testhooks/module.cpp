// Internal test hooks for engine services with no public face of their own:
// number formatting and the worker pool. Imported only by the test suite.
#include <atomic>
#include <cmath>
#include <memory>

#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "testhooks/hooks.hpp"

namespace quorvel_hooks {

// The list of extra method definitions that exec_hooks adds to the module after its own five
// functions. As a function-local static it is built on first call, so code running during static
// initialization in another file can reach it whatever the order in which files are initialized.
std::vector<PyMethodDef*>& registry() {
    static std::vector<PyMethodDef*> defs;
    return defs;
}

}  // namespace quorvel_hooks

namespace {

// Used both by the argument binder and by the registration in exec_hooks, so the parsed signature
// and the registered one cannot drift apart.
constexpr char kFormatNumberSignature[] = "format_number(value, spec)";

py::Ref format_number(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Parsed once, on the first call; later calls reuse it.
    static const py::Signature sig(kFormatNumberSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    double v = py::to_f64(a[0], "value");
    std::string spec = py::to_string(a[1], "spec");
    // An empty spec formats with plain "{}"; any other spec goes after a colon, so ".3f" gives the
    // template "{:.3f}".
    std::string tmpl = spec.empty() ? "{}" : "{:" + spec + "}";
    return py::from_string(qv::format(tmpl, v));
}

constexpr char kQuoteNameSignature[] = "quote_name(text)";

py::Ref quote_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kQuoteNameSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return py::from_string(qv::quoted(py::to_string(a[0], "text")));
}

// A per-index kernel with enough floating-point work that a differing
// evaluation order would show in the last bits.
double kernel(std::size_t i) {
    // x starts at 0.1 and grows by 1e-3 per index, so i = 100 gives x = 0.2. Since x > 0, the
    // divisor k + x below is always at least 1.1.
    double x = 0.1 + static_cast<double>(i) * 1e-3;
    double acc = 0.0;
    // There are 49 terms, k = 1..49.
    for (int k = 1; k < 50; ++k) acc += std::sin(x * k) / (k + x);
    return acc;
}

constexpr char kPoolMapSignature[] = "pool_map(n, threshold, nested=False, fail_at=-1, balanced=False)";

// kernel(i) for every i in [0, n) through for_each, or for_each_balanced when
// `balanced` (which also checks that it ran every index exactly once).
py::Ref pool_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolMapSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    std::size_t n = py::to_usize(a[0], "n");
    std::size_t threshold = py::to_usize(a[1], "threshold");
    // An omitted `nested` counts as false, as in the signature's default.
    bool nested = a.given(2) && py::to_bool(a[2], "nested");
    // -1, or any negative value, means that no index throws.
    std::int64_t fail_at = a.given(3) ? py::to_i64(a[3], "fail_at") : -1;
    bool balanced = a.given(4) && py::to_bool(a[4], "balanced");
    qv::Buffer<double> out(n);
    // The trailing () zero-initializes every counter. The array holds at least one element even
    // when n is 0.
    const std::unique_ptr<std::atomic<int>[]> visits(new std::atomic<int>[n == 0 ? 1 : n]());
    auto body = [&](std::size_t i) {
        // Relaxed ordering is enough because only the totals are read, once the loop has returned.
        visits[i].fetch_add(1, std::memory_order_relaxed);
        if (fail_at >= 0 && static_cast<std::size_t>(fail_at) == i)
            throw qv::InternalError(qv::format("task {} failed", i));
        if (nested) {
            double inner[4];
            // Each outer index runs its own inner pool loop of four with threshold 0: i = 2
            // computes kernel(8) to kernel(11).
            qv::pool::for_each(4, 0, [&](std::size_t j) { inner[j] = kernel(i * 4 + j); });
            // The explicit grouping fixes the order of addition, so out[i] depends only on i and
            // not on which worker filled which slot of `inner`.
            out[i] = ((inner[0] + inner[1]) + inner[2]) + inner[3];
        } else {
            out[i] = kernel(i);
        }
    };
    py::without_gil([&] {
        if (balanced) {
            qv::pool::for_each_balanced(n, threshold, body);
            // Only the balanced path checks the counts: an index that was skipped or run twice
            // throws with its index and count.
            for (std::size_t i = 0; i < n; ++i)
                if (visits[i].load() != 1)
                    throw qv::InternalError(qv::format("index {} ran {} times", i, visits[i].load()));
        } else {
            qv::pool::for_each(n, threshold, body);
        }
    });
    return py::adopt(std::move(out));
}

constexpr char kPoolScratchMapSignature[] = "pool_scratch_map(n, threshold, loops=0)";

// pool_map's kernel through for_each_scratch, each index writing through a
// scratch array it overwrites first: (values, scratches made). With `loops`,
// that many loops over one set of per-worker scratches (the last loop's
// values); without, one loop with scratches of its own.
py::Ref pool_scratch_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolScratchMapSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::size_t n = py::to_usize(a[0], "n");
    const std::size_t threshold = py::to_usize(a[1], "threshold");
    const std::size_t loops = a.given(2) ? py::to_usize(a[2], "loops") : 0;
    // This must be static because Scratch's constructor cannot use automatic variables of the
    // enclosing function. A local class can only reach static ones.
    static std::atomic<std::size_t> made{0};
    struct Scratch {
        Scratch() { made.fetch_add(1); }
        qv::vec<double> work;
    };
    // Reset on each call, so the returned count covers only this call's constructions.
    made.store(0);
    qv::Buffer<double> out(n);
    py::without_gil([&] {
        auto body = [&](std::size_t i, Scratch& s) {
            // The scratch is overwritten before use, so values a reused scratch kept from an
            // earlier index or loop cannot reach out[i].
            s.work.assign(3, 0.0);
            s.work[1] = kernel(i);
            out[i] = s.work[1];
        };
        // With loops 0, for_each_scratch creates its own scratches for this single loop.
        if (loops == 0) {
            qv::pool::for_each_scratch<Scratch>(n, threshold, body);
            return;
        }
        // The slots outlive every iteration of the loop below, so each loop reuses the scratches
        // made before. The count then shows how many were created over all loops.
        qv::pool::ScratchSlots<Scratch> slots;
        for (std::size_t k = 0; k < loops; ++k) {
            // out is cleared before each loop, so the returned values are the last loop's own
            // writes and not leftovers from an earlier loop.
            std::fill(out.begin(), out.end(), 0.0);
            qv::pool::for_each_scratch(slots, n, threshold, body);
        }
    });
    py::Ref values = py::adopt(std::move(out));
    py::Ref count = py::from_u64(made.load());
    // PyTuple_Pack takes its own references to both items. values and count still release theirs
    // when they go out of scope.
    return py::check_ref(PyTuple_Pack(2, values.get(), count.get()));
}

constexpr char kPoolConcurrencySignature[] = "pool_concurrency()";

py::Ref pool_concurrency(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kPoolConcurrencySignature);
    // With zero slots, the call is made only for its check that no arguments were passed.
    py::bind<0>(sig, args, nargs, kwnames);
    return py::from_i64(qv::pool::concurrency());
}

// A Py_mod_exec function returns 0 on success and -1 with an exception set. -1 is passed to
// py::guard as the failure value.
int exec_hooks(PyObject* m) noexcept {
    return py::guard(-1, [&] {
        // This is done before any function is added, because several of them return numpy arrays.
        py::ensure_numpy();
        py::watch_shutdown();
        py::add_function(m, py::method_def("format_number", py::entry<format_number>, kFormatNumberSignature, nullptr));
        py::add_function(m, py::method_def("quote_name", py::entry<quote_name>, kQuoteNameSignature, nullptr));
        py::add_function(m, py::method_def("pool_map", py::entry<pool_map>,
                                           kPoolMapSignature, nullptr));
        py::add_function(m, py::method_def("pool_scratch_map", py::entry<pool_scratch_map>, kPoolScratchMapSignature,
                                           nullptr));
        py::add_function(m, py::method_def("pool_concurrency", py::entry<pool_concurrency>, kPoolConcurrencySignature, nullptr));
        // The registry entries come after the five functions defined here.
        for (PyMethodDef* def : quorvel_hooks::registry()) py::add_function(m, def);
        return 0;
    });
}

// A slot list must end with a {0, nullptr} entry.
PyModuleDef_Slot hook_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_hooks)}, {0, nullptr}};
// m_size 0 means the module keeps no per-module state. The slots make this multi-phase
// initialization, so exec_hooks runs when the interpreter creates the module.
PyModuleDef hook_def = {PyModuleDef_HEAD_INIT, "_testhooks", "Internal test hooks of quorvel.", 0, nullptr,
                        hook_slots, nullptr, nullptr, nullptr};

}  // namespace

// The module's init entry, the one symbol the interpreter looks up.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__testhooks(void);
// PyModuleDef_Init returns the definition itself, and the interpreter then builds the module from
// hook_def. The symbol name has to be PyInit_ followed by the module name "_testhooks".
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__testhooks(void) {
    return PyModuleDef_Init(&hook_def);
}
