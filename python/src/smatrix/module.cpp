// The `_smatrix` submodule: the Python face of the S-matrix solver. This file
// holds the registration in its fixed order, class `Solver`, the request-mask
// helpers, the needle request constants and the solver result dictionary;
// the other files of this folder and of synthesis/ add their objects at their positions.
#include "smatrix/smatrix_bind.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bind/warnings.hpp"
#include "registry.hpp"

namespace quorvel_bind::smatrix {

namespace {

// Function-local static, so the table exists on first use: the const bool registrations in this
// and other translation units run at static initialization and can add slots whatever order those
// units are initialized in.
py::SlotTable& module_slots() {
    static py::SlotTable table;
    return table;
}

// Same first-use static for Solver methods; add_solver_class reads this table as the class's
// Py_tp_methods, so every add_solver_method call must come before it, which static initialization
// provides.
py::SlotTable& solver_method_slots() {
    static py::SlotTable table;
    return table;
}

}  // namespace

// Returns bool so a namespace-scope const bool can run the registration during static
// initialization, as solve_registered, core_engine_registered and solver_registered do below.
bool add_registrar(int slot, Registrar add) { return module_slots().add(slot, add); }

bool add_function(int slot, PyMethodDef* def) { return module_slots().add_function(slot, def); }

bool add_solver_method(int slot, PyMethodDef* def) { return solver_method_slots().add_function(slot, def); }

using CoreSolver = qv::smatrix::Solver;
using Box = py::Boxed<CoreSolver>;

// Returns a reference into the boxed object, so it stays valid only while self is alive; the
// callers here hold self for the whole call.
const CoreSolver& solver_of(PyObject* self) { return py::unbox<CoreSolver>(self); }

// Every array is shaped (n_angles, n_wavs): rows are angles, columns are wavelengths. Each buffer
// is moved into py::adopt, so the solution's vectors are emptied as the dict is built. A
// dispersion channel named "s" yields four keys, GD_s, GDD_s, TOD_s and FOD_s.
// PyDict_SetItemString replaces an existing key, so a later output with a repeated name overwrites
// the earlier one.
py::Ref solution_to_dict(qv::smatrix::Solution&& solution) {
    const std::size_t rows = solution.n_angles, cols = solution.n_wavs;
    py::Ref dict = py::check_ref(PyDict_New());
    // check_status turns a failed insertion into a thrown error, which unwinds out of the dict
    // build.
    auto insert = [&](const std::string& key, py::Ref array) {
        py::check_status(PyDict_SetItemString(dict.get(), key.c_str(), array.get()));
    };
    for (auto& out : solution.real_outputs) insert(out.name, py::adopt(std::move(out.values), {rows, cols}));
    for (auto& out : solution.complex_outputs) insert(out.name, py::adopt(std::move(out.values), {rows, cols}));
    for (auto& ch : solution.dispersion_outputs) {
        const std::string name = ch.name;
        insert("GD_" + name, py::adopt(std::move(ch.gd), {rows, cols}));
        insert("GDD_" + name, py::adopt(std::move(ch.gdd), {rows, cols}));
        insert("TOD_" + name, py::adopt(std::move(ch.tod), {rows, cols}));
        insert("FOD_" + name, py::adopt(std::move(ch.fod), {rows, cols}));
    }
    return dict;
}

// Nothing happens for an empty optional; otherwise the one message goes out as a RuntimeWarning
// pointing at the caller's line.
void warn_transparent_ambient(const std::optional<std::string>& warning) {
    if (warning) py::warn_each(std::span<const std::string>(&*warning, 1), PyExc_RuntimeWarning, py::kCallerLine);
}

// unwrap throws before the warning line when from_raw fails, so a failed build never warns; a
// successful one warns at most once.
CoreSolver solver_from_raw(const CoreSolver::RawInput& in) {
    CoreSolver::FromRaw built = py::unwrap(CoreSolver::from_raw(in));
    warn_transparent_ambient(built.ambient_warning);
    return std::move(built.solver);
}

// The core solve runs with the interpreter lock released and captures solver by reference. unwrap
// and the dict build run after the lambda returns, with the lock held again, so errors and Python
// objects are made under the lock.
py::Ref solve_to_dict(const CoreSolver& solver, qv::smatrix::RequestMask requested) {
    auto result = py::without_gil([&] { return solver.solve(requested); });
    return solution_to_dict(py::unwrap(std::move(result)));
}

namespace {

// ---------------------------------------------------------------- Solver

constexpr char kSolverSignature[] =
    "Solver(wavelengths, angles, indices, n_layers, thicknesses=None, incoherent_flags=None, "
    "roughness_types=None, roughness_values=None, coherence_mode=0, angles_in_radians=False)";

// guard turns any thrown error into a set Python exception and a nullptr return. Omitted
// coherence_mode becomes 0 and omitted angles_in_radians becomes false; the four optional arrays
// stay empty optionals when not given.
PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const py::Signature sig(kSolverSignature);
        auto a = py::bind_tuple<10>(sig, args, kwargs);
        auto wavelengths = py::to_array<double>(a[0], "wavelengths", 1);
        auto angles = py::to_array<double>(a[1], "angles", 1);
        auto indices = py::to_array<qv::Complex>(a[2], "indices", 1);
        std::size_t n_layers = py::to_usize(a[3], "n_layers");
        auto thicknesses = py::optional_array<double>(a[4], "thicknesses");
        auto flags = py::optional_array<std::int32_t>(a[5], "incoherent_flags");
        auto rough_types = py::optional_array<std::int32_t>(a[6], "roughness_types");
        auto rough_values = py::optional_array<double>(a[7], "roughness_values");
        std::int32_t coherence_mode = a.given(8) ? py::to_i32(a[8], "coherence_mode") : 0;
        bool in_radians = a.given(9) && py::to_bool(a[9], "angles_in_radians");

