// The merit side of synthesis in `_smatrix`: the classes SimCurves and
// MeritSpec and the functions compile_merit_spec, reference_rotation and
// rotate_rows, each added at its fixed position of the submodule.
//
// Borrowing: MeritSpec.merit runs with the interpreter lock released while it
// reads both objects. Each object counts its readers and marks a writer, all
// under the interpreter lock, so a mutating call that meets a running merit
// fails at once ("Already borrowed") instead of changing data under it.
#include <complex>
#include <string>

#include "bind/classes.hpp"
#include "bind/slots.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "smatrix/smatrix_bind.hpp"
#include "smatrix/synthesis/synthesis_bind.hpp"
#include "merit/compile.hpp"
#include "synthesis/needle_targets.hpp"
#include "merit/reference_phase.hpp"
#include "merit/residuals.hpp"
#include "merit/target_set.hpp"
#include "synthesis/working_set.hpp"

namespace quorvel_bind::smatrix {

namespace {

namespace syn = qv::synthesis;
namespace sw = qv::spectralweave;



// A 1-D float64 argument copied into a shared array (contiguous or TypeError).
sw::SharedArray copy_shared(const py::ArrayView<double>& a) { return sw::make_shared_array(contiguous(a)); }

// A known id returns at once. Otherwise the ValueError quotes the text and lists the accepted ids,
// and no value is returned.
syn::CurveId parse_curve(const std::string& text) {
    if (auto c = syn::curve_from_str(text)) return *c;
    py::raise_value_error(qv::format("Invalid curve id '{}' (use Rs/Rp/Ru/Ts/Tp/Tu, As/Ap/Au, RBs/RBp/RBu/TBs/TBp/TBu, "
                                     "ABs/ABp/ABu)",
                                     text));
}

// ---------------------------------------------------------------- SimCurves

constexpr const char* kSimSignature = "SimCurves(angles, wavelengths, total_d=0.0, n_front=1.0, n_back=1.0)";

py::Ref sim_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kSimSignature);
    // All five parameters bind, and the last three fall back to the same defaults the signature
    // text shows.
    auto a = py::bind_tuple<5>(sig, args, kwargs);
    auto angles = py::to_array<double>(a[0], "angles", 1);
    auto wavelengths = py::to_array<double>(a[1], "wavelengths", 1);
    const double total_d = a.given(2) ? py::to_f64(a[2], "total_d") : 0.0;
    const double n_front = a.given(3) ? py::to_f64(a[3], "n_front") : 1.0;
    const double n_back = a.given(4) ? py::to_f64(a[4], "n_back") : 1.0;
    // Both axes must be contiguous or a TypeError is raised. make_sim_curves then judges whether
    // the grid itself is acceptable.
    const auto ang = contiguous(angles);
    const auto wl = contiguous(wavelengths);
    syn::SimCurves sim = py::unwrap(syn::make_sim_curves(ang, wl, total_d, n_front, n_back));
    return py::box<SimCell>(type, std::move(sim));
}

py::Ref sim_set_curve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_curve($self, curve_id, values)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // The write borrow is held from here on, so an id or array error is raised while no merit can
    // be reading this object.
    auto sim = py::borrow_write(py::unbox<SimCell>(self));
    const std::string name = py::to_string(a[0], "curve_id");
    auto values = py::to_array<double>(a[1], "values", 1);
    // The curve id is parsed only after `values` has been converted. A bad array is reported
    // before a bad id.
    const syn::CurveId curve = parse_curve(name);
    // The row is copied into a new shared array, so the stored curve does not follow later changes
    // to the caller's array.
    sw::SharedArray row = copy_shared(values);
    // store_intensity chooses which ids it accepts. The docstring says absorption ids are refused
    // there.
    py::unwrap(syn::store_intensity(*sim, curve, std::move(row)));
    return py::Ref::borrow(Py_None);
}

py::Ref sim_set_complex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_complex($self, curve_id, values)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto sim = py::borrow_write(py::unbox<SimCell>(self));
    const std::string name = py::to_string(a[0], "curve_id");
    auto values = py::to_array<qv::Complex>(a[1], "values", 1);
    const syn::CurveId curve = parse_curve(name);
    const auto src = contiguous(values);
    // The input is a qv::Complex span reinterpreted as syn::Complex for the copy. The assert only
    // ties the two element sizes together.
    static_assert(sizeof(qv::Complex) == sizeof(syn::Complex));
    syn::SharedComplexArray row =
        syn::make_shared_complex({reinterpret_cast<const syn::Complex*>(src.data()), src.size()});
    // store_complex limits this to the polarised R and T amplitude ids, the ones phase demands
    // use.
    py::unwrap(syn::store_complex(*sim, curve, std::move(row)));
    return py::Ref::borrow(Py_None);
}

}  // namespace

