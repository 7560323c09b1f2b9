// The target side of `_spectralweave`: the class TargetWeaver (spectral and
// angular targets, their export) and calculate_merit, which scores a
// simulated OpticalWeaver against a TargetWeaver.
#include "bind/classes.hpp"
#include "bind/slots.hpp"
#include "core/format.hpp"
#include "spectralweave/merit.hpp"
#include "spectralweave/spectralweave_bind.hpp"

namespace quorvel_bind::spectralweave {

namespace {

using TargetHandle = std::shared_ptr<sw::TargetWeaver>;

constexpr char kTargetNewSignature[] = "TargetWeaver(cache_size=128, tolerance_floor=1e-12)";

// Accepts at most two arguments; an omitted one falls back to the 128 or 1e-12 written here. The
// store is allocated through MiAllocator and its shared handle is boxed into the new instance of
// `type`, where the dealloc slot releases it.
py::Ref target_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Parsed once per process on the first call; the same text is also the first line of the class
    // docstring, so the defaults written below must agree with it.
    static const py::Signature sig(kTargetNewSignature);
    auto a = py::bind_tuple<2>(sig, args, kwargs);
    const std::size_t cache_size = a.given(0) ? py::to_usize(a[0], "cache_size") : 128;
    const double floor = a.given(1) ? py::to_f64(a[1], "tolerance_floor") : 1e-12;
    return py::box<TargetHandle>(
        type, std::allocate_shared<sw::TargetWeaver>(qv::MiAllocator<sw::TargetWeaver>{}, cache_size, floor));
}

// What both add methods share after their first four parameters: the labels,
// the kind letter, the mode text, the band and the options, converted in
// parameter order with the interpreter lock held.
struct TargetCall {
    std::string polarization;
    std::string spectral;
    std::string kind;
    std::string norm_mode;
    // Still a view into the caller's array; check_common copies it. Passing band=None leaves it
    // empty, exactly as omitting it does.
    std::optional<py::ArrayView<double>> band;
    // read_common fills weight, normalize_count and integral; kind and norm_mode are set only
    // later, in check_common.
    sw::TargetOptions options;
};

TargetCall read_common(const py::Args<12>& a) {
    TargetCall c;
    c.polarization = py::to_string(a[4], "polarization");
    c.spectral = py::to_string(a[5], "spectral");
    c.kind = py::to_string(a[6], "kind");
    c.norm_mode = py::to_string(a[7], "norm_mode");
    if (a.given(8) && a[8] != Py_None) c.band = py::to_array<double>(a[8], "band", 1);
    c.options.weight = a.given(9) ? py::to_f64(a[9], "weight") : 1.0;
    c.options.normalize_count = a.given(10) && py::to_bool(a[10], "normalize_count");
    c.options.integral = a.given(11) && py::to_bool(a[11], "integral");
    return c;
}

// The three arrays of a target (grid or angles, values, tolerances) and the
// band, copied before any of them is checked.
struct TargetArrays {
    // Holds the wavelengths or the angles, depending on which add method built it.
    qv::vec<double> axis;
    qv::vec<double> values;
    qv::vec<double> tolerances;
    std::optional<qv::vec<double>> band;

    // The band span points into this object, so the TargetArrays must outlive the curve it
    // returns. Both add methods keep `arrays` as a local for the whole call.
    sw::TargetCurve curve() const {
        sw::TargetCurve t{axis, values, tolerances, std::nullopt};
        if (band) t.band = std::span<const double>(*band);
        return t;
    }
};

// The option checks first (kind, weight, integral with normalize_count), then
// the contiguity of the arrays in parameter order.
TargetArrays check_common(TargetCall& c, const py::ArrayView<double>& axis, const py::ArrayView<double>& values,
                          const py::ArrayView<double>& tolerances) {
    // The kind text is turned into the kind value here, and a rejected combination becomes a
    // Python exception. These checks run before the copies, so an option error is raised ahead of
    // any layout error.
    c.options.kind =
        py::unwrap(sw::check_target_options(c.kind, c.options.weight, c.options.normalize_count, c.options.integral));
    c.options.norm_mode = c.norm_mode;
    // The copies are taken in parameter order with the lock held, so the first non-contiguous
    // array is the one named in the TypeError.
    TargetArrays t{array_copy(axis), array_copy(values), array_copy(tolerances), std::nullopt};
    if (c.band) t.band = array_copy(*c.band);
    return t;
}

constexpr char kAddSpectralTargetSignature[] =
    "add_spectral_target($self, wavelengths, values, tolerances, angle, polarization, spectral, "
    "kind, norm_mode, band=None, weight=1.0, normalize_count=False, integral=False)";

// Flow: convert arguments, check options, copy the arrays, check lengths, then ingest without the
// interpreter lock. The lambda reads only the copies and `c`, so later writes to the caller's
// arrays cannot reach the stored target.
py::Ref add_spectral_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAddSpectralTargetSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    auto wavelengths = py::to_array<double>(a[0], "wavelengths", 1);
    auto values = py::to_array<double>(a[1], "values", 1);
    auto tolerances = py::to_array<double>(a[2], "tolerances", 1);
    const double angle = py::to_f64(a[3], "angle");
    TargetCall c = read_common(a);
    const TargetArrays arrays = check_common(c, wavelengths, values, tolerances);
    const sw::TargetCurve t = arrays.curve();
    // Lengths are checked on the copies, the same data that is ingested; the label names the axis
    // in the error message.
    py::unwrap(sw::check_target_lengths("wavelengths", t));

