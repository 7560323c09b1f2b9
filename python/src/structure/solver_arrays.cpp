// `SolverArrays` (the read-only rows of one expansion), `solve_arrays_fn`
// (the solve of those rows on a grid) and the bit-exact grid checks where a
// provider meets the solver.
#include <memory>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/same_bits.hpp"
#include "smatrix/smatrix_bind.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace st = qv::structure;
using SA = st::expansion::SolverArrays;

namespace {

// The SolverArrays type object, set once by solver_arrays_type. Until that has run,
// new_solver_arrays throws and solver_arrays_value refuses every object, so the module's
// registration must come before either is used.
PyObject* g_arrays_type = nullptr;

// Takes self to be a boxed SA. It is reached only through the type's own getters or after
// solver_arrays_value has checked the type.
const SA& arrays(PyObject* self) { return py::unbox<SA>(self); }

py::Ref get_thicknesses(PyObject* self) { return py::array_from(arrays(self).thicknesses); }
py::Ref get_rough_vals(PyObject* self) { return py::array_from(arrays(self).rough_vals); }
py::Ref get_rough_types(PyObject* self) { return py::array_from(arrays(self).rough_types); }
py::Ref get_n_rows(PyObject* self) { return py::from_u64(arrays(self).n_rows()); }
// The stored flags become a bool array, with any nonzero flag read as incoherent. The buffer is
// sized one past the flag count, so it is never a zero-length allocation, but only the flag count
// is exported.
py::Ref get_incoherent(PyObject* self) {
    const SA& a = arrays(self);
    std::unique_ptr<bool[]> flags(new bool[a.incoherent_flags.size() + 1]);
    for (std::size_t i = 0; i < a.incoherent_flags.size(); ++i) flags[i] = a.incoherent_flags[i] != 0;
    return py::array_from(std::span<const bool>(flags.get(), a.incoherent_flags.size()));
}
py::Ref get_indices(PyObject* self) {
    const SA& a = arrays(self);
    // With zero wavelengths the row count is forced to 0, giving a 0 x 0 array with an empty span.
    // Otherwise the flat indices are shaped rows x wavelengths; for example, 3 rows on 4
    // wavelengths give 12 values as shape (3, 4).
    const std::size_t rows = a.n_wavelengths == 0 ? 0 : a.n_rows();
    std::span<const std::complex<double>> all(a.indices.data(), rows * a.n_wavelengths);
    return py::array_from(all, {rows, a.n_wavelengths});
}

// Python code cannot construct instances; they come only from new_solver_arrays, which boxes an
// expansion's SA.
PyObject* arrays_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "cannot create 'SolverArrays' instances");
    return nullptr;
}

// Getters only, with no setters, so the rows of an expansion are read-only from Python.
PyGetSetDef arrays_getset[] = {
    {"thicknesses", py::getter_slot<get_thicknesses>, nullptr, nullptr, nullptr},
    {"indices", py::getter_slot<get_indices>, nullptr, nullptr, nullptr},
    {"incoherent_flags", py::getter_slot<get_incoherent>, nullptr, nullptr, nullptr},
    {"rough_types", py::getter_slot<get_rough_types>, nullptr, nullptr, nullptr},
    {"rough_vals", py::getter_slot<get_rough_vals>, nullptr, nullptr, nullptr},
    {"n_rows", py::getter_slot<get_n_rows>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- solve_arrays_fn

constexpr char kSolveArraysFnSignature[] = "solve_arrays_fn(sa, wavelengths, angles, requested, radians=False, coherence_mode=0)";

// Solves an expansion's rows on caller-supplied wavelengths and angles. radians defaults to False
// and coherence_mode to 0 when not given. The result is a (result_dict, warnings) tuple, so the
// caller decides how to surface warnings.
py::Ref solve_arrays_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kSolveArraysFnSignature);
    auto a = py::bind<6>(sig, args, nargs, kwnames);
    const SA& sa = solver_arrays_value(a[0], "sa");
    auto wavelengths = py::to_array<double>(a[1], "wavelengths", 1);
    auto angles = py::to_array<double>(a[2], "angles", 1);
    const std::uint64_t requested = py::to_u64(a[3], "requested");
    const bool radians = a.given(4) && py::to_bool(a[4], "radians");
    const std::int32_t coherence_mode = a.given(5) ? py::to_i32(a[5], "coherence_mode") : 0;
    const auto wl = smatrix::contiguous(wavelengths);
    const auto ang = smatrix::contiguous(angles);

    const std::size_t n_rows = sa.n_rows();
    // The flat index count must equal rows times wavelengths. For example, 3 layers on 200
    // wavelengths need exactly 600 values. A product that overflows size_t also counts as a
    // mismatch rather than wrapping. Angles take no part in this check.
    const auto expected = qv::checked_mul(n_rows, wl.size());
    if (!expected || *expected != sa.indices.size()) {
        py::raise_value_error(qv::format(
            "solve_arrays: provider grid mismatch: solver arrays vs {} layers x {} wavelengths.", n_rows, wl.size()));
    }
    py::Ref warnings = py::check_ref(PyList_New(0));
    // This is only a warning. It needs at least two rows, and it fires when either outer thickness
    // is nonzero. The engine still treats the first and last rows as half-spaces.
    if (n_rows >= 2 && !(sa.thicknesses.front() == 0.0 && sa.thicknesses.back() == 0.0)) {
        py::check_status(PyList_Append(
            warnings.get(), py::from_string("solve_arrays: first/last thickness is not 0 (ambient/substrate "
                                            "convention); the engine treats row 0/last as half-spaces.")
                                .get()));
    }
    // The stored flags are copied into an int32 vector because the raw solver input takes int32
    // spans for incoherence.
    qv::vec<std::int32_t> flags(sa.incoherent_flags.begin(), sa.incoherent_flags.end());
    std::span<const qv::Complex> indices(reinterpret_cast<const qv::Complex*>(sa.indices.data()), sa.indices.size());
    const auto solver = smatrix::solver_from_raw({.wavelengths_nm = wl,
                                                  .angles = ang,
                                                  .angles_in_radians = radians,
                                                  .indices = indices,
                                                  .n_layers = n_rows,
                                                  .thicknesses_nm = std::span<const double>(sa.thicknesses),
                                                  .incoherent_flags = std::span<const std::int32_t>(flags),
                                                  .roughness_codes = std::span<const std::int32_t>(sa.rough_types),
                                                  .roughness_nm = std::span<const double>(sa.rough_vals),
                                                  .coherence_mode = coherence_mode});
    // requested is passed through unchanged to solve_to_dict, which picks the outputs that go into
    // the result dict.
    py::Ref result = smatrix::solve_to_dict(solver, requested);
    return py::check_ref(PyTuple_Pack(2, result.get(), warnings.get()));
}

