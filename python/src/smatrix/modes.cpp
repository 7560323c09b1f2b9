// `_smatrix` guided-mode search: the landscape 1/|r(n_eff)|^2 over a box of
// complex effective indices, its local minima, Nelder-Mead refinement of a
// guess and the field profile of a mode; as module functions over raw arrays
// of one wavelength and as methods of `Solver` at one wavelength of its grid.
#include <cstdint>
#include <new>
#include <optional>

#include "bind/containers.hpp"
#include "bind/numpy.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "smatrix/smatrix_bind.hpp"
#include "smatrix/field_profile.hpp"
#include "smatrix/landscape.hpp"
#include "smatrix/local_minima.hpp"
#include "smatrix/nelder_mead.hpp"
#include "smatrix/solver_modes.hpp"

namespace quorvel_bind::smatrix {
namespace {

using qv::Complex;
using py::NonContiguous;

using py::complex_arg;
using py::tuple_of;

using py::list_from_complex;

// The five-element profile tuple: depths, magnitudes, film tops and bottoms
// (lists of float), film indices (list of complex).
// Per sample the tuple holds a depth and a magnitude as list items.
constexpr std::size_t kProfileListBytesPerSample = 2 * py::kFloatListItemBytes;

// Both the module function and the Solver method return their profile through this, so the two
// keep the same tuple layout.
py::Ref profile_tuple(const qv::smatrix::FieldProfile& p) {
    return tuple_of({py::list_from_f64(p.z_nm), py::list_from_f64(p.magnitude), py::list_from_f64(p.top_nm),
                     py::list_from_f64(p.bottom_nm), list_from_complex(p.index)});
}

// A (min, max) range: a tuple of exactly two floats.
std::pair<double, double> range_arg(PyObject* o, const char* param) {
    // Both floats are converted under the same parameter name, so an error names the whole pair,
    // for example x0, rather than one of its items.
    const auto items = py::tuple_items<2>(o, param);
    return {py::to_f64(items[0], param), py::to_f64(items[1], param)};
}

// ------------------------------------------------------- stack arrays

// The four per-layer arrays of a stack at one wavelength, as passed.
struct StackArrays {
    // Field order follows the Python signatures (n_stack, thicknesses, rough_types, rough_vals),
    // the same order in which convert_stack reads its first four arguments.
    py::ArrayView<Complex> n;
    py::ArrayView<double> d;
    py::ArrayView<std::int32_t> rough_types;
    py::ArrayView<double> rough_vals;
};

// Reads the first four bound arguments, so every caller's signature must begin with these four
// arrays; each must be one-dimensional.
StackArrays convert_stack(PyObject* const* a) {
    return {py::to_array<Complex>(a[0], "n_stack", 1), py::to_array<double>(a[1], "thicknesses", 1),
            py::to_array<std::int32_t>(a[2], "rough_types", 1), py::to_array<double>(a[3], "rough_vals", 1)};
}

// Owned copies of the stack arrays, for calls that read them without the
// interpreter lock or let Python code run meanwhile (signal checks).
struct StackCopy {
    qv::vec<Complex> n;
    qv::vec<double> d;
    qv::vec<std::int32_t> rough_types;
    qv::vec<double> rough_vals;

