// Guided-mode search: the landscape 1/|r(n_eff)|^2 over a box of complex
// effective indices, its local minima, Nelder-Mead refinement of one guess and
// the field profile of a mode, over raw arrays of one wavelength.
#include "smatrix_modes.hpp"

#include <complex>
#include <cstdint>

#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/sequences.hpp"
#include "bind/strided.hpp"
#include "core/format.hpp"
#include "smatrix/field_profile.hpp"
#include "smatrix/landscape.hpp"
#include "smatrix/local_minima.hpp"
#include "smatrix/nelder_mead.hpp"

namespace quorvel_bind {
namespace {

using cplx = std::complex<double>;
using py::NonContiguous;

// The four per-layer arrays of a stack at one wavelength.
struct StackArrays {
    // These are views onto the caller's arrays, not copies. scan_landscape copies them before it
    // releases the interpreter lock. nelder_mead and field_profile read them in place as spans,
    // with the lock held for the whole call.
    py::ArrayView<cplx> n;
    py::ArrayView<double> d;
    py::ArrayView<std::int32_t> rough_types;
    py::ArrayView<double> rough_vals;
};

// The caller's argument array must hold at least four entries, in signature order: n_stack,
// thicknesses, rough_types, rough_vals. Each is converted to a one-dimensional array of its
// element type, with its parameter name passed for errors. The order here fixes which argument's
// error is seen first.
StackArrays convert_stack(PyObject* const* a) {
    StackArrays s;
    s.n = py::to_array<cplx>(a[0], "n_stack", 1);
    s.d = py::to_array<double>(a[1], "thicknesses", 1);
    s.rough_types = py::to_array<std::int32_t>(a[2], "rough_types", 1);
    s.rough_vals = py::to_array<double>(a[3], "rough_vals", 1);
    return s;
}

// Every per-layer array must reach every layer of `n_stack` (longer arrays
// are read only as far as `n_stack` reaches).
void check_layer_counts(const char* fn, std::size_t n_layers, std::size_t n_d, std::size_t n_types,
                        std::size_t n_vals) {
    // Only a shortfall raises. For example, a 3-layer n_stack with 2 thicknesses gives
    // "scan_landscape: `thicknesses` has 2 entries but `n_stack` has 3 layers; one entry per layer
    // is needed". The arrays are checked in the order thicknesses, rough_types, rough_vals, so the
    // first short one is the one reported.
    auto check = [&](const char* name, std::size_t count) {
        if (count < n_layers)
            py::raise_value_error(qv::format("{}: `{}` has {} entries but `n_stack` has {} layers; one entry per "
                                             "layer is needed",
                                             fn, name, count, n_layers));
    };
    check("thicknesses", n_d);
    check("rough_types", n_types);
    check("rough_vals", n_vals);
}

// scan_landscape and nelder_mead call this before the layer counts. field_profile does not, so an
// empty n_stack reaches the core there.
void check_not_empty(const char* fn, std::size_t n_layers) {
    if (n_layers == 0) py::raise_value_error(qv::format("{}: `n_stack` must hold at least one layer", fn));
}

// --- scan_landscape -------------------------------------------------------

constexpr const char* kScanSig =
    "scan_landscape(n_stack, thicknesses, rough_types, rough_vals, lam, pol, real_min, real_max, imag_min, "
    "imag_max, points_real, points_imag)";

// Returns (real axis list, imaginary axis list, values array). Every argument is converted under
// the lock before any work starts, so a bad argument raises before the scan.
py::Ref scan_landscape(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kScanSig);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const std::int32_t pol = py::to_i32(a[5], "pol");
    const double real_min = py::to_f64(a[6], "real_min");
    const double real_max = py::to_f64(a[7], "real_max");
    const double imag_min = py::to_f64(a[8], "imag_min");
    const double imag_max = py::to_f64(a[9], "imag_max");
    // Both point counts are unsigned sizes. A negative count fails in conversion, not in the scan.
    const std::size_t points_real = py::to_usize(a[10], "points_real");
    const std::size_t points_imag = py::to_usize(a[11], "points_imag");

    // Owned copies: the scan runs without the interpreter lock.
    const qv::vec<cplx> n = py::copy_1d(arrays.n, NonContiguous::TypeError);
    const qv::vec<double> d = py::copy_1d(arrays.d, NonContiguous::TypeError);
    const qv::vec<std::int32_t> rough_types = py::copy_1d(arrays.rough_types, NonContiguous::TypeError);
    const qv::vec<double> rough_vals = py::copy_1d(arrays.rough_vals, NonContiguous::TypeError);
    // The checks run on the copies, so the sizes tested are the sizes scanned. An empty n_stack is
    // refused before the per-layer counts are compared.
    check_not_empty("scan_landscape", n.size());
    check_layer_counts("scan_landscape", n.size(), d.size(), rough_types.size(), rough_vals.size());

