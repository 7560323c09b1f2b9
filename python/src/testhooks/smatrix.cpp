// Test hooks for solver services without a public face of their own: the
// transparent-ambient sanitiser, the non-uniform derivative, and a solve with
// the vector-lane kernels capped at a width (the paths of CPUs without AVX-512
// or AVX2), and the lane widths this CPU runs.
#include <complex>

#include "bind/numpy.hpp"
#include "smatrix/block_lanes.hpp"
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
    auto wl = py::copy_1d(py::to_array<double>(a[0], "wavelengths", 1), py::NonContiguous::TypeError);
    auto sines = py::copy_1d(py::to_array<double>(a[1], "sin_theta", 1), py::NonContiguous::TypeError);
    auto cache = py::copy_1d(py::to_array<double>(a[2], "n_stack_cache", 1), py::NonContiguous::TypeError);
    const std::size_t n_layers = py::to_usize(a[3], "n_layers");
    auto d = py::copy_1d(py::to_array<double>(a[4], "thicknesses", 1), py::NonContiguous::TypeError);
    auto f = py::copy_1d(py::to_array<std::int32_t>(a[5], "incoherent_flags", 1), py::NonContiguous::TypeError);
    auto t = py::copy_1d(py::to_array<std::int32_t>(a[6], "roughness_types", 1), py::NonContiguous::TypeError);
    auto r = py::copy_1d(py::to_array<double>(a[7], "roughness_values", 1), py::NonContiguous::TypeError);
    const std::int32_t mode = py::to_i32(a[8], "coherence_mode");
    const std::uint64_t requested = py::to_u64(a[9], "requested");
    const std::size_t width = py::to_usize(a[10], "lane_width");
    const qv::StackRows rows{n_layers, wl, cache, {d, f, {t, r}}};
    auto solver = py::unwrap(qv::smatrix::Solver::from_rows(rows, sines, mode));
    struct LanesFor {
        explicit LanesFor(std::size_t w) { qv::smatrix::detail::set_lane_width_limit(w); }
        ~LanesFor() { qv::smatrix::detail::set_lane_width_limit(qv::smatrix::detail::kWideLanes); }
    };
    auto sol = py::unwrap([&] {
        LanesFor scope(width);
        return solver.solve(requested);
    }());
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
    quorvel_hooks::add(py::method_def("smatrix_solve_lanes", py::entry<smatrix_solve_lanes>,
                                      kSmatrixSolveLanesSignature,
                                      nullptr)) &&
    quorvel_hooks::add(py::method_def("smatrix_lane_widths", py::entry<smatrix_lane_widths>,
                                      kSmatrixLaneWidthsSignature, nullptr));

}  // namespace