    // Built from this copy's vectors plus the wavelength; every caller keeps the StackCopy alive
    // for as long as the column is in use.
    qv::smatrix::StackColumn column(double lam) const { return {n, d, rough_types, rough_vals, lam}; }
};

StackCopy copy_stack(const StackArrays& a) {
    // All four arrays are copied before any length check, so check_layers and the kernels see only
    // the owned vectors.
    return {py::copy_1d(a.n, NonContiguous::TypeError), py::copy_1d(a.d, NonContiguous::TypeError),
            py::copy_1d(a.rough_types, NonContiguous::TypeError), py::copy_1d(a.rough_vals, NonContiguous::TypeError)};
}

// Every per-layer array must reach every layer of `n_stack` (longer arrays
// are read only as far as `n_stack` reaches). Without a layer there is no
// stack to scan.
void check_layers(const char* fn, const StackCopy& s) {
    // Worked example: n_stack with 3 layers and thicknesses with 2 entries raises ValueError
    // naming thicknesses, 2 and 3; thicknesses with 5 entries passes and its last two are ignored.
    const std::size_t n_layers = s.n.size();
    if (n_layers == 0) py::raise_value_error(qv::format("{}: `n_stack` must hold at least one layer", fn));
    auto check = [&](const char* name, std::size_t count) {
        if (count < n_layers)
            py::raise_value_error(qv::format(
                "{}: `{}` has {} entries but `n_stack` has {} layers; one entry per layer is needed", fn, name,
                count, n_layers));
    };
    check("thicknesses", s.d.size());
    check("rough_types", s.rough_types.size());
    check("rough_vals", s.rough_vals.size());
}

// ------------------------------------------------------- scan_landscape

constexpr char kScanSignature[] =
    "scan_landscape(n_stack, thicknesses, rough_types, rough_vals, lam, pol, real_min, real_max, imag_min, "
    "imag_max, points_real, points_imag)";

// Converts the twelve arguments, copies and checks the stack, admits the value buffer, scans the
// box without the interpreter lock and returns (real axis list, imaginary axis list, 2-D value
// array).
py::Ref scan_landscape(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kScanSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    const StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[5], "pol"));
    const double real_min = py::to_f64(a[6], "real_min");
    const double real_max = py::to_f64(a[7], "real_max");
    const double imag_min = py::to_f64(a[8], "imag_min");
    const double imag_max = py::to_f64(a[9], "imag_max");
    const std::size_t points_real = py::to_usize(a[10], "points_real");
    const std::size_t points_imag = py::to_usize(a[11], "points_imag");

    // Owned copies: the scan runs without the interpreter lock.
    const StackCopy owned = copy_stack(arrays);
    // Checked on the owned copies, so the lengths tested are those the scan will read.
    check_layers("scan_landscape", owned);
    // The value buffer, before any point is scanned.
    qv::admit("scan_landscape", [&] { return qv::size_mul(points_real, points_imag, sizeof(double)); },
              [&] { return qv::format("for {} x {} points", points_real, points_imag); });

    // The column is made while the lock is still held; inside without_gil the lambda touches only
    // the owned copies and plain numbers.
    const qv::smatrix::StackColumn stack = owned.column(lam);
    qv::smatrix::Landscape land = py::without_gil([&] {
        return qv::smatrix::scan_box(stack, {real_min, real_max, imag_min, imag_max}, {points_real, points_imag}, pol);
    });
    py::Ref real_list = py::list_from_f64(land.real_axis);
    py::Ref imag_list = py::list_from_f64(land.imag_axis);
    // The values are moved into the array with shape (points_imag, points_real): rows are
    // imaginary parts and columns real parts, so 3 real by 2 imaginary points gives a 2 x 3 array;
    // land.values is not used after the move.
    return tuple_of({real_list, imag_list, py::adopt(std::move(land.values), {points_imag, points_real})});
}

// ------------------------------------------------------- find_local_minima

constexpr char kMinimaSignature[] = "find_local_minima(landscape, real_vals, imag_vals, median_factor)";

// Builds a list of (re, im) float pairs; PyList_SetItem steals the pair's reference, hence
// release(), and a failing status is turned into an exception by check_status.
py::Ref minima_list(const qv::vec<std::pair<double, double>>& minima) {
    py::Ref list = py::check_ref(PyList_New(static_cast<Py_ssize_t>(minima.size())));
    for (std::size_t i = 0; i < minima.size(); ++i) {
        py::Ref pair = tuple_of({py::from_f64(minima[i].first), py::from_f64(minima[i].second)});
        py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()));
    }
    return list;
}

// Unlike the scan, this reads a landscape of any memory layout and accepts plain sequences for the
// two axes, as long as each is at least as long as its matching dimension.
py::Ref find_local_minima(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kMinimaSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    const auto land = py::to_array<double>(a[0], "landscape", 2);
    const qv::vec<double> real_vals = py::to_f64_seq(a[1], "real_vals");
    const qv::vec<double> imag_vals = py::to_f64_seq(a[2], "imag_vals");
    const double median_factor = py::to_f64(a[3], "median_factor");

    // The copy and the sorted copy that finds its median, before either is made.
    qv::admit("find_local_minima", [&] { return qv::size_mul(land.dim(0), land.dim(1), 2 * sizeof(double)); },
              [&] { return qv::format("for a landscape of {} x {} points", land.dim(0), land.dim(1)); });
    // Any memory layout, read in row-major index order.
    const py::Matrix<double> values = py::copy_2d_any_layout(land);
    // The landscape is laid out as scan_landscape returns it, rows by imaginary part and columns
    // by real part: a 2 x 3 landscape needs at least 3 real_vals and 2 imag_vals, and extra
    // entries are allowed.
    if (real_vals.size() < values.cols)
        py::raise_value_error(qv::format("find_local_minima: `real_vals` has {} entries but the landscape has {} "
                                         "columns; one value per column is needed",
                                         real_vals.size(), values.cols));
    if (imag_vals.size() < values.rows)
        py::raise_value_error(qv::format("find_local_minima: `imag_vals` has {} entries but the landscape has {} "
                                         "rows; one value per row is needed",
                                         imag_vals.size(), values.rows));
    // find_minima takes the column count before the row count; a failure comes back as an error
    // value and is raised here as ValueError with the function name prefixed.
    auto found = qv::smatrix::find_minima(values.values, values.cols, values.rows, real_vals, median_factor,
                                          imag_vals);
    if (!found.ok()) py::raise_value_error("find_local_minima: " + found.error().message);
    return minima_list(*found);
}