    // The column points into the local copies and lam. They outlive the lambda below, which runs
    // to completion before without_gil returns.
    const qv::smatrix::StackColumn stack{n, d, rough_types, rough_vals, lam};
    // Only the scan runs without the lock. Everything that touches Python objects happens before
    // or after it.
    qv::smatrix::Landscape land = py::without_gil([&] {
        return qv::smatrix::scan_box(stack, real_min, real_max, imag_min, imag_max, pol, points_real, points_imag);
    });
    py::Ref real_list = py::list_from_f64(land.real_axis);
    py::Ref imag_list = py::list_from_f64(land.imag_axis);
    // The values buffer becomes an array of shape (points_imag, points_real): rows follow the
    // imaginary axis and columns the real axis. For example, points_real=4 and points_imag=3 give
    // a 3x4 array. find_local_minima reads its landscape in that same orientation.
    py::Ref values = py::adopt(std::move(land.values), {points_imag, points_real});
    // PyTuple_Pack takes its own references. The three Refs drop theirs on return, leaving the
    // tuple as the only owner.
    return py::check_ref(PyTuple_Pack(3, real_list.get(), imag_list.get(), values.get()));
}

// --- find_local_minima ----------------------------------------------------

constexpr const char* kMinimaSig = "find_local_minima(landscape, real_vals, imag_vals, median_factor)";

// Returns a list of (real, imag) float pairs. The landscape's rows are matched to imag_vals and
// its columns to real_vals, as scan_landscape lays them out.
py::Ref find_local_minima(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kMinimaSig);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto land = py::to_array<double>(a[0], "landscape", 2);
    const qv::vec<double> real_vals = py::to_f64_seq(a[1], "real_vals");
    const qv::vec<double> imag_vals = py::to_f64_seq(a[2], "imag_vals");
    const double median_factor = py::to_f64(a[3], "median_factor");

    // The landscape is copied into an owned Matrix. The row and column counts tested below are
    // taken from that copy.
    const py::Matrix<double> values = py::copy_2d_any(land);
    // Longer axis lists pass and only shorter ones raise. For example, a landscape with 5 columns
    // and 4 real_vals raises.
    if (real_vals.size() < values.cols)
        py::raise_value_error(qv::format("find_local_minima: `real_vals` has {} entries but the landscape has {} "
                                         "columns; one value per column is needed",
                                         real_vals.size(), values.cols));
    if (imag_vals.size() < values.rows)
        py::raise_value_error(qv::format("find_local_minima: `imag_vals` has {} entries but the landscape has {} "
                                         "rows; one value per row is needed",
                                         imag_vals.size(), values.rows));
    // find_minima takes its arguments in this order: values, columns, rows, real_vals,
    // median_factor, imag_vals. Swapping columns and rows or the two axis lists would still
    // compile.
    auto found = qv::smatrix::find_minima(values.values, values.cols, values.rows, real_vals, median_factor,
                                          imag_vals);
    // A failed result becomes a ValueError prefixed with the function name.
    if (!found.ok()) py::raise_value_error("find_local_minima: " + found.error().message);

    // The list is sized up front and filled by index, so every slot is set before it is returned.
    py::Ref list = py::check_ref(PyList_New(static_cast<Py_ssize_t>(found->size())));
    for (std::size_t i = 0; i < found->size(); ++i) {
        py::Ref re = py::from_f64((*found)[i].first);
        py::Ref im = py::from_f64((*found)[i].second);
        // Kept as a raw pointer because PyList_SetItem steals the reference to the tuple. Wrapping
        // it in a Ref would release it a second time.
        PyObject* pair = py::check(PyTuple_Pack(2, re.get(), im.get()));
        py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair));
    }
    return list;
}

// --- nelder_mead ----------------------------------------------------------

constexpr const char* kNelderSig =
    "nelder_mead(n_stack, thicknesses, rough_types, rough_vals, lam, pol, x0, step, tol, max_iter)";

