// Test hooks for the guided-mode search: the landscape scan forced onto the
// calling thread, to compare with the pool's result bit for bit.
#include "bind/containers.hpp"
#include "smatrix/smatrix_bind.hpp"
#include "smatrix/landscape.hpp"
#include "testhooks/hooks.hpp"

namespace {

using qv::Complex;

// Twelve parameters, in the order bind places them in a[0] to a[11].
constexpr char kScanLandscapeSerialSignature[] =
    "scan_landscape_serial(n_stack, thicknesses, rough_types, rough_vals, lam, pol, real_min, "
    "real_max, imag_min, imag_max, points_real, points_imag)";

py::Ref scan_landscape_serial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kScanLandscapeSerialSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    // Each array must already be contiguous: a strided view raises TypeError rather than being
    // copied.
    const auto n = py::copy_1d(py::to_array<Complex>(a[0], "n_stack", 1), py::NonContiguous::TypeError);
    const auto d = py::copy_1d(py::to_array<double>(a[1], "thicknesses", 1), py::NonContiguous::TypeError);
    const auto rt = py::copy_1d(py::to_array<std::int32_t>(a[2], "rough_types", 1), py::NonContiguous::TypeError);
    const auto rv = py::copy_1d(py::to_array<double>(a[3], "rough_vals", 1), py::NonContiguous::TypeError);
    const qv::smatrix::StackColumn stack{n, d, rt, rv, py::to_f64(a[4], "lam")};
    const std::size_t pr = py::to_usize(a[10], "points_real");
    const std::size_t pi = py::to_usize(a[11], "points_imag");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[5], "pol"));
    const qv::smatrix::SearchBox box{py::to_f64(a[6], "real_min"), py::to_f64(a[7], "real_max"),
                                     py::to_f64(a[8], "imag_min"), py::to_f64(a[9], "imag_max")};
    // The largest std::size_t as the threshold keeps the scan on the calling thread, so its values
    // can be compared with those of the pooled scan.
    auto land = qv::smatrix::detail::scan_box_with_threshold(stack, box, {pr, pi}, pol, static_cast<std::size_t>(-1));
    py::Ref re = py::list_from_f64(land.real_axis);
    py::Ref im = py::list_from_f64(land.imag_axis);
    // values has one row per imaginary point: points_real = 4 and points_imag = 3 give a 3 x 4
    // array. Both axes come back as plain lists.
    py::Ref values = py::adopt(std::move(land.values), {pi, pr});
    return py::check_ref(PyTuple_Pack(3, re.get(), im.get(), values.get()));
}

const bool registered = quorvel_hooks::add(py::method_def(
    "scan_landscape_serial", py::entry<scan_landscape_serial>,
    kScanLandscapeSerialSignature,
    "The landscape scan of scan_landscape, run on the calling thread."));

}  // namespace