        // The optional arrays are copied too, so the same concurrent-write reasoning covers all
        // seven inputs.
        auto d = py::copy_optional(thicknesses);
        auto f = py::copy_optional(flags);
        auto t = py::copy_optional(rough_types);
        auto r = py::copy_optional(rough_values);
        // Copied before the core checks them: another thread may write into
        // the caller's arrays meanwhile.
        auto wl = py::copy_1d(wavelengths, py::NonContiguous::TypeError);
        auto ang = py::copy_1d(angles, py::NonContiguous::TypeError);
        auto idx = py::copy_1d(indices, py::NonContiguous::TypeError);

        CoreSolver solver = solver_from_raw({.wavelengths_nm = wl,
                                             .angles = ang,
                                             .angles_in_radians = in_radians,
                                             .indices = idx,
                                             .n_layers = n_layers,
                                             .thicknesses_nm = py::span_of(d),
                                             .incoherent_flags = py::span_of(f),
                                             .roughness_codes = py::span_of(t),
                                             .roughness_nm = py::span_of(r),
                                             .coherence_mode = coherence_mode});
        // release hands the new reference to CPython as tp_new's result.
        return py::box<CoreSolver>(type, std::move(solver)).release();
    });
}

constexpr char kSolverSolveSignature[] = "solve($self, requested)";

// requested is read as an unsigned 64-bit request mask and passed straight to the core solve.
py::Ref solver_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSolverSolveSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const CoreSolver& solver = solver_of(self);
    return solve_to_dict(solver, py::to_u64(a[0], "requested"));
}

const bool solve_registered = add_solver_method(
    kMethodSolve, py::method_def("solve", py::entry<solver_solve>, kSolverSolveSignature, nullptr));

constexpr char kCoreEngineSignature[] =
    "core_engine(wavls, sin_theta_arr, n_layers, n_stack_cache, thicknesses, incoherent_flags, "
    "rough_types, rough_vals, coherence_mode, requested)";