    const sw::OpticalKey key = sw::OpticalKey::from(angle, c.polarization, c.spectral);
    TargetHandle store = py::unbox<TargetHandle>(self);
    // `store` is its own shared handle, so the target store stays alive for the whole unlocked
    // call. unwrap raises the core error once the lock is held again.
    py::unwrap(py::without_gil([&] {
        return sw::add_spectral_target(*store, key, t, c.options);
    }));
    return py::Ref::borrow(Py_None);
}

constexpr char kAddAngularTargetSignature[] =
    "add_angular_target($self, wavelength, angles, values, tolerances, polarization, spectral, kind, "
    "norm_mode, band=None, weight=1.0, normalize_count=False, integral=False)";

// Differs from the spectral form in two ways: the wavelength is a scalar and the angles form the
// axis, and the norm factor is resolved here, with the lock held, before the unlocked ingest.
py::Ref add_angular_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kAddAngularTargetSignature);
    auto a = py::bind<12>(sig, args, nargs, kwnames);
    const double wavelength = py::to_f64(a[0], "wavelength");
    auto angles = py::to_array<double>(a[1], "angles", 1);
    auto values = py::to_array<double>(a[2], "values", 1);
    auto tolerances = py::to_array<double>(a[3], "tolerances", 1);
    TargetCall c = read_common(a);
    const TargetArrays arrays = check_common(c, angles, values, tolerances);
    const sw::TargetCurve t = arrays.curve();
    py::unwrap(sw::check_target_lengths("angles", t));
    // One factor for the whole target, over all its values.
    const sw::NormResolution norm = sw::TargetWeaver::resolve_norm(t.values, c.norm_mode);

    TargetHandle store = py::unbox<TargetHandle>(self);
    py::unwrap(py::without_gil([&] {
        // One entry carries the wavelength, both labels and the whole curve, with the norm that
        // was already resolved.
        return sw::add_angular_target(*store, {wavelength, c.polarization, c.spectral, t}, c.options, norm);
    }));
    return py::Ref::borrow(Py_None);
}

// PyDict_SetItemString does not steal its value, so `value` keeps its own reference and releases
// it when it goes out of scope; the dict holds a separate one.
void set_item(const py::Ref& dict, const char* key, const py::Ref& value) {
    py::check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}

// Builds a new Python object from the array's view and adopts that new reference.
py::Ref array_of(const sw::SharedArray& a) { return py::adopt(sw::copy_buffer(sw::view(a))); }

constexpr char kExportEntriesSignature[] = "export_entries($self)";

py::Ref export_entries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kExportEntriesSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    // The entries are gathered under the store's metadata lock; the Python
    // objects are built after it is released, so no core lock is held while
    // the interpreter could run other threads.
    const qv::vec<sw::ExportedEntry> entries = py::unbox<TargetHandle>(self)->export_entries();
    // Each entry becomes one dict. PyList_Append does not steal, so once `d` goes out of scope at
    // the end of the iteration, the list holds the only reference.
    py::Ref out = py::check_ref(PyList_New(0));
    for (const sw::ExportedEntry& x : entries) {
        const sw::TargetEntry& e = x.entry;
        py::Ref d = py::check_ref(PyDict_New());
        set_item(d, "uid", py::from_u64(x.uid));
        set_item(d, "angle", py::from_f64(x.key.angle));
        set_item(d, "polarization", py::from_string(x.key.type_text()));
        set_item(d, "spectral", py::from_string(x.key.polarisation_text()));
        set_item(d, "wavelengths", array_of(x.wavelength_nm));
        set_item(d, "targets", array_of(e.targets));
        set_item(d, "tolerances", array_of(e.tolerances));
        set_item(d, "band", array_of(e.band));
        // The kind becomes a one-character string, for example kind letter 'e' gives "e".
        const char letter[2] = {sw::kind_letter(e.kind), '\0'};
        set_item(d, "kind", py::from_string(letter));
        set_item(d, "mode", py::from_string(sw::mode_name(e.mode)));
        set_item(d, "norm_factor", py::from_f64(e.norm_factor));
        set_item(d, "weight", py::from_f64(e.weight));
        // Set to None when the entry has no count norm.
        set_item(d, "count_norm", e.count_norm ? py::from_f64(*e.count_norm) : py::Ref::borrow(Py_None));
        set_item(d, "integral", py::from_bool(e.integral));
        py::check_status(PyList_Append(out.get(), d.get()));
    }
    return out;
}