PyTypeObject* sim_curves_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static PyMethodDef methods[] = {
            py::method<sim_set_curve>("set_curve", "set_curve($self, curve_id, values)",
                                      "Store one intensity row (`Rs/\xe2\x80\xa6/ABu`; absorption ids rejected \xe2\x80\x94\n"
                                      "absorptance derives from companions)."),
            py::method<sim_set_complex>("set_complex", "set_complex($self, curve_id, values)",
                                        "Store one complex-amplitude row for phase demands (`Rs/Rp/Ts/Tp`,\n"
                                        "`RBs/RBp/TBs/TBp`; absorption/unpolarized rejected)."),
            {nullptr, nullptr, 0, nullptr},
        };
        static const std::string doc =
            std::string(kSimSignature) + "\n--\n\nSimulated rows on the solver grid (see `SimCurves` in the core).";
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<sim_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<SimCell>)},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        // SimCurves has no BASETYPE flag, so it cannot be subclassed. The exact-class argument
        // check in sim_arg therefore sees only this type.
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.SimCurves", py::boxed_size<SimCell>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

namespace {

// ---------------------------------------------------------------- MeritSpec

py::Ref spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig("MeritSpec()");
    // The constructor takes no arguments; the spec starts empty and is filled through add_key and
    // add_target.
    py::bind_tuple<0>(sig, args, kwargs);
    return py::box<SpecCell>(type);
}

py::Ref spec_add_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("add_key($self, angle, curve_id)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Editing takes the write borrow, so adding a key while a merit is reading this spec fails at
    // once.
    auto spec = py::borrow_write(py::unbox<SpecCell>(self));
    const double angle = py::to_f64(a[0], "angle");
    const syn::CurveId curve = parse_curve(py::to_string(a[1], "curve_id"));
    // The key index that comes back is what add_target's key_idx refers to.
    return py::from_u64(spec->add_key(angle, curve));
}

constexpr const char* kAddTargetSignature =
    "add_target($self, key_idx, wavelengths, normalized, tolerances, kind, transform, norm_factor, band=None, "
    "phase=False, differential_passes=None, weight=1.0, count_norm=None, integral=False)";

py::Ref spec_add_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAddTargetSignature);
    // All thirteen parameters after self bind. Those after norm_factor are optional and fall back
    // to the defaults in kAddTargetSignature.
    auto a = py::bind<13>(sig, args, nargs, kwnames);
    auto spec = py::borrow_write(py::unbox<SpecCell>(self));
    // key_idx must fit in 32 bits. Whether it names an existing key is for the spec's add_target
    // to judge.
    const std::uint32_t key_idx = py::to_u32(a[0], "key_idx");
    auto wavelengths = py::to_array<double>(a[1], "wavelengths", 1);
    auto normalized = py::to_array<double>(a[2], "normalized", 1);
    auto tolerances = py::to_array<double>(a[3], "tolerances", 1);
    const std::string kind = py::to_string(a[4], "kind");
    const std::string transform = py::to_string(a[5], "transform");
    const double norm_factor = py::to_f64(a[6], "norm_factor");
    std::optional<py::ArrayView<double>> band;
    // An omitted or None band is left empty, and below it becomes an empty shared array rather
    // than a missing one.
    if (a.given(7) && a[7] != Py_None) band = py::to_array<double>(a[7], "band", 1);
    // phase is only converted when it is given, so the default is false without a conversion.
    const bool phase = a.given(8) && py::to_bool(a[8], "phase");
    const std::optional<double> passes = py::optional_f64(a[9], "differential_passes");
    const double weight = a.given(10) ? py::to_f64(a[10], "weight") : 1.0;
    const std::optional<double> count_norm = py::optional_f64(a[11], "count_norm");
    const bool integral = a.given(12) && py::to_bool(a[12], "integral");

    syn::MeritTarget t;
    // All four arrays are copied into shared storage that the target owns, independent of the
    // caller's arrays.
    t.wl = copy_shared(wavelengths);
    t.targets = copy_shared(normalized);
    t.tols = copy_shared(tolerances);
    t.band = band ? copy_shared(*band) : sw::make_shared_array({});
    auto kind_code = sw::kind_from_text(kind);
    // The kind text is checked after the four arrays are copied. The message lists the five
    // accepted codes.
    if (!kind_code) py::raise_value_error(qv::format("Invalid kind '{}' (use 'e', 'a', 'b', 'r' or 'c')", kind));
    auto transform_code = syn::transform_from_text(transform);
    if (!transform_code)
        py::raise_value_error(
            qv::format("Invalid transform '{}' (use 'linear', 'log', 'phase' or 'complex')", transform));
    t.key_idx = key_idx;
    t.kind = *kind_code;
    t.transform = *transform_code;
    t.norm_factor = norm_factor;
    t.phase = phase;
    t.differential_passes = passes;
    t.weight = weight;
    t.count_norm = count_norm;
    t.integral = integral;
    // The spec's own add_target runs the remaining consistency checks. Per the docstring,
    // differential_passes needs phase=true. A refusal is raised through unwrap.
    py::unwrap(spec->add_target(std::move(t)));
    return py::Ref::borrow(Py_None);
}