// A stateless path to the same dictionary as Solver(...).solve, for callers that already hold
// sin(theta) and a flat index cache. All ten arguments are converted without a given() check. The
// ambient rule edits only the copied cache, so the caller's array is unchanged. The warning is
// raised only after from_rows succeeds, because unwrap throws first.
py::Ref core_engine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCoreEngineSignature);
    auto a = py::bind<10>(sig, args, nargs, kwnames);
    auto wavls = py::to_array<double>(a[0], "wavls", 1);
    auto sin_theta = py::to_array<double>(a[1], "sin_theta_arr", 1);
    std::int32_t n_layers = py::to_i32(a[2], "n_layers");
    auto cache = py::to_array<double>(a[3], "n_stack_cache", 1);
    auto thicknesses = py::to_array<double>(a[4], "thicknesses", 1);
    auto flags = py::to_array<std::int32_t>(a[5], "incoherent_flags", 1);
    auto rough_types = py::to_array<std::int32_t>(a[6], "rough_types", 1);
    auto rough_vals = py::to_array<double>(a[7], "rough_vals", 1);
    std::int32_t coherence_mode = py::to_i32(a[8], "coherence_mode");
    qv::smatrix::RequestMask requested = py::to_u64(a[9], "requested");
    // Copied before the core checks them, as for the Solver.
    auto wl = py::copy_1d(wavls, py::NonContiguous::TypeError);
    auto sines = py::copy_1d(sin_theta, py::NonContiguous::TypeError);
    auto flat = py::copy_1d(cache, py::NonContiguous::TypeError);
    auto d = py::copy_1d(thicknesses, py::NonContiguous::TypeError);
    auto f = py::copy_1d(flags, py::NonContiguous::TypeError);
    auto t = py::copy_1d(rough_types, py::NonContiguous::TypeError);
    auto r = py::copy_1d(rough_vals, py::NonContiguous::TypeError);
    // Sign extension: a negative count shows as the unsigned number with the
    // same bits and matches no cache length.
    auto layers = static_cast<std::size_t>(static_cast<std::int64_t>(n_layers));
    // The Solver's rule for an absorbing ambient, on the copy.
    auto ambient_warning = qv::smatrix::make_ambient_transparent_if_oblique(sines, wl.size(), layers, flat);
    // The rows are views over the local copies: layer count, wavelengths and flat cache, then
    // thicknesses, flags and the roughness types and values pair.
    const qv::StackRows rows{layers, wl, flat, {d, f, {t, r}}};
    CoreSolver solver = py::unwrap(CoreSolver::from_rows(rows, sines, coherence_mode));
    warn_transparent_ambient(ambient_warning);
    return solve_to_dict(solver, requested);
}

const bool core_engine_registered = add_function(
    kSlotCoreEngine,
    py::method_def("core_engine", py::entry<core_engine>,
                   kCoreEngineSignature,
                   nullptr));

// Read-only property: solver_getset gives no setter. guard yields nullptr with an exception set if
// the conversion fails.
PyObject* get_n_wavs(PyObject* self, void*) noexcept {
    return py::guard<PyObject*>(nullptr, [&] { return py::from_u64(solver_of(self).n_wavs()).release(); });
}

PyObject* get_n_angles(PyObject* self, void*) noexcept {
    return py::guard<PyObject*>(nullptr, [&] { return py::from_u64(solver_of(self).n_angles()).release(); });
}

// The all-null entry ends the table, as CPython requires.
PyGetSetDef solver_getset[] = {
    {"n_angles", get_n_angles, nullptr, nullptr, nullptr},
    {"n_wavs", get_n_wavs, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class object, made once per process.
py::OnceCell<PyObject*> solver_type;

// Runs when register_smatrix walks the module slots, after static initialization has filled the
// Solver method table. doc, slots and spec are static because the type spec must outlive this
// call. The doc text is the signature followed by "\n--\n\n", the CPython form from which
// __text_signature__ is read.
void add_solver_class(PyObject* module) {
    PyMethodDef* table = solver_method_slots().method_table();

    static std::string doc = std::string(kSolverSignature) + "\n--\n\n";
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&solver_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<CoreSolver>)},
        {Py_tp_getset, solver_getset},
        {Py_tp_methods, nullptr},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    // This index is the Py_tp_methods entry; reordering the slots array would write the method
    // table into the wrong slot.
    slots[3].pfunc = table;
    // Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the class.
    // py::add_type_once takes the OnceCell.
    static PyType_Spec spec = {"quorvel._quorvel._smatrix.Solver", py::boxed_size<CoreSolver>(), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    py::add_type_once(solver_type, module, &spec);
}

const bool solver_registered = add_registrar(kSlotSolver, add_solver_class);

}  // namespace

}  // namespace quorvel_bind::smatrix

namespace quorvel_bind {

// NumPy is set up before any registrar runs, so the array conversions used by the registered
// objects are ready.
void register_smatrix(PyObject* module) {
    py::ensure_numpy();
    smatrix::module_slots().register_all(module);
}

}  // namespace quorvel_bind
