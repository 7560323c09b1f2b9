// Test hooks for solver services without a public face of their own: the
// transparent-ambient sanitiser, the non-uniform derivative, a solve with
// the vector-lane kernels capped at a width (the paths of CPUs without AVX-512
// or AVX2) and a needle function likewise, the lane widths this CPU runs, and
// a solve of a solver rebuilt with new thicknesses.
#include <complex>

#include "bind/numpy.hpp"
#include "smatrix/block_lanes.hpp"
#include "smatrix/needle_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "testhooks/hooks.hpp"

namespace {

using qv::Complex;

constexpr char kSanitizeIncidentIndexSignature[] = "sanitize_incident_index(ambient)";

// (sanitised row, warning) or None.
py::Ref sanitize_incident_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSanitizeIncidentIndexSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto arr = py::copy_1d(py::to_array<std::complex<double>>(a[0], "ambient", 1), py::NonContiguous::TypeError);
    qv::vec<Complex> row(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) row[i] = {arr[i].real(), arr[i].imag()};
    auto out = qv::smatrix::sanitize_incident_index(row);
    if (!out) return py::Ref::borrow(Py_None);
    auto res = py::new_array<std::complex<double>>({out->first.size()});
    for (std::size_t i = 0; i < out->first.size(); ++i) res.data[i] = {out->first[i].re, out->first[i].im};
    py::Ref text = py::from_string(out->second);
    return py::check_ref(PyTuple_Pack(2, res.obj.get(), text.get()));
}

constexpr char kGradNonuniformSignature[] = "grad_nonuniform(y, x)";

py::Ref grad_nonuniform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGradNonuniformSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto y = py::copy_1d(py::to_array<double>(a[0], "y", 1), py::NonContiguous::TypeError);
    auto x = py::copy_1d(py::to_array<double>(a[1], "x", 1), py::NonContiguous::TypeError);
    return py::array_from(qv::smatrix::grad_nonuniform(y, x));
}

// The lane kernels capped at a width while the scope lasts (process-wide:
// the hooks that use it are called from one thread).
struct LanesFor {
    explicit LanesFor(std::size_t w) { qv::smatrix::detail::set_lane_width_limit(w); }
    ~LanesFor() { qv::smatrix::detail::set_lane_width_limit(qv::smatrix::detail::kWideLanes); }
    LanesFor(const LanesFor&) = delete;
    LanesFor& operator=(const LanesFor&) = delete;
};

// {name: 1-D array} of a solution's real and complex outputs.
py::Ref outputs_dict(qv::smatrix::Solution& sol) {
    py::Ref dict = py::check_ref(PyDict_New());
    for (auto& o : sol.real_outputs)
        py::check_status(PyDict_SetItemString(dict.get(), o.name, py::adopt(std::move(o.values)).get()));
    for (auto& o : sol.complex_outputs) {
        qv::Buffer<std::complex<double>> c(o.values.size());
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = {o.values[i].re, o.values[i].im};
        py::check_status(PyDict_SetItemString(dict.get(), o.name, py::adopt(std::move(c)).get()));
    }
    return dict;
}

// The stack head every solve and needle hook starts with (wavelengths,
// sin_theta, n_stack_cache, n_layers, thicknesses), copied.
struct StackHead {
    explicit StackHead(PyObject* const* a)
        : wl(py::copy_1d(py::to_array<double>(a[0], "wavelengths", 1), py::NonContiguous::TypeError)),
          sines(py::copy_1d(py::to_array<double>(a[1], "sin_theta", 1), py::NonContiguous::TypeError)),
          cache(py::copy_1d(py::to_array<double>(a[2], "n_stack_cache", 1), py::NonContiguous::TypeError)),
          n_layers(py::to_usize(a[3], "n_layers")),
          d(py::copy_1d(py::to_array<double>(a[4], "thicknesses", 1), py::NonContiguous::TypeError)) {}

    qv::vec<double> wl, sines, cache;
    std::size_t n_layers;
    qv::vec<double> d;
};