// The SimCurves argument `sim`, or TypeError naming it.
SimCell& sim_arg(PyObject* o, const char* param = "sim") {
    // This raises TypeError naming `param` unless the object is exactly a SimCurves, which cannot
    // be subclassed.
    py::require_class(o, sim_curves_type(), "SimCurves", param);
    return py::unbox<SimCell>(o);
}

py::Ref spec_merit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("merit($self, sim, missing_penalty)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Both objects are borrowed for reading before the lock is released. The penalty is converted
    // while the lock is still held.
    auto spec = py::borrow_read(py::unbox<SpecCell>(self));
    auto sim = py::borrow_read(sim_arg(a[0]));
    const double penalty = py::to_f64(a[1], "missing_penalty");
    // The core merit returns a plain double with no error path. A missing key group only adds
    // `penalty` to the sum.
    const double value = py::without_gil([&] { return syn::merit(*spec, *sim, penalty); });
    return py::from_f64(value);
}

py::Ref spec_residuals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("residuals($self, sim)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto spec = py::borrow_read(py::unbox<SpecCell>(self));
    auto sim = py::borrow_read(sim_arg(a[0]));
    // The output is sized to the spec's full residual count. Inactive components stay at the
    // buffer's zeros, as the docstring says.
    qv::Buffer<double> out((*spec).n_residuals());
    // Unlike merit, residuals runs with the interpreter lock held. A missing key group here raises
    // a ValueError that describes what is missing, instead of adding a penalty.
    const syn::GroupOutcome r = syn::residuals(*spec, *sim, out.span());
    if (!r.ok()) py::raise_value_error(syn::describe_missing(*spec, *sim, r));
    // adopt moves the buffer into the returned array without copying it a second time.
    return py::adopt(std::move(out));
}

py::Ref spec_n_residuals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("n_residuals($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto spec = py::borrow_read(py::unbox<SpecCell>(self));
    // The count includes inactive components, so it always equals the length that residuals
    // returns.
    return py::from_u64((*spec).n_residuals());
}

}  // namespace

PyTypeObject* merit_spec_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static PyMethodDef methods[] = {
            py::method<spec_add_key>("add_key", "add_key($self, angle, curve_id)",
                                     "Register a `(angle, curve)` demand group; returns its key index."),
            py::method<spec_add_target>(
                "add_target", kAddTargetSignature,
                "Append one target frame. Arrays are per-point values on `wavelengths`.\n"
                "`differential_passes` (None = absolute phase; 1.0 = `PDts`/`PDtp`\n"
                "transmitted) subtracts the equivalent-medium reference (see\n"
                "`SimCurves` metadata); requires `phase=true`.\n"
                "`weight` scales the frame's merit sum; `count_norm` (target-level\n"
                "point count, resolved by the converter) divides it. `integral`\n"
                "constrains the mean of the scaled diffs (single residual)."),
            py::method<spec_merit>("merit", "merit($self, sim, missing_penalty)",
                                   "Scalar merit: \xce\xa3 residual\xc2\xb2 + `missing_penalty` per missing key group."),
            py::method<spec_residuals>("residuals", "residuals($self, sim)",
                                       "Fixed-length residual vector (zeros where inactive)."),
            py::method<spec_n_residuals>("n_residuals", "n_residuals($self)",
                                         "Total residual components (active or not)."),
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<spec_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<SpecCell>)},
            {Py_tp_doc, const_cast<char*>("MeritSpec()\n--\n\nFlat optimization targets (see `MeritSpec` in the core).")},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.MeritSpec", py::boxed_size<SpecCell>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