// ------------------------------------------------------- nelder_mead

constexpr char kNelderSignature[] =
    "nelder_mead(n_stack, thicknesses, rough_types, rough_vals, lam, pol, x0, step, tol, max_iter)";

// Refines one starting point with the Nelder-Mead kernel on an owned copy of the stack and returns
// (re, im, value) as three floats.
py::Ref nelder_mead(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNelderSignature);
    auto a = py::bind<10>(sig, args, nargs, kwnames);
    const StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[5], "pol"));
    // x0 is parsed with range_arg only as a tuple of two floats, the real and imaginary parts of
    // the starting effective index.
    const auto [x0, y0] = range_arg(a[6], "x0");
    const double step = py::to_f64(a[7], "step");
    const double tol = py::to_f64(a[8], "tol");
    const std::uint64_t max_iter = py::to_u64(a[9], "max_iter");

    const StackCopy owned = copy_stack(arrays);
    check_layers("nelder_mead", owned);

    // The owned copy is made before this point because signal checks let Python code run while the
    // refinement proceeds.
    const py::SignalChecks interruptible;
    const auto best = qv::smatrix::nelder_refine(owned.column(lam), {x0, y0}, pol, {step, tol, max_iter});
    return tuple_of({py::from_f64(best.re), py::from_f64(best.im), py::from_f64(best.value)});
}

// ------------------------------------------------------- field_profile

constexpr char kFieldSignature[] =
    "field_profile(n_stack, thicknesses, rough_types, rough_vals, lam, n_eff, pol, points_per_layer)";

// Same stack arguments as nelder_mead, plus n_eff and points_per_layer; the kernel's result is
// unwrapped, so its refusal becomes a Python error, and the profile comes back as the five-tuple.
py::Ref field_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFieldSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    const StackArrays arrays = convert_stack(a.v.data());
    const double lam = py::to_f64(a[4], "lam");
    const Complex n_eff = complex_arg(a[5], "n_eff");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[6], "pol"));
    const std::size_t points_per_layer = py::to_usize(a[7], "points_per_layer");

    const StackCopy owned = copy_stack(arrays);
    // Fewer than two layers is the profile's own refusal.
    if (owned.n.size() >= 2) check_layers("field_profile", owned);

    const py::SignalChecks interruptible;
    // The per-sample byte count of the resulting lists is handed to the kernel together with
    // points_per_layer.
    return profile_tuple(py::unwrap(
        qv::smatrix::field_prof(owned.column(lam), n_eff, pol, points_per_layer, kProfileListBytesPerSample)));
}

// Module functions are added without docstrings; && stops at the first add_function that returns
// false.
const bool functions_registered =
    add_function(kSlotScanLandscape, py::method_def("scan_landscape", py::entry<scan_landscape>, kScanSignature, nullptr)) &&
    add_function(kSlotFindLocalMinima,
                 py::method_def("find_local_minima", py::entry<find_local_minima>, kMinimaSignature, nullptr)) &&
    add_function(kSlotNelderMead, py::method_def("nelder_mead", py::entry<nelder_mead>, kNelderSignature, nullptr)) &&
    add_function(kSlotFieldProfile, py::method_def("field_profile", py::entry<field_profile>, kFieldSignature, nullptr));

// ------------------------------------------------------- Solver methods

// The scans of these methods run on the worker pool while the interpreter
// lock stays held: they read the Solver in place.