// Returns (re, im, value) of the refined point. Unlike scan_landscape, this runs with the lock
// held and reads the caller's arrays without copying them.
py::Ref nelder_mead(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNelderSig);
    auto a = py::bind<10>(sig, args, nargs, kwnames);
    StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const std::int32_t pol = py::to_i32(a[5], "pol");
    // x0 must unpack to exactly two items, the real and imaginary starting coordinates. Errors
    // from either item are named after x0.
    const auto start = py::tuple_items<2>(a[6], "x0");
    const double x0 = py::to_f64(start[0], "x0");
    const double y0 = py::to_f64(start[1], "x0");
    const double step = py::to_f64(a[7], "step");
    const double tol = py::to_f64(a[8], "tol");
    // max_iter is read as an unsigned 64-bit count, so a negative value fails in conversion.
    const std::uint64_t max_iter = py::to_u64(a[9], "max_iter");

    // Each span requires a contiguous array and raises TypeError otherwise. The spans stay valid
    // because the arrays are held by the bound arguments for the whole call.
    const auto n = arrays.n.span(NonContiguous::TypeError);
    const auto d = arrays.d.span(NonContiguous::TypeError);
    const auto rough_types = arrays.rough_types.span(NonContiguous::TypeError);
    const auto rough_vals = arrays.rough_vals.span(NonContiguous::TypeError);
    check_not_empty("nelder_mead", n.size());
    check_layer_counts("nelder_mead", n.size(), d.size(), rough_types.size(), rough_vals.size());

    const qv::smatrix::StackColumn stack{n, d, rough_types, rough_vals, lam};
    // The stack column points into the caller's arrays, which no Python code can change while this
    // call holds the lock.
    const auto best = qv::smatrix::nelder_refine(stack, x0, y0, step, tol, pol, max_iter);
    py::Ref re = py::from_f64(best.re);
    py::Ref im = py::from_f64(best.im);
    py::Ref value = py::from_f64(best.value);
    return py::check_ref(PyTuple_Pack(3, re.get(), im.get(), value.get()));
}

// --- field_profile --------------------------------------------------------

constexpr const char* kFieldSig =
    "field_profile(n_stack, thicknesses, rough_types, rough_vals, lam, n_eff, pol, points_per_layer)";

}  // namespace

// The five-element field-profile tuple: depths, magnitudes, film tops, film
// bottoms (lists of float) and film indices (list of complex).
py::Ref field_profile_tuple(const qv::smatrix::FieldProfile& p) {
    // All five entries are plain lists, not arrays. The tuple order is depths, magnitudes, film
    // tops, film bottoms, film indices.
    py::Ref z = py::list_from_f64(p.z_nm);
    py::Ref e = py::list_from_f64(p.magnitude);
    py::Ref top = py::list_from_f64(p.top_nm);
    py::Ref bottom = py::list_from_f64(p.bottom_nm);
    py::Ref index = py::list_from_c128(p.index);
    return py::check_ref(PyTuple_Pack(5, z.get(), e.get(), top.get(), bottom.get(), index.get()));
}

namespace {

// Returns the five-element tuple from field_profile_tuple. There is no empty-stack check, and the
// per-layer counts are checked only for stacks of two or more layers.
py::Ref field_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFieldSig);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const cplx n_eff = py::to_c128(a[5], "n_eff");
    const std::int32_t pol = py::to_i32(a[6], "pol");
    const std::size_t points_per_layer = py::to_usize(a[7], "points_per_layer");

    const auto n = arrays.n.span(NonContiguous::TypeError);
    const auto d = arrays.d.span(NonContiguous::TypeError);
    const auto rough_types = arrays.rough_types.span(NonContiguous::TypeError);
    const auto rough_vals = arrays.rough_vals.span(NonContiguous::TypeError);
    // With zero or one layer in n_stack, thicknesses, rough_types and rough_vals go to field_prof
    // unchecked, whatever their lengths.
    if (n.size() >= 2) check_layer_counts("field_profile", n.size(), d.size(), rough_types.size(), rough_vals.size());

    const qv::smatrix::StackColumn stack{n, d, rough_types, rough_vals, lam};
    // An error result from field_prof is raised through py::unwrap before any list is built.
    return field_profile_tuple(py::unwrap(qv::smatrix::field_prof(stack, n_eff, pol, points_per_layer)));
}

}  // namespace

// The method definitions are static, so the pointers handed to the module stay valid for the life
// of the process.
void register_smatrix_mode_functions(PyObject* module) {
    // Each static is initialised once. A second registration reuses the same definitions rather
    // than building new ones.
    static PyMethodDef* scan = py::method_def("scan_landscape", py::entry<scan_landscape>, kScanSig, nullptr);
    static PyMethodDef* minima =
        py::method_def("find_local_minima", py::entry<find_local_minima>, kMinimaSig, nullptr);
    static PyMethodDef* nelder = py::method_def("nelder_mead", py::entry<nelder_mead>, kNelderSig, nullptr);
    static PyMethodDef* field = py::method_def("field_profile", py::entry<field_profile>, kFieldSig, nullptr);
    py::add_function(module, scan);
    py::add_function(module, minima);
    py::add_function(module, nelder);
    py::add_function(module, field);
}

}  // namespace quorvel_bind