// The core_engine inputs (the first ten arguments of the solve hooks), copied.
struct EngineInputs : StackHead {
    explicit EngineInputs(PyObject* const* a)
        : StackHead(a),
          f(py::copy_1d(py::to_array<std::int32_t>(a[5], "incoherent_flags", 1), py::NonContiguous::TypeError)),
          t(py::copy_1d(py::to_array<std::int32_t>(a[6], "roughness_types", 1), py::NonContiguous::TypeError)),
          r(py::copy_1d(py::to_array<double>(a[7], "roughness_values", 1), py::NonContiguous::TypeError)),
          mode(py::to_i32(a[8], "coherence_mode")),
          requested(py::to_u64(a[9], "requested")) {}
    qv::StackRows rows() const { return {n_layers, wl, cache, {d, f, {t, r}}}; }

    qv::vec<std::int32_t> f, t;
    qv::vec<double> r;
    std::int32_t mode;
    std::uint64_t requested;
};

constexpr char kSmatrixSolveLanesSignature[] =
    "smatrix_solve_lanes(wavelengths, sin_theta, n_stack_cache, n_layers, thicknesses, "
    "incoherent_flags, roughness_types, roughness_values, coherence_mode, requested, lane_width)";

// A whole solve (the core_engine inputs) with the vector-lane kernels capped at
// `lane_width` lanes (0: the scalar kernel only), run inside this module:
// {name: 1-D array} of the real and complex outputs, so that tests can compare
// every path with the scalar one bit for bit.
py::Ref smatrix_solve_lanes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSmatrixSolveLanesSignature);
    auto a = py::bind<11>(sig, args, nargs, kwnames);
    const EngineInputs in(a.v.data());
    const std::size_t width = py::to_usize(a[10], "lane_width");
    auto solver = py::unwrap(qv::smatrix::Solver::from_rows(in.rows(), in.sines, in.mode));
    auto sol = py::unwrap([&] {
        LanesFor scope(width);
        return solver.solve(in.requested);
    }());
    return outputs_dict(sol);
}

constexpr char kSmatrixSolveRethickenedSignature[] =
    "smatrix_solve_rethickened(wavelengths, sin_theta, n_stack_cache, n_layers, thicknesses, "
    "incoherent_flags, roughness_types, roughness_values, coherence_mode, requested, new_thicknesses, rebuilds=1)";

// The solver of the core_engine inputs rebuilt `rebuilds` times (at least
// once) with `new_thicknesses` by Solver::with_thicknesses (sharing the index
// tables), then solved: the outputs as smatrix_solve_lanes gives them. The
// interpreter lock is released from the first build on, so that a benchmark
// can time the rebuilds against the solve.
py::Ref smatrix_solve_rethickened(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSmatrixSolveRethickenedSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    const EngineInputs in(a.v.data());
    auto d_new = py::copy_1d(py::to_array<double>(a[10], "new_thicknesses", 1), py::NonContiguous::TypeError);
    const std::size_t rebuilds = a.given(11) ? py::to_usize(a[11], "rebuilds") : 1;
    auto sol = py::unwrap(py::without_gil([&]() -> qv::Result<qv::smatrix::Solution> {
        auto base = qv::smatrix::Solver::from_rows(in.rows(), in.sines, in.mode);
        if (!base.ok()) return std::move(base).error();
        auto rebuilt = base->with_thicknesses(d_new);
        for (std::size_t k = 1; rebuilt.ok() && k < rebuilds; ++k) rebuilt = base->with_thicknesses(d_new);
        if (!rebuilt.ok()) return std::move(rebuilt).error();
        return rebuilt->solve(in.requested);
    }));
    return outputs_dict(sol);
}

constexpr char kNeedleLanesSignature[] =
    "smatrix_needle_lanes(wavelengths, sin_theta, n_stack_cache, n_layers, thicknesses, needle_n_per_wav, z_grid, "
    "requested, target, channel, calc_s, calc_p, lane_width)";