constexpr char kLandscapeSignature[] =
    "landscape($self, real_range, imag_range, points_real, points_imag, pol, wavelength=None, wav_index=None)";

// Takes the wavelength either as a value or as an index into the Solver's grid, both optional and
// passed together to the kernel; the values come back as one flat list of floats, not as the 2-D
// array of scan_landscape.
py::Ref solver_landscape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLandscapeSignature);
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    const auto [real_min, real_max] = range_arg(a[0], "real_range");
    const auto [imag_min, imag_max] = range_arg(a[1], "imag_range");
    const std::size_t points_real = py::to_usize(a[2], "points_real");
    const std::size_t points_imag = py::to_usize(a[3], "points_imag");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[4], "pol"));
    const auto wavelength = py::optional_f64(a[5], "wavelength");
    const auto wav_index = py::optional_u64(a[6], "wav_index");

    // The value buffer and its list of floats, before any point is scanned.
    qv::admit(
        "landscape",
        [&] { return qv::size_mul(points_real, points_imag, sizeof(double) + py::kFloatListItemBytes); },
        [&] { return qv::format("for {} x {} points", points_real, points_imag); });
    // Worked example for the admit above: 100 x 100 points ask for 10,000 times the size of a
    // double plus one float list item.
    const py::SignalChecks interruptible;
    // solver_of(self) is read in place while the lock stays held; an error result from the kernel
    // is raised through py::unwrap.
    const auto land = py::unwrap(qv::smatrix::landscape(solver_of(self), {wavelength, wav_index},
                                                        {real_min, real_max, imag_min, imag_max},
                                                        {points_real, points_imag}, pol));
    return tuple_of({py::list_from_f64(land.real_axis), py::list_from_f64(land.imag_axis),
                     py::list_from_f64(land.values.span())});
}

constexpr char kRefineSignature[] =
    "refine_mode($self, guess, pol, wavelength=None, wav_index=None, step=1e-3, tol=1e-9, max_iter=200)";

py::Ref solver_refine_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kRefineSignature);
    auto a = py::bind<7>(sig, args, nargs, kwnames);
    const Complex guess = complex_arg(a[0], "guess");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[1], "pol"));
    const auto wavelength = py::optional_f64(a[2], "wavelength");
    const auto wav_index = py::optional_u64(a[3], "wav_index");
    // a.given tells an omitted argument from a passed one, so these defaults apply only when step,
    // tol or max_iter is left out; they match the signature text.
    const double step = a.given(4) ? py::to_f64(a[4], "step") : 1e-3;
    const double tol = a.given(5) ? py::to_f64(a[5], "tol") : 1e-9;
    const std::uint64_t max_iter = a.given(6) ? py::to_u64(a[6], "max_iter") : 200;

    const py::SignalChecks interruptible;
    const auto best = py::unwrap(
        qv::smatrix::refine_mode(solver_of(self), {wavelength, wav_index}, guess, pol, {step, tol, max_iter}));
    // Unlike the module-level nelder_mead, the point comes back as one Python complex followed by
    // the value.
    return tuple_of({py::from_complex(best.re, best.im), py::from_f64(best.value)});
}

constexpr char kFieldMethodSignature[] =
    "field_profile($self, n_eff, pol, wavelength=None, wav_index=None, points_per_layer=50)";

py::Ref solver_field_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFieldMethodSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    const Complex n_eff = complex_arg(a[0], "n_eff");
    const qv::Polarisation pol = qv::polarisation_of(py::to_i32(a[1], "pol"));
    const auto wavelength = py::optional_f64(a[2], "wavelength");
    const auto wav_index = py::optional_u64(a[3], "wav_index");
    // 50 points per layer unless given, as in the signature text.
    const std::size_t points_per_layer = a.given(4) ? py::to_usize(a[4], "points_per_layer") : 50;

    const py::SignalChecks interruptible;
    return profile_tuple(py::unwrap(qv::smatrix::field_profile(solver_of(self), {wavelength, wav_index}, n_eff, pol,
                                                               points_per_layer, kProfileListBytesPerSample)));
}

constexpr char kEigenSignature[] =
    "find_eigenmodes($self, real_range, imag_range, points=..., median_factor=0.1, refine=True, pol=0, "
    "wavelength=None, wav_index=None)";

// The refinement settings of find_eigenmodes (not adjustable through it).
constexpr qv::smatrix::SimplexOptions kEigenRefine{0.001, 1e-9, 200};

