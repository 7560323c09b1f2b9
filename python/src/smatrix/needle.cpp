// `_smatrix` needle function: the method `Solver.needle_gradient` and the
// stateless `needle_engine`. Both entry
// points copy their arguments, release the interpreter lock around the core
// needle gradient and return one (n_angles * n_wavs, n_z) float64 array per
// requested output and polarisation.
#include <array>
#include <optional>

#include "smatrix/smatrix_bind.hpp"
#include "smatrix/needle_engine.hpp"
#include "smatrix/needle_request.hpp"

namespace quorvel_bind::smatrix {
namespace {

using qv::Complex;

// Twenty-seven parameters after self. The 26 shared ones sit at positions 0 to 25, and
// gain_shift_phi, at 26, exists only on the method. The sixteen targets, weights and grads entries
// fill positions 4 to 19.
constexpr char kNeedleGradientSignature[] =
    "needle_gradient($self, needle_n_per_wav, z_grid, requested, incoherent_flags=None, targets_r=None, "
    "weights_r=None, targets_t=None, weights_t=None, targets_a=None, weights_a=None, targets_phi=None, "
    "weights_phi=None, targets_tb=None, weights_tb=None, targets_rb=None, weights_rb=None, targets_ab=None, "
    "weights_ab=None, grads_r=None, grads_t=None, start_idx=0, end_idx=None, channel=0, calc_s=True, calc_p=True, "
    "host_mask=None, gain_shift_phi=0.0)";

// Seven stack arguments, then the same 26 shared parameters at offset 7, for 33 in all. There is
// no gain_shift_phi, so needle_engine never sets it on the core input.
constexpr char kNeedleEngineSignature[] =
    "needle_engine(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, rough_types, rough_vals, "
    "needle_n_per_wav, z_grid, requested, incoherent_flags=None, targets_r=None, weights_r=None, targets_t=None, "
    "weights_t=None, targets_a=None, weights_a=None, targets_phi=None, weights_phi=None, targets_tb=None, "
    "weights_tb=None, targets_rb=None, weights_rb=None, targets_ab=None, weights_ab=None, grads_r=None, "
    "grads_t=None, start_idx=0, end_idx=None, channel=0, calc_s=True, calc_p=True, host_mask=None)";

// Omitted means nullptr; an explicit None is also treated as not given. Only end_idx uses this
// test. start_idx, channel, calc_s and calc_p are converted whenever passed.
bool given(PyObject* o) { return o != nullptr && o != Py_None; }

// The arguments both entry points share, from `needle_n_per_wav` to
// `host_mask`, converted in parameter order.
struct NeedleArgs {
    py::ArrayView<Complex> needle_n;
    py::ArrayView<double> z_grid;
    std::uint64_t requested = 0;
    std::optional<py::ArrayView<std::int32_t>> incoherent_flags;
    std::array<std::optional<py::ArrayView<double>>, qv::smatrix::kDemandArrays> demand;
    std::size_t start_idx = 0;
    // Empty means no end index was given; the core input receives the optional unchanged.
    std::optional<std::size_t> end_idx;
    std::size_t channel = 0;
    bool calc_s = true;
    bool calc_p = true;
    std::optional<py::ArrayView<bool>> host_mask;
};

// `a` holds the 23 shared arguments from `needle_n_per_wav` on.
NeedleArgs convert_needle_args(PyObject* const* a) {
    // The demand loop reads a[4] through a[4 + kDemandArrays - 1], and start_idx is read from
    // a[20]. The positions line up with the signatures only while kDemandArrays is 16.
    NeedleArgs n;
    n.needle_n = py::to_array<Complex>(a[0], "needle_n_per_wav", 1);
    n.z_grid = py::to_array<double>(a[1], "z_grid", 1);
    n.requested = py::to_u64(a[2], "requested");
    n.incoherent_flags = py::optional_array<std::int32_t>(a[3], "incoherent_flags");
    for (std::size_t k = 0; k < qv::smatrix::kDemandArrays; ++k)
        n.demand[k] = py::optional_array<double>(a[4 + k], qv::smatrix::kDemandNames[k]);
    if (a[20] != nullptr) n.start_idx = py::to_usize(a[20], "start_idx");
    if (given(a[21])) n.end_idx = py::to_usize(a[21], "end_idx");
    if (a[22] != nullptr) n.channel = py::to_usize(a[22], "channel");
    if (a[23] != nullptr) n.calc_s = py::to_bool(a[23], "calc_s");
    if (a[24] != nullptr) n.calc_p = py::to_bool(a[24], "calc_p");
    n.host_mask = py::optional_array<bool>(a[25], "host_mask");
    return n;
}

// Owned copies of the shared arrays, taken before the lock is released.
struct NeedleCopies {
    // Owns the storage that the spans in NeedleGradientInput point into, so it must outlive the
    // core call. Both entry points keep it as a local until the result is unwrapped.
    qv::vec<Complex> needle_n;
    qv::vec<double> z_grid;
    std::optional<qv::vec<std::int32_t>> incoherent_flags;
    std::optional<qv::Buffer<bool>> host_mask;
    std::array<std::optional<qv::vec<double>>, qv::smatrix::kDemandArrays> demand;
};

// Only given arrays are copied; absent ones stay empty optionals, and needle_input then leaves
// their core fields untouched.
void copy_needle_arrays(const NeedleArgs& n, NeedleCopies& c) {
    c.needle_n = py::copy_1d(n.needle_n, py::NonContiguous::TypeError);
    c.z_grid = py::copy_1d(n.z_grid, py::NonContiguous::TypeError);
    if (n.incoherent_flags) c.incoherent_flags = py::copy_1d(*n.incoherent_flags, py::NonContiguous::TypeError);
    if (n.host_mask) c.host_mask = py::copy_mask_1d(*n.host_mask, py::NonContiguous::TypeError);
    for (std::size_t k = 0; k < qv::smatrix::kDemandArrays; ++k)
        if (n.demand[k]) c.demand[k] = py::copy_1d(*n.demand[k], py::NonContiguous::TypeError);
}

// The core input over the copies; the stack fields are filled by the caller.
qv::smatrix::NeedleGradientInput needle_input(const NeedleArgs& n, const NeedleCopies& c) {
    // The input holds spans into c, so c must not be destroyed or resized while it is used.
    // has_incoherent_flags is set here only when the caller passed flags.
    qv::smatrix::NeedleGradientInput in;
    in.needle_n_per_wav = c.needle_n;
    in.z_grid_nm = c.z_grid;
    in.requested = n.requested;
    if (c.incoherent_flags) {
        in.stack.layers.incoherent_flags = *c.incoherent_flags;
        in.has_incoherent_flags = true;
    }
    for (std::size_t k = 0; k < qv::smatrix::kDemandArrays; ++k)
        if (c.demand[k]) in.demand.arrays[k] = std::span<const double>(*c.demand[k]);
    in.start_idx = n.start_idx;
    in.end_idx = n.end_idx;
    in.channel = n.channel;
    in.calc_s = n.calc_s;
    in.calc_p = n.calc_p;
    if (c.host_mask) in.host_mask = c.host_mask->span();
    return in;
}

// The result dictionary: each output's buffer becomes a (n_points, n_z)
// array without a copy, in the solution's order.
py::Ref needle_solution_to_dict(qv::smatrix::NeedleSolution&& sol) {
    // Each NeedleOutput buffer is moved out, so sol's outputs are emptied. A repeated name
    // replaces the earlier entry in the dict.
    py::Ref dict = py::check_ref(PyDict_New());
    for (qv::smatrix::NeedleOutput& out : sol.outputs) {
        py::Ref arr = py::adopt(std::move(out.values), {sol.n_points, sol.n_z});
        py::check_status(PyDict_SetItemString(dict.get(), out.name.c_str(), arr.get()));
    }
    return dict;
}

// Used by needle_engine. needle_gradient has its own lock-free lambda, because it must also fetch
// the Solver's cache there.
py::Ref run_needle(const qv::smatrix::NeedleGradientInput& in) {
    auto result = py::without_gil([&] { return qv::smatrix::needle_gradient(in); });
    return needle_solution_to_dict(py::unwrap(std::move(result)));
}

// The stack comes from the Solver's stored data. Caller-given incoherent_flags take precedence;
// the Solver's flags are used only when none were passed. gain_shift_phi defaults to 0.0.
py::Ref needle_gradient(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleGradientSignature);
    auto a = py::bind<27>(sig, args, nargs, kwnames);
    NeedleArgs n = convert_needle_args(a.v.data());
    const double gain_shift_phi = a.given(26) ? py::to_f64(a[26], "gain_shift_phi") : 0.0;
    const qv::smatrix::Solver& solver = solver_of(self);