SpecCell& merit_spec_arg(PyObject* o, const char* param) {
    // Used by the SmatrixContext constructor and by build_needle_targets. Anything but a MeritSpec
    // raises TypeError naming `param`.
    py::require_class(o, merit_spec_type(), "MeritSpec", param);
    return py::unbox<SpecCell>(o);
}

// SmatrixContext.simulate uses this to hand its curves back as a SimCurves object.
py::Ref new_sim_curves(syn::SimCurves&& sim) { return py::box<SimCell>(sim_curves_type(), std::move(sim)); }

namespace {

// ---------------------------------------------------------------- functions

py::Ref compile_merit_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("compile_merit_spec(request_json)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::string text = py::to_string(a[0], "request_json");
    // Reading and compiling are two separate steps. A document that cannot be read raises
    // ValueError with the reader's message, and a failure to compile is raised by unwrap.
    auto set = syn::read_target_set(text);
    if (!set.ok()) py::raise_value_error("compile_merit_spec: invalid request: " + set.error().message);
    syn::MeritSpec spec = py::unwrap(syn::compile_merit_spec(set.value()));
    return py::box<SpecCell>(merit_spec_type(), std::move(spec));
}

py::Ref reference_rotation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("reference_rotation(wavelengths, angle_deg, n_inc=1.0, total_d=0.0, passes=1.0)");
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    auto wavelengths = py::to_array<double>(a[0], "wavelengths", 1);
    const double angle = py::to_f64(a[1], "angle_deg");
    const double n_inc = a.given(2) ? py::to_f64(a[2], "n_inc") : 1.0;
    const double total_d = a.given(3) ? py::to_f64(a[3], "total_d") : 0.0;
    const double passes = a.given(4) ? py::to_f64(a[4], "passes") : 1.0;
    // The output has one complex value per wavelength, in grid order. An empty grid gives an empty
    // array.
    const auto wl = contiguous(wavelengths);
    qv::Buffer<qv::Complex> out(wl.size());
    syn::reference_rotation(wl, angle, n_inc, total_d, passes,
                            {reinterpret_cast<std::complex<double>*>(out.data()), out.size()});
    return py::adopt(std::move(out));
}

// The items of a sequence (not a str) as complex numbers.
qv::vec<std::complex<double>> complex_items(PyObject* o, const char* param) {
    // str and bytes are sequences to Python, so they are refused by name before the generic
    // sequence check.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o))
        py::raise_type_error(
            qv::format("argument '{}': '{}' object is not a sequence of complex numbers", param, py::type_name(o)));
    const Py_ssize_t n = PySequence_Size(o);
    // A negative size means Python has already set an exception, and PyErrSet carries it out
    // unchanged.
    if (n < 0) throw py::PyErrSet();
    qv::vec<std::complex<double>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Items are fetched by index up to the size read at the start. If the sequence shrinks
        // meanwhile, GetItem fails and check_ref raises.
        py::Ref item = py::check_ref(PySequence_GetItem(o, i));
        out.push_back(py::to_complex(item.get(), param));
    }
    return out;
}

py::Ref rotate_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("rotate_rows(rows, rot)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    qv::vec<std::complex<double>> rows = complex_items(a[0], "rows");
    const qv::vec<std::complex<double>> rot = complex_items(a[1], "rot");
    // The empty check keeps the modulo from dividing by zero. For example 12 rows with 4 factors
    // pass as 3 rows of 4 wavelengths, and 10 rows with 4 factors are refused.
    if (rot.empty() || rows.size() % rot.size() != 0)
        py::raise_value_error(
            qv::format("rotate_rows: {} entries not a multiple of {} wavelengths.", rows.size(), rot.size()));
    // The rows are rotated in place in the local vector. The caller's sequence is never changed.
    syn::rotate_rows(rows, rot);
    // The list is created at full length, and each slot is filled exactly once below.
    py::Ref list = py::check_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::Ref z = py::from_complex(rows[i].real(), rows[i].imag());
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), z.release());  // steals the reference
    }
    return list;
}