// ---------------------------------------------------------------- grid checks

qv::vec<double> grid_arg(PyObject* o, const char* param) {
    // Strings are rejected even though Python treats them as sequences. The sequence is turned
    // into a tuple once, so its length is fixed for the loop. Each item goes through to_f64, so a
    // non-number raises with param in the message.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) py::raise_unexpected_type(o, "a sequence of numbers", param);
    py::Ref seq = py::check_ref(PySequence_Tuple(o));
    qv::vec<double> out;
    for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) out.push_back(py::to_f64(PyTuple_GetItem(seq.get(), i), param));
    return out;
}

constexpr char kGridsEqualSignature[] = "grids_equal(a, b)";

// The comparison is bit-exact: the lengths and the raw bits of every float64 must match. So [0.0]
// and [-0.0] are unequal, and values that differ only in the last bit are unequal.
py::Ref grids_equal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGridsEqualSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const auto x = grid_arg(a[0], "a");
    const auto y = grid_arg(a[1], "b");
    return py::from_bool(qv::same_bits(x, y));
}

constexpr char kAssertProviderGridSignature[] = "assert_provider_grid(grid, wavelengths, what)";

// A None grid means the provider grid is unknown, and the check passes. The wavelengths and `what`
// are still parsed, so a malformed argument raises either way. `what` prefixes the mismatch
// message.
py::Ref assert_provider_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAssertProviderGridSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    std::optional<qv::vec<double>> grid;
    if (a[0] != Py_None) grid = grid_arg(a[0], "grid");
    const auto wl = grid_arg(a[1], "wavelengths");
    const std::string what = py::to_string(a[2], "what");
    if (grid && !qv::same_bits(*grid, wl)) {
        py::raise_value_error(qv::format(
            "{}: provider grid does not match the solver grid ({} points vs {}); resample the material data onto "
            "the solver wavelengths first.",
            what, grid->size(), wl.size()));
    }
    // A new reference to None is returned on success, since a mismatch has already raised.
    return py::Ref::borrow(Py_None);
}

}  // namespace

PyObject* solver_arrays_type(PyObject* module) {
    // The type is built once through the OnceCell. The module passed on that first call is the one
    // the type is tied to, and later calls return the same object.
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&arrays_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<SA>)},
            {Py_tp_getset, arrays_getset},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._structure.SolverArrays", py::boxed_size<SA>(), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        // The type is published for new_solver_arrays and solver_arrays_value, which only read
        // this global.
        g_arrays_type = t;
        return t;
    });
}

py::Ref new_solver_arrays(SA a) {
    // Boxing needs the registered type, so this is an internal error rather than a Python
    // TypeError.
    if (g_arrays_type == nullptr) throw qv::InternalError("SolverArrays type used before registration");
    return py::box<SA>(reinterpret_cast<PyTypeObject*>(g_arrays_type), std::move(a));
}

const SA& solver_arrays_value(PyObject* o, const char* param) {
    // PyObject_TypeCheck also accepts subclasses. Any other object, or any call before
    // registration, raises a wrong-type error naming param.
    if (g_arrays_type == nullptr || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_arrays_type)))
        py::raise_wrong_type(o, "SolverArrays", param);
    return arrays(o);
}

namespace {

// These registrations run during static initialisation, each at its fixed slot. The && chain stops
// at the first add that returns false, so later entries are then not added. The type's registrar
// is added last.
const bool solve_registered =
    add_structure_function(kSlotSolveArraysFn,
                           py::method_def("solve_arrays_fn", py::entry<solve_arrays_fn>, kSolveArraysFnSignature,
                                          "Solve pre-expanded arrays (thin over `solver::solve_arrays`).\n"
                                          "Returns `(result_dict, warnings)`; warnings re-emit as Python warnings.")) &&
    add_structure_function(
        kSlotGridsEqual,
        py::method_def("grids_equal", py::entry<grids_equal>, kGridsEqualSignature,
                       "Bit-exact grid equality (length and the raw bits of every float64), for bridge checks.")) &&
    add_structure_function(kSlotAssertProviderGrid,
                           py::method_def("assert_provider_grid", py::entry<assert_provider_grid>,
                                          kAssertProviderGridSignature,
                                          "Bridge assert: known provider grids must equal the solver grid.\n"
                                          "`grid` is None for unknown grids (passes); mismatches refuse.")) &&
    add_structure_registrar(kSlotSolverArrays, [](PyObject* m) { py::add_object(m, solver_arrays_type(m)); });

}  // namespace

}  // namespace quorvel_bind
