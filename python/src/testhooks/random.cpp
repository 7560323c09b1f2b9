// Test hooks for the core random-number module: raw generator outputs, the
// seed expansion, the ChaCha block function and the variates, from a seeded
// generator or from the calling thread's own.
#include <array>
#include <optional>
#include <string>

#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "core/random.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace rng = qv::rng;

// A generator seeded from `seed`, or none for the thread's generator.
struct Source {
    // When empty, get() falls through to the calling thread's generator; when set, it holds a
    // generator that belongs to this call alone, so seeded draws never advance the thread's
    // generator.
    std::optional<rng::Generator> seeded;
    rng::Generator& get() { return seeded ? *seeded : rng::thread_generator(); }
};

// An argument that was not given arrives as null, and both null and Python None select the
// thread's generator. Any other object must convert to an unsigned 64-bit seed, or to_u64 raises
// an error naming "seed".
Source source(PyObject* seed) {
    Source s;
    if (seed != nullptr && seed != Py_None) s.seeded = rng::Generator::seed_from_u64(py::to_u64(seed, "seed"));
    return s;
}

// Builds the list by appending one draw at a time, so n = 0 gives an empty list.
py::Ref random_words(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("random_words(n, seed=None, bits=32)");
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::uint64_t n = py::to_u64(a[0], "n");
    Source s = source(a.given(1) ? a[1] : nullptr);
    const std::uint64_t bits = a.given(2) ? py::to_u64(a[2], "bits") : 32;
    py::Ref out = py::check_ref(PyList_New(0));
    for (std::uint64_t i = 0; i < n; ++i) {
        // Any bits value other than 64 draws 32-bit outputs, so bits=16 behaves like bits=32.
        // s.get() is called on each iteration, but a seeded Source returns the same local
        // generator every time, so the outputs form one continuous sequence.
        py::Ref v = py::from_u64(bits == 64 ? s.get().next_u64() : s.get().next_u32());
        py::check_status(PyList_Append(out.get(), v.get()));
    }
    return out;
}

py::Ref random_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("random_key(seed)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const rng::ChaCha12::Key key = rng::expand_seed(py::to_u64(a[0], "seed"));
    // The byte count comes from key.size(), so the returned bytes always match the key type's
    // length.
    return py::check_ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key.data()), key.size()));
}

py::Ref chacha_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("chacha_block(state, rounds)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // State words are read as a float sequence and truncated to 32-bit unsigned words below, so
    // 7.9 becomes 7.
    const qv::vec<double> words = py::to_f64_seq(a[0], "state");
    if (words.size() != 16) py::raise_value_error("chacha_block: state needs 16 words");
    std::array<std::uint32_t, 16> state{};
    for (std::size_t i = 0; i < 16; ++i) state[i] = static_cast<std::uint32_t>(words[i]);
    const std::uint64_t rounds = py::to_u64(a[1], "rounds");
    // The round count is checked before the cast to int, so the cast cannot overflow. For example,
    // 0 and 12 pass, while 13 and 42 raise.
    if (rounds % 2 != 0 || rounds > 40) py::raise_value_error("chacha_block: rounds must be even and at most 40");
    const auto out = rng::ChaCha12::block(state, static_cast<int>(rounds));
    py::Ref list = py::check_ref(PyList_New(0));
    for (std::uint32_t w : out) {
        py::Ref v = py::from_u64(w);
        py::check_status(PyList_Append(list.get(), v.get()));
    }
    return list;
}

// kind: "unit", "open01", "normal" or "uniform" (on [low, high)).
py::Ref random_draws(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The kind is checked before the array is allocated and before any draw, so an unknown kind
    // raises without consuming any generator output.
    static const py::Signature sig("random_draws(kind, n, seed=None, low=0.0, high=1.0)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    const std::string kind = py::to_string(a[0], "kind");
    const std::uint64_t n = py::to_u64(a[1], "n");
    Source s = source(a.given(2) ? a[2] : nullptr);
    const double low = a.given(3) ? py::to_f64(a[3], "low") : 0.0;
    const double high = a.given(4) ? py::to_f64(a[4], "high") : 1.0;
    std::optional<rng::Uniform> uniform;
    // low and high matter only for "uniform"; if Uniform::create rejects the pair, unwrap raises
    // before any sampling happens.
    if (kind == "uniform") uniform = py::unwrap(rng::Uniform::create(low, high));
    else if (kind != "unit" && kind != "open01" && kind != "normal") py::raise_value_error("random_draws: unknown kind " + kind);
    auto out = py::new_array<double>({static_cast<std::size_t>(n)});
    // The generator is fetched once, so all n variates come from one stream.
    rng::Generator& g = s.get();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (uniform) out.data[i] = uniform->sample(g);
        else if (kind == "unit") out.data[i] = rng::unit_f64(g);
        else if (kind == "open01") out.data[i] = rng::open01_f64(g);
        else out.data[i] = rng::standard_normal(g);
    }
    return std::move(out.obj);
}

// Registration runs at static initialisation, and && short-circuits: if one add returns false,
// none of the hooks after it are added.
const bool registered =
    quorvel_hooks::add(py::method_def("random_words", py::entry<random_words>, "random_words(n, seed=None, bits=32)",
                                      "The first n 32-bit (or 64-bit) outputs of a seeded or the thread's generator.")) &&
    quorvel_hooks::add(py::method_def("random_key", py::entry<random_key>, "random_key(seed)",
                                      "The 32-byte ChaCha key that a 64-bit seed expands to.")) &&
    quorvel_hooks::add(py::method_def("chacha_block", py::entry<chacha_block>, "chacha_block(state, rounds)",
                                      "The ChaCha block function over 16 state words.")) &&
    quorvel_hooks::add(py::method_def("random_draws", py::entry<random_draws>,
                                      "random_draws(kind, n, seed=None, low=0.0, high=1.0)",
                                      "n variates of a kind (unit, open01, normal, uniform) as a float64 array."));

}  // namespace