// ---------------------------------------------------------------- needle targets

// A float64 array argument of any shape, copied in memory order (contiguous
// and aligned, or TypeError).
qv::vec<double> copy_any_shape(PyObject* o, const char* param) {
    // Only a real NumPy array of dtype float64 passes. Lists and other dtypes get a TypeError
    // naming the parameter and the type received.
    if (!PyArray_Check(o) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) != NPY_FLOAT64)
        py::raise_type_error(qv::format("argument '{}': expected a float64 NumPy array, got '{}'", param,
                                        py::type_name(o)));
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    // An empty array returns before the layout checks, so a zero-size array of any shape and
    // layout is accepted.
    if (n == 0) return {};
    const bool aligned = PyArray_ISALIGNED(a) != 0;
    // Both C and Fortran order are accepted, and the elements are copied in memory order. A 2x3
    // Fortran array therefore arrives column by column.
    if (!aligned || !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))
        py::raise_type_error(py::kNotContiguous);
    const auto* data = static_cast<const double*>(PyArray_DATA(a));
    return qv::vec<double>(data, data + n);
}

// A float64 array holding a fold row, the row released as soon as it is
// copied: the rows go over one by one, so the call never holds the fold twice.
// The copies run with the interpreter lock held, tens of milliseconds each on
// a large grid: Ctrl-C is checked before each.
py::Ref array_taking(qv::vec<double>&& row) {
    // Ctrl-C is checked before the row is moved. If this raises, the row stays with its channel
    // and is freed along with it.
    py::check_signals();
    // Moving into a local means the row's storage is freed when this function returns, right after
    // array_from has copied it.
    const qv::vec<double> taken = std::move(row);
    return py::array_from<double>(taken);
}

// gain_shift is written only when a pointer is given. Of the dicts built here, only the phi0 to
// phi3 channels carry it.
py::Ref channel_dict(syn::NeedleChannel&& ch, const double* gain_shift) {
    DictOut d;
    d.put("targets", array_taking(std::move(ch.targets)));
    d.put("weights", array_taking(std::move(ch.weights)));
    if (gain_shift != nullptr) d.put("gain_shift", py::from_f64(*gain_shift));
    return d.done();
}

py::Ref polarised_dict(syn::PolarisedNeedleTargets&& p) {
    DictOut d;
    d.put("r", channel_dict(std::move(p.r), nullptr));
    d.put("t", channel_dict(std::move(p.t), nullptr));
    d.put("a", channel_dict(std::move(p.a), nullptr));
    d.put("rb", channel_dict(std::move(p.rb), nullptr));
    d.put("tb", channel_dict(std::move(p.tb), nullptr));
    d.put("ab", channel_dict(std::move(p.ab), nullptr));
    // The colour gradient rows are plain arrays, not (targets, weights) pairs, so they skip
    // channel_dict.
    d.put("grads_r", array_taking(std::move(p.grads_r)));
    d.put("grads_t", array_taking(std::move(p.grads_t)));
    // Exactly four phase channels, each paired with its own gain_shift entry, are named phi0 to
    // phi3 in channel order.
    for (std::size_t e = 0; e < 4; ++e)
        d.put(("phi" + std::to_string(e)).c_str(), channel_dict(std::move(p.phi[e]), &p.gain_shift[e]));
    return d.done();
}

constexpr const char* kNeedleTargetsSignature = "build_needle_targets(spec, angles, wavelengths, sim=None)";