// needle_gradient (every target the scalar `target`, no weights, no mask) with
// the vector-lane kernels capped at `lane_width` lanes (0: the scalar kernels
// only), run inside this module: {name: 1-D array of n_points * n_z values}.
py::Ref smatrix_needle_lanes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleLanesSignature);
    auto a = py::bind<13>(sig, args, nargs, kwnames);
    const StackHead head(a.v.data());
    const auto needle_n = py::copy_1d(py::to_array<Complex>(a[5], "needle_n_per_wav", 1), py::NonContiguous::TypeError);
    auto z = py::copy_1d(py::to_array<double>(a[6], "z_grid", 1), py::NonContiguous::TypeError);
    const std::uint64_t requested = py::to_u64(a[7], "requested");
    const double target = py::to_f64(a[8], "target");
    const std::size_t channel = py::to_usize(a[9], "channel");
    const bool calc_s = py::to_bool(a[10], "calc_s");
    const bool calc_p = py::to_bool(a[11], "calc_p");
    const std::size_t width = py::to_usize(a[12], "lane_width");
    const qv::vec<std::int32_t> zeros_i(head.n_layers, 0);
    const qv::vec<double> zeros_d(head.n_layers, 0.0);
    qv::smatrix::NeedleGradientInput in;
    in.stack = qv::StackRows{head.n_layers, head.wl, head.cache, {head.d, zeros_i, {zeros_i, zeros_d}}};
    in.sin_theta = head.sines;
    in.needle_n_per_wav = needle_n;
    in.z_grid_nm = z;
    in.requested = requested;
    for (std::size_t k = 0; k < qv::smatrix::kGradsR; k += 2)
        in.demand.arrays[k] = std::span<const double>(&target, 1);
    in.channel = channel;
    in.calc_s = calc_s;
    in.calc_p = calc_p;
    auto sol = py::unwrap([&] {
        LanesFor scope(width);
        return qv::smatrix::needle_gradient(in);
    }());
    py::Ref dict = py::check_ref(PyDict_New());
    for (auto& o : sol.outputs)
        py::check_status(PyDict_SetItemString(dict.get(), o.name.c_str(), py::adopt(std::move(o.values)).get()));
    return dict;
}

constexpr char kSmatrixLaneWidthLimitSignature[] = "smatrix_lane_width_limit(width)";

// Caps every vector-lane kernel of the process at `width` lanes (0: the
// scalar kernels only, 4: AVX2 at most, 8 lifts the cap) until the next call
// or the end of a hook that takes its own `lane_width`, which lifts it. For
// the design hooks, whose kernels (solves, deposit sweeps) run deep inside a
// refinement.
py::Ref smatrix_lane_width_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSmatrixLaneWidthLimitSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    qv::smatrix::detail::set_lane_width_limit(py::to_usize(a[0], "width"));
    return py::Ref::borrow(Py_None);
}

constexpr char kSmatrixLaneWidthsSignature[] = "smatrix_lane_widths()";

// The lane widths this CPU runs, narrowest first: () without AVX2, (4,) with
// AVX2, (4, 8) with AVX-512F.
py::Ref smatrix_lane_widths(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSmatrixLaneWidthsSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    const std::size_t widest = qv::smatrix::detail::lane_width();
    py::Ref out = py::check_ref(PyList_New(0));
    for (std::size_t w : {qv::smatrix::detail::kLanes, qv::smatrix::detail::kWideLanes})
        if (w <= widest) py::check_status(PyList_Append(out.get(), py::from_i64(static_cast<std::int64_t>(w)).get()));
    return py::check_ref(PyList_AsTuple(out.get()));
}

const bool registered =
    quorvel_hooks::add(py::method_def("sanitize_incident_index", py::entry<sanitize_incident_index>,
                                      kSanitizeIncidentIndexSignature, nullptr)) &&
    quorvel_hooks::add(py::method_def("grad_nonuniform", py::entry<grad_nonuniform>, kGradNonuniformSignature,
                                      nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_solve_rethickened", py::entry<smatrix_solve_rethickened>,
                                      kSmatrixSolveRethickenedSignature, nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_solve_lanes", py::entry<smatrix_solve_lanes>,
                                      kSmatrixSolveLanesSignature,
                                      nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_needle_lanes", py::entry<smatrix_needle_lanes>, kNeedleLanesSignature,
                                      nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_lane_width_limit", py::entry<smatrix_lane_width_limit>,
                                      kSmatrixLaneWidthLimitSignature, nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_lane_widths", py::entry<smatrix_lane_widths>,
                                      kSmatrixLaneWidthsSignature, nullptr));

}  // namespace