    NeedleCopies copies;
    copy_needle_arrays(n, copies);
    qv::smatrix::NeedleGradientInput in = needle_input(n, copies);
    in.stack.wavelengths_nm = solver.wavelengths();
    in.sin_theta = solver.sin_theta();
    in.stack.n_layers = solver.n_layers();
    in.stack.layers.thicknesses_nm = solver.thicknesses();
    in.stack.layers.roughness = {solver.roughness_codes(), solver.roughness_nm()};
    if (!copies.incoherent_flags) {
        in.stack.layers.incoherent_flags = solver.incoherent_flags();
        in.has_incoherent_flags = true;
    }
    in.gain_shift_phi = gain_shift_phi;

    // The cache is fetched inside the lock-free region, so a thread waiting on another thread's
    // build does not hold the interpreter lock while it waits.
    auto result = py::without_gil([&] {
        // Built once per solver, by exactly one thread; the others wait.
        in.stack.index_rows = solver.flat_cache();
        return qv::smatrix::needle_gradient(in);
    });
    return needle_solution_to_dict(py::unwrap(std::move(result)));
}

// Every stack array is required, while incoherent_flags stays optional. When it is omitted,
// has_incoherent_flags is not set, because there is no Solver to fall back on.
py::Ref needle_engine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleEngineSignature);
    auto a = py::bind<33>(sig, args, nargs, kwnames);
    auto wavls = py::to_array<double>(a[0], "wavls", 1);
    auto sin_theta = py::to_array<double>(a[1], "sin_theta_arr", 1);
    const std::int32_t n_layers = py::to_i32(a[2], "n_layers");
    auto cache = py::to_array<double>(a[3], "n_stack_cache", 1);
    auto thicknesses = py::to_array<double>(a[4], "thicknesses", 1);
    auto rough_types = py::to_array<std::int32_t>(a[5], "rough_types", 1);
    auto rough_vals = py::to_array<double>(a[6], "rough_vals", 1);
    NeedleArgs n = convert_needle_args(a.v.data() + 7);

    const auto c_wavls = py::copy_1d(wavls, py::NonContiguous::TypeError);
    const auto c_sin = py::copy_1d(sin_theta, py::NonContiguous::TypeError);
    // Left non-const because the ambient rule below may edit this copy.
    auto c_cache = py::copy_1d(cache, py::NonContiguous::TypeError);
    const auto c_thick = py::copy_1d(thicknesses, py::NonContiguous::TypeError);
    const auto c_types = py::copy_1d(rough_types, py::NonContiguous::TypeError);
    const auto c_vals = py::copy_1d(rough_vals, py::NonContiguous::TypeError);
    NeedleCopies copies;
    copy_needle_arrays(n, copies);

    qv::smatrix::NeedleGradientInput in = needle_input(n, copies);
    in.stack.wavelengths_nm = c_wavls;
    in.sin_theta = c_sin;
    // Sign-extended: a negative count can never match the cache length.
    in.stack.n_layers = static_cast<std::size_t>(static_cast<std::int64_t>(n_layers));
    // The Solver's rule for an absorbing ambient, on the copy: the gradient
    // is that of the solve's merit.
    warn_transparent_ambient(
        qv::smatrix::make_ambient_transparent_if_oblique(c_sin, c_wavls.size(), in.stack.n_layers, c_cache));
    // The core reads the cache copy as it stands after the ambient rule.
    in.stack.index_rows = c_cache;
    in.stack.layers.thicknesses_nm = c_thick;
    in.stack.layers.roughness = {c_types, c_vals};
    return run_needle(in);
}

// Registered into the Solver method table at static initialization, ready before add_solver_class
// builds the class.
const bool needle_gradient_registered = add_solver_method(
    kMethodNeedleGradient,
    py::method_def("needle_gradient", py::entry<needle_gradient>, kNeedleGradientSignature, ""));
const bool needle_engine_registered = add_function(
    kSlotNeedleEngine, py::method_def("needle_engine", py::entry<needle_engine>, kNeedleEngineSignature, ""));

}  // namespace
}  // namespace quorvel_bind::smatrix