py::Ref build_needle_targets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kNeedleTargetsSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    auto spec = py::borrow_read(merit_spec_arg(a[0], "spec"));
    // A non-array goes through to_array only so that the binding layer's usual TypeError is
    // raised. Real arrays of any shape go on to copy_any_shape.
    if (!PyArray_Check(a[1])) py::to_array<double>(a[1], "angles", 1);  // the binding layer's TypeError
    if (!PyArray_Check(a[2])) py::to_array<double>(a[2], "wavelengths", 1);
    std::optional<qv::BorrowCell<syn::SimCurves>::Read> sim;
    // The sim borrow is held in the optional until return. When sim is omitted or None, the fold
    // gets a null pointer.
    if (a.given(3) && a[3] != Py_None) sim.emplace(py::borrow_read(sim_arg(a[3], "sim")));
    // Both axes are copied before the lock is released, so the fold never reads Python memory.
    const qv::vec<double> angles = copy_any_shape(a[1], "angles");
    const qv::vec<double> wavelengths = copy_any_shape(a[2], "wavelengths");
    // The fold's rows and the arrays made of them: each row is released once
    // copied, but the allocator may keep its pages a while, so both count.
    // A grid that cannot hold them fails before the fold.
    const std::size_t n_points = qv::size_mul(angles.size(), wavelengths.size());
    qv::admit("build_needle_targets", [&] { return qv::size_mul(2, syn::needle_targets_bytes(n_points)); },
              [&] { return qv::format("for {} points", n_points); });
    auto folded = py::without_gil([&] {
        // The spec and the optional sim stay read-borrowed while the fold runs without the lock.
        return syn::build_needle_targets(*spec, angles, wavelengths, sim ? &**sim : nullptr);
    });
    syn::NeedleTargets t = py::unwrap(std::move(folded));
    DictOut d;
    // pol[0] becomes "s" and pol[1] becomes "p". Each is converted and its rows released before
    // the next one starts.
    d.put("s", polarised_dict(std::move(t.pol[0])));
    d.put("p", polarised_dict(std::move(t.pol[1])));
    return d.done();
}

// Each adder puts its type object into the module under the type's own name.
void add_sim_curves(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(sim_curves_type())); }
void add_merit_spec(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(merit_spec_type())); }

// These run during static initialization to fill the registry before the module is built. The
// bools are never read.
const bool sim_registered = add_registrar(kSlotSimCurves, add_sim_curves);
const bool spec_registered = add_registrar(kSlotMeritSpec, add_merit_spec);
// The docstring text and the signature string are kept in the method definition together, so
// help() shows the same parameters the binder accepts.
const bool rotation_registered = add_function(
    kSlotReferenceRotation,
    py::method_def("reference_rotation", py::entry<reference_rotation>,
                   "reference_rotation(wavelengths, angle_deg, n_inc=1.0, total_d=0.0, passes=1.0)",
                   "Reference-rotation factors for differential-phase demands (thin over\n"
                   "the core kernel): `exp(-i\xc2\xb7ref)` per wavelength."));
// The signature here is the same constant the binder parses, so the help text and the accepted
// arguments cannot drift apart.
const bool needle_targets_registered = add_function(
    kSlotBuildNeedleTargets,
    py::method_def("build_needle_targets", py::entry<build_needle_targets>, kNeedleTargetsSignature,
                   "Fold the MeritSpec into per-point needle demands on the grid (angle-major:\n"
                   "point = angle index x n_wavelengths + wavelength index), one dict per\n"
                   "polarisation, \"s\" and \"p\". Each holds the (targets, weights) pairs\n"
                   "`r`, `t`, `a`, `rb`, `tb`, `ab`; `grads_r` and `grads_t`, the colour\n"
                   "buckets (derivative of the colour objective per point, weight, residual\n"
                   "and the half factor of unpolarised curves applied), which go straight to\n"
                   "the needle function's `grads_r` / `grads_t` and are zeros without colour\n"
                   "demands; and `phi0` to `phi3`, one per S-matrix channel (front\n"
                   "reflection, back-side transmission, transmission, back-side\n"
                   "reflection) with its `gain_shift`, one per phase-channel call. Each\n"
                   "polarisation carries its own `gain_shift`: the part of its needle value\n"
                   "that its own differential-phase demands owe to the needle's thickness\n"
                   "(0 where it has none), so evaluating s and p apart counts each once."));
// The function is registered under its fixed slot with a signature that takes one request_json
// argument.
const bool compile_registered = add_function(
    kSlotCompileMeritSpec,
    py::method_def("compile_merit_spec", py::entry<compile_merit_spec>, "compile_merit_spec(request_json)",
                   "Compile a target set (JSON) into a native `MeritSpec` (thin over\n"
                   "`targets::compile_merit_spec`): the `build_merit_spec` path."));
// rotate_rows takes any sequences of complex numbers, not just arrays, and always returns a new
// list.
const bool rotate_registered = add_function(
    kSlotRotateRows, py::method_def("rotate_rows", py::entry<rotate_rows>, "rotate_rows(rows, rot)",
                                    "Apply per-wavelength rotation factors to flat rows (thin over the\n"
                                    "core kernel): returns the rotated rows."));

}  // namespace

}  // namespace quorvel_bind::smatrix