// Runs the whole search at one wavelength: picks the Solver's index column, scans the box, finds
// the grid minima and, when refine is true, polishes each with Nelder-Mead; returns a list of
// complex effective indices.
py::Ref solver_find_eigenmodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kEigenSignature);
    auto a = py::bind<8>(sig, args, nargs, kwnames);
    const auto [real_min, real_max] = range_arg(a[0], "real_range");
    const auto [imag_min, imag_max] = range_arg(a[1], "imag_range");
    // points defaults to 200 x 200; when given it must be a tuple of two integers, for example
    // (400, 100) for 400 real by 100 imaginary points.
    std::size_t points_real = 200, points_imag = 200;
    if (a.given(2)) {
        const auto items = py::tuple_items<2>(a[2], "points");
        points_real = py::to_usize(items[0], "points");
        points_imag = py::to_usize(items[1], "points");
    }
    const double median_factor = a.given(3) ? py::to_f64(a[3], "median_factor") : 0.1;
    const bool refine = a.given(4) ? py::to_bool(a[4], "refine") : true;
    const qv::Polarisation pol = qv::polarisation_of(a.given(5) ? py::to_i32(a[5], "pol") : 0);
    const auto wavelength = py::optional_f64(a[6], "wavelength");
    const auto wav_index = py::optional_u64(a[7], "wav_index");

    // The scan's values and the sorted copy that finds their median.
    qv::admit("find_eigenmodes", [&] { return qv::size_mul(points_real, points_imag, 2 * sizeof(double)); },
              [&] { return qv::format("for {} x {} points", points_real, points_imag); });
    // For the default grid the admit above counts 200 * 200 * 16 = 640,000 bytes.
    const py::SignalChecks interruptible;
    const qv::smatrix::Solver& solver = solver_of(self);
    const auto column = py::unwrap(qv::smatrix::index_column(solver, {wavelength, wav_index}));
    // The stack takes the column's indices and wavelength but the Solver's own thicknesses and
    // roughness arrays.
    const qv::smatrix::StackColumn stack{column.n, solver.thicknesses(), solver.roughness_codes(),
                                         solver.roughness_nm(), column.wavelength_nm};
    // The scan runs with the lock held and reads the Solver in place, unlike scan_landscape, which
    // releases the lock over an owned copy.
    const auto land =
        qv::smatrix::scan_box(stack, {real_min, real_max, imag_min, imag_max}, {points_real, points_imag}, pol);
    // points_real is passed as the column count and points_imag as the row count, matching the
    // imag-major order of land.values.
    const auto minima = py::unwrap(qv::smatrix::find_minima(land.values.span(), points_real, points_imag,
                                                            land.real_axis, median_factor, land.imag_axis));
    qv::vec<Complex> modes;
    modes.reserve(minima.size());
    // modes keeps the order in which find_minima reports the minima; with refine false each mode
    // is the grid point itself.
    for (const auto& [re, im] : minima) {
        if (!refine) {
            modes.push_back({re, im});
            continue;
        }
        const auto best = qv::smatrix::nelder_refine(stack, {re, im}, pol, kEigenRefine);
        modes.push_back({best.re, best.im});
    }
    return list_from_complex(modes);
}

// Solver methods carry docstrings, unlike the module functions; && stops at the first
// add_solver_method that returns false.
const bool methods_registered =
    add_solver_method(kMethodLandscape,
                      py::method_def("landscape", py::entry<solver_landscape>, kLandscapeSignature,
                                     "Scan `|1/r(n_eff)|^2` over an effective-index box.\n"
                                     "Returns `(real_vals, imag_vals, flat imag-major values)`.")) &&
    add_solver_method(kMethodRefineMode,
                      py::method_def("refine_mode", py::entry<solver_refine_mode>, kRefineSignature,
                                     "Nelder-Mead refine of one eigenmode guess \xe2\x86\x92 `(n_eff, value)`.")) &&
    add_solver_method(kMethodFindEigenmodes,
                      py::method_def("find_eigenmodes", py::entry<solver_find_eigenmodes>, kEigenSignature,
                                     "Scan, locate minima, optionally refine each \xe2\x86\x92 eigenmode list.")) &&
    add_solver_method(kMethodFieldProfile,
                      py::method_def("field_profile", py::entry<solver_field_profile>, kFieldMethodSignature,
                                     "`|E(z)|` profile dict parts for one eigenmode."));

}  // namespace
}  // namespace quorvel_bind::smatrix