constexpr char kCalculateMeritSignature[] = "calculate_merit(sim_weaver, target_weaver, missing_penalty=1e6)";

// The class checks come before the penalty conversion, so a wrong object type is reported first.
// Both handles are shared copies, which keeps both stores alive through the unlocked merit
// computation. The penalty defaults to 1e6, matching the signature.
py::Ref calculate_merit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCalculateMeritSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    py::require_class(a[0], optical_weaver_type(), "OpticalWeaver", "sim_weaver");
    py::require_class(a[1], target_weaver_type(), "TargetWeaver", "target_weaver");
    const double missing_penalty = a.given(2) ? py::to_f64(a[2], "missing_penalty") : 1e6;
    WeaverHandle sim = weaver_of(a[0]);
    TargetHandle targets = py::unbox<TargetHandle>(a[1]);
    const double merit =
        py::unwrap(py::without_gil([&] { return sw::calculate_merit(*sim, *targets, missing_penalty); }));
    return py::from_f64(merit);
}

}  // namespace

// The OnceCell creates the type on the first call and returns the same object on every later call.
// The method table is static because the type keeps pointing into it for as long as the type
// exists.
PyTypeObject* target_weaver_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static PyMethodDef methods[] = {
            py::method<add_spectral_target>(
                "add_spectral_target",
                kAddSpectralTargetSignature,
                "Ingest one target curve over wavelengths (kind e/a/b/r/c, norm mode).\n"
                "`band` holds optional per-point half-widths for `r`/`c` (raw units).\n"
                "`weight` scales the frame's merit sum; `normalize_count` divides it by\n"
                "the point count (target-level equal say regardless of sampling density).\n"
                "`integral` constrains the MEAN of the scaled diffs (single residual);\n"
                "it rejects `normalize_count` (the mean already is one)."),
            py::method<add_angular_target>(
                "add_angular_target",
                kAddAngularTargetSignature,
                "Ingest one target curve over angles (kind e/a/b/r/c, norm mode).\n"
                "`band` holds optional per-point half-widths for `r`/`c` (raw units).\n"
                "`weight` scales the target's merit sum; `normalize_count` divides by\n"
                "the TARGET-level angle count (shared across this target's single-point\n"
                "entries \xe2\x80\x94 per-entry counts would no-op at 1). `integral` constrains the\n"
                "mean over angles (rejects `normalize_count`)."),
            py::method<export_entries>(
                "export_entries", kExportEntriesSignature,
                "Export every ingested entry for converters (insertion order): one dict\n"
                "per (frame, key) with the grid, normalized values, tolerances, band,\n"
                "kind/mode codes and norm factor \xe2\x80\x94 everything `MeritSpec` needs."),
            {nullptr, nullptr, 0, nullptr},
        };
        // The doc string starts with the signature followed by a "--" line, the CPython convention
        // from which __text_signature__ is taken.
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<target_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<TargetHandle>)},
            {Py_tp_doc, const_cast<char*>("TargetWeaver(cache_size=128, tolerance_floor=1e-12)\n--\n\n"
                                          "Optimization target store plus merit evaluation.")},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        // Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass the type; IMMUTABLETYPE
        // blocks setting attributes on the class itself.
        static PyType_Spec spec = {"quorvel._quorvel._spectralweave.TargetWeaver", py::boxed_size<TargetHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

namespace {

// Runs from a static initialiser, so the file only has to be linked in to register. The position
// comes from kSlotTargetWeaver, not from initialisation order.
const bool target_weaver_registered = module_slots().add(kSlotTargetWeaver, [](PyObject* module) {
    py::add_object(module, reinterpret_cast<PyObject*>(target_weaver_type()));
});
// Registers calculate_merit as a module-level function at its own slot, separate from the class.
const bool calculate_merit_registered = module_slots().add_function(
    kSlotCalculateMerit, py::method_def("calculate_merit", py::entry<calculate_merit>,
                                        kCalculateMeritSignature,
                                        "Merit of simulated weaves vs targets (exact/above/below residuals)."));

}  // namespace

}  // namespace quorvel_bind::spectralweave
