// The design surface of `_smatrix`, part one: the configuration classes
// LmConfig (least-squares refinement), the list of optimiser backends, and
// LayerSpec (one design row: a material name and its index already evaluated
// on the run's wavelength grid). Each class owns one core record, built once
// by the constructor and never changed afterwards, so reads need no hold.
#include <cmath>
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "core/format.hpp"
#include "synthesis/exp_text.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/needle_cycle.hpp"
#include "synthesis/pipeline_config.hpp"
#include "smatrix/synthesis/synthesis_bind.hpp"

namespace quorvel_bind::smatrix {

namespace {

namespace syn = qv::synthesis;

// The docstring of a class: its text signature, "--" and the description,
// as the interpreter's signature inspection reads it.
std::string class_doc(const char* signature, const char* text) {
    // Builds four Python classes over core records that never change after construction, plus one
    // module function. Each constructor binds its arguments against a fixed signature, writes only
    // the given arguments into a default-constructed core record, checks what this layer checks,
    // and boxes the record in an instance of the requested type. Each type object is created once
    // through a OnceCell, either when a registrar adds it at its slot or when an *_arg helper
    // first checks an argument against it. Other binding files read the boxed records through the
    // *_arg helpers, and turn core layers back into Python with new_layer_spec and layer_dict.
    return std::string(signature) + "\n--\n\n" + text;
}

// A float as mantissa digit, point, one digit, 'e' and the exponent without
// '+' or leading zeros (1e-12 -> "1.0e-12", 2.5e-7 -> "2.5e-7").
std::string one_decimal_exp(double v) {
    // NaN and the infinities bypass exp_text and use the generic formatter.
    if (!std::isfinite(v)) return qv::format("{}", v);
    return syn::exp_text(v, 1, false);
}

// ---------------------------------------------------------------- LmConfig

using BoxedLm = syn::LmConfig;

// The defaults written here are only shown to Python. An omitted number keeps the default of the
// core record, and an omitted string uses the literal in lm_new, so changing a default means
// changing the text and the code separately.
constexpr const char* kLmSignature =
    "LmConfig(max_iterations=200, max_evals=100000, ftol=1e-12, xtol=1e-12, gtol=1e-10, lambda_init=1e-3, "
    "lambda_up=5.0, lambda_down=3.0, damping=\"gain_ratio\", gtol_scale_invariant=True, jacobian=\"analytic\", "
    "optimizer=\"builtin\")";

py::Ref lm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kLmSignature);
    // tp_new receives a tuple and a dict, so this uses the tuple form of the binder rather than
    // the vectorcall one.
    auto a = py::bind_tuple<12>(sig, args, kwargs);
    syn::LmConfig c;
    if (a.given(0)) c.max_iterations = py::to_u64(a[0], "max_iterations");
    if (a.given(1)) c.max_evals = py::to_u64(a[1], "max_evals");
    if (a.given(2)) c.ftol = py::to_f64(a[2], "ftol");
    if (a.given(3)) c.xtol = py::to_f64(a[3], "xtol");
    if (a.given(4)) c.gtol = py::to_f64(a[4], "gtol");
    if (a.given(5)) c.lambda_init = py::to_f64(a[5], "lambda_init");
    if (a.given(6)) c.lambda_up = py::to_f64(a[6], "lambda_up");
    if (a.given(7)) c.lambda_down = py::to_f64(a[7], "lambda_down");
    const std::string damping = a.given(8) ? py::to_string(a[8], "damping") : "gain_ratio";
    if (a.given(9)) c.gtol_scale_invariant = py::to_bool(a[9], "gtol_scale_invariant");
    const std::string jacobian = a.given(10) ? py::to_string(a[10], "jacobian") : "analytic";
    const std::string optimizer = a.given(11) ? py::to_string(a[11], "optimizer") : "builtin";

    // The numeric fields are checked before the three names are parsed. A bad ftol is therefore
    // reported ahead of a bad damping name, and during the check damping, jacobian and optimizer
    // still hold their defaults.
    py::unwrap(syn::check_lm_config(c));
    c.damping = py::unwrap(syn::parse_damping(damping));
    c.jacobian = py::unwrap(syn::parse_jacobian_mode(jacobian));
    c.optimizer = py::unwrap(syn::parse_backend(optimizer));
    // A backend name that parses but was not compiled in raises here rather than falling back, and
    // the message names the build feature it needs.
    if (!syn::backend_available(c.optimizer))
        py::raise_value_error(qv::format(
            "optimizer {} is not available in this build \u2014 the module was compiled without the build feature "
            "\"{}\", which no build of this library provides; use \"builtin\" or \"trf\"",
            qv::quoted(optimizer), syn::backend_feature(c.optimizer)));
    // type can be a subclass, since the class sets Py_TPFLAGS_BASETYPE, and the record is boxed
    // into an instance of that type.
    return py::box<BoxedLm>(type, c);
}

// Shows five fields only; ftol goes through one_decimal_exp, so the default prints as 1.0e-12.
py::Ref lm_repr(PyObject* self) {
    const syn::LmConfig& c = py::unbox<BoxedLm>(self);
    return py::from_string(qv::format("LmConfig(max_iterations={}, ftol={}, damping={}, jacobian={}, optimizer={})",
                                      c.max_iterations, one_decimal_exp(c.ftol), syn::damping_name(c.damping),
                                      syn::jacobian_mode_name(c.jacobian),
                                      qv::quoted(syn::backend_text(c.optimizer))));
}

constexpr const char* kLmDoc =
    "Bounded Levenberg-Marquardt refinement settings.\n\n"
    "damping: \"gain_ratio\" scales the damping parameter by how well the linear model\n"
    "predicted the achieved reduction; \"fixed\" is the plain ladder (multiply by\n"
    "`lambda_up` on a rejected step, divide by `lambda_down` on an accepted one).\n"
    "`lambda_up` also drives the error ladder of both modes after a failed step\n"
    "solve or residual evaluation; `lambda_down` applies to \"fixed\" only.\n\n"
    "optimizer: \"builtin\" is the bounded solver whose thicknesses may end exactly\n"
    "on a bound, which is how the synthesis loop learns that a film wants\n"
    "removing; \"trf\" (trust-region reflective, always available) iterates\n"
    "strictly inside the bounds, so a thickness ends one unit in the last place\n"
    "off a bound while the removal sweep still compares against the lower clamp;\n"
    "the lambda knobs and `damping` do nothing on it. The other names\n"
    "(\"minpack_lm\", \"argmin_gauss_newton\", \"argmin_trust_region\") are optional,\n"
    "unbounded builds; naming one this module lacks raises ValueError, never a\n"
    "silent fall-back (see `available_optimizers()`).";

// The type object of a configuration class: a constructor, a repr, nothing
// else (no attributes, no methods), subclassable.
template <class T, auto New, auto Repr>
PyTypeObject* config_type(py::OnceCell<PyObject*>& cell, const char* qualname, const char* signature,
                          const char* text) {
    // get_or_init runs the lambda once per cell. Each instantiation for a different New/Repr pair
    // has its own static doc, slots and spec, so the three config classes never share tables.
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([&] {
        static const std::string doc = class_doc(signature, text);
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<New>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<T>)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<Repr>)},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        // The basic size is that of the boxed record. BASETYPE allows Python subclasses, and
        // IMMUTABLETYPE blocks setting or deleting attributes on the type itself.
        static PyType_Spec spec = {qualname, py::boxed_size<T>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// The type is built on the first call, from the registrar or from lm_config_arg, whichever comes
// first, and the same object is returned afterwards.
PyTypeObject* lm_config_type() {
    static py::OnceCell<PyObject*> cell;
    return config_type<BoxedLm, lm_new, lm_repr>(cell, "quorvel._quorvel._smatrix.LmConfig", kLmSignature, kLmDoc);
}

py::Ref available_optimizers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("available_optimizers()");
    py::bind<0>(sig, args, nargs, kwnames);
    py::Ref list = py::check_ref(PyList_New(0));
    // The loop walks the enum codes from 0 up to ArgminTrustRegion, so the list follows code
    // order. It covers only backends whose codes lie in that range.
    for (int code = 0; code <= static_cast<int>(syn::OptimizerBackend::ArgminTrustRegion); ++code) {
        const auto b = static_cast<syn::OptimizerBackend>(code);
        if (!syn::backend_available(b)) continue;
        py::Ref name = py::from_string(syn::backend_text(b));
        // A failed append raises, and the partly filled list is released when its Ref goes out of
        // scope.
        py::check_status(PyList_Append(list.get(), name.get()));
    }
    return list;
}

// ---------------------------------------------------------------- PipelineConfig

using BoxedPipeline = syn::PipelineConfig;

// As with LmConfig, these defaults are only displayed. An omitted argument keeps the core record's
// value, except for the three None-default fields and thin_layer_policy.
constexpr const char* kPipelineSignature =
    "PipelineConfig(max_film_layers=40, max_total_thickness_nm=5000.0, max_macro_cycles=50, merit_target=0.0, "
    "clamp_min_nm=2.0, clamp_max_nm=1000.0, needles_per_cycle=3, enable_cleanup=True, cleanup_min_nm=None, "
    "cleanup_max_removals=None, enable_inflate=False, inflate_addon_qwot=2.0, inflate_reference_wl=550.0, "
    "inflate_max_layers=None, stagnation_window=5, stagnation_gradient_tol=1e-4, stagnation_oscillation_ratio=0.75, "
    "stagnation_divergence_count=3, thin_layer_policy=\"remove\")";

py::Ref pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kPipelineSignature);
    auto a = py::bind_tuple<19>(sig, args, kwargs);
    syn::PipelineConfig c;
    if (a.given(0)) c.max_film_layers = py::to_u64(a[0], "max_film_layers");
    if (a.given(1)) c.max_total_thickness_nm = py::to_f64(a[1], "max_total_thickness_nm");
    if (a.given(2)) c.max_macro_cycles = py::to_u64(a[2], "max_macro_cycles");
    if (a.given(3)) c.merit_target = py::to_f64(a[3], "merit_target");
    if (a.given(4)) c.clamp_min_nm = py::to_f64(a[4], "clamp_min_nm");
    if (a.given(5)) c.clamp_max_nm = py::to_f64(a[5], "clamp_max_nm");
    if (a.given(6)) c.needles_per_cycle = py::to_u64(a[6], "needles_per_cycle");
    if (a.given(7)) c.enable_cleanup = py::to_bool(a[7], "enable_cleanup");
    // The three optional fields are assigned whether or not they were given, from the argument
    // read as an optional number whose signature default is None.
    c.cleanup_min_nm = py::optional_f64(a[8], "cleanup_min_nm");
    c.cleanup_max_removals = py::optional_u64(a[9], "cleanup_max_removals");
    if (a.given(10)) c.enable_inflate = py::to_bool(a[10], "enable_inflate");
    if (a.given(11)) c.inflate_addon_qwot = py::to_f64(a[11], "inflate_addon_qwot");
    if (a.given(12)) c.inflate_reference_wl = py::to_f64(a[12], "inflate_reference_wl");
    c.inflate_max_layers = py::optional_u64(a[13], "inflate_max_layers");
    if (a.given(14)) c.stagnation_window = py::to_u64(a[14], "stagnation_window");
    if (a.given(15)) c.stagnation_gradient_tol = py::to_f64(a[15], "stagnation_gradient_tol");
    if (a.given(16)) c.stagnation_oscillation_ratio = py::to_f64(a[16], "stagnation_oscillation_ratio");
    if (a.given(17)) c.stagnation_divergence_count = py::to_u64(a[17], "stagnation_divergence_count");
    const std::string policy = a.given(18) ? py::to_string(a[18], "thin_layer_policy") : "remove";
    // Only the policy name is checked here; any other value passes into the record as given.
    c.thin_layer_policy = py::unwrap(syn::parse_thin_layer_policy(policy));
    return py::box<BoxedPipeline>(type, c);
}

py::Ref pipeline_repr(PyObject* self) {
    const syn::PipelineConfig& c = py::unbox<BoxedPipeline>(self);
    // max_macro_cycles is printed as "cycles", and the cleanup and inflate flags print as
    // booleans.
    return py::from_string(qv::format("PipelineConfig(cycles={}, needles_per_cycle={}, cleanup={}, inflate={}, policy={})",
                                      c.max_macro_cycles, c.needles_per_cycle, c.enable_cleanup, c.enable_inflate,
                                      syn::thin_layer_policy_name(c.thin_layer_policy)));
}

constexpr const char* kPipelineDoc =
    "Macro-loop settings of a design run: budgets, clamp window, needles per\n"
    "cycle, cleanup, inflation, stagnation test and thin-layer policy. The record\n"
    "is validated when a pipeline is built from it; `cleanup_min_nm=None` falls\n"
    "back to `clamp_min_nm`.";

// ---------------------------------------------------------------- NeedleCycleConfig

using BoxedNeedle = syn::NeedleCycleConfig;

constexpr const char* kNeedleSignature =
    "NeedleCycleConfig(max_needles=10, convergence_threshold=1e-4, needle_seed_thickness_nm=5.0, scan_step_nm=2.0, "
    "refold_per_cycle=True)";

py::Ref needle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kNeedleSignature);
    auto a = py::bind_tuple<5>(sig, args, kwargs);
    syn::NeedleCycleConfig c;
    if (a.given(0)) c.max_needles = py::to_u64(a[0], "max_needles");
    if (a.given(1)) c.convergence_threshold = py::to_f64(a[1], "convergence_threshold");
    if (a.given(2)) c.needle_seed_thickness_nm = py::to_f64(a[2], "needle_seed_thickness_nm");
    if (a.given(3)) c.scan_step_nm = py::to_f64(a[3], "scan_step_nm");
    if (a.given(4)) c.refold_per_cycle = py::to_bool(a[4], "refold_per_cycle");
    // The negated form also rejects NaN, because NaN > 0.0 is false. For example, scan_step_nm=0.0
    // or float("nan") raises, while max_needles and convergence_threshold are not checked here.
    if (!(std::isfinite(c.scan_step_nm) && c.scan_step_nm > 0.0))
        py::raise_value_error("scan_step_nm must be finite and > 0");
    // The step is checked first, so when both values are bad only the scan_step_nm error is
    // reported.
    if (!(std::isfinite(c.needle_seed_thickness_nm) && c.needle_seed_thickness_nm > 0.0))
        py::raise_value_error("needle_seed_thickness_nm must be finite and > 0");
    return py::box<BoxedNeedle>(type, c);
}

py::Ref needle_repr(PyObject* self) {
    const syn::NeedleCycleConfig& c = py::unbox<BoxedNeedle>(self);
    // The seed and step print with an "nm" suffix after the generic formatting of the double.
    return py::from_string(qv::format("NeedleCycleConfig(max_needles={}, seed={}nm, step={}nm, refold={})",
                                      c.max_needles, c.needle_seed_thickness_nm, c.scan_step_nm, c.refold_per_cycle));
}

constexpr const char* kNeedleDoc =
    "Inner needle-insertion loop settings. A pipeline overwrites `max_needles`\n"
    "with `PipelineConfig.needles_per_cycle` every macro cycle, so the value only\n"
    "takes effect when the needle cycles are run directly.";

// These are lazy, build-once accessors like lm_config_type; each class has its own cell.
PyTypeObject* pipeline_config_type() {
    static py::OnceCell<PyObject*> cell;
    return config_type<BoxedPipeline, pipeline_new, pipeline_repr>(cell, "quorvel._quorvel._smatrix.PipelineConfig",
                                                                   kPipelineSignature, kPipelineDoc);
}

PyTypeObject* needle_config_type() {
    static py::OnceCell<PyObject*> cell;
    return config_type<BoxedNeedle, needle_new, needle_repr>(cell, "quorvel._quorvel._smatrix.NeedleCycleConfig",
                                                             kNeedleSignature, kNeedleDoc);
}


// ---------------------------------------------------------------- LayerSpec

using BoxedLayer = syn::LayerSpec;

constexpr const char* kLayerSignature =
    "LayerSpec(material, nk, thickness, coherent=True, rough_type=0, rough_val=0.0, optimize=True, needle=True)";

// material, nk and thickness have no given() guard, so the binder must supply them. All arguments
// are converted before any value check, so a bad "needle" type is reported before an empty nk.
py::Ref layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kLayerSignature);
    auto a = py::bind_tuple<8>(sig, args, kwargs);
    const std::string material = py::to_string(a[0], "material");
    // nk must be a 1-D complex array.
    auto nk = py::to_array<qv::Complex>(a[1], "nk", 1);
    const double thickness = py::to_f64(a[2], "thickness");
    const bool coherent = a.given(3) ? py::to_bool(a[3], "coherent") : true;
    const std::int32_t rough_type = a.given(4) ? py::to_i32(a[4], "rough_type") : 0;
    const double rough_val = a.given(5) ? py::to_f64(a[5], "rough_val") : 0.0;
    const bool optimize = a.given(6) ? py::to_bool(a[6], "optimize") : true;
    const bool needle = a.given(7) ? py::to_bool(a[7], "needle") : true;
    // An empty nk is rejected here explicitly, because contiguous() lets an empty array through.
    if (nk.empty()) py::raise_value_error("nk must be non-empty");
    const auto row = contiguous(nk);
    // Zero thickness is accepted. Negative values, NaN and infinities raise, with the offending
    // value in the message.
    if (!(std::isfinite(thickness) && thickness >= 0.0))
        py::raise_value_error(qv::format("thickness must be finite and >= 0 (got {})", thickness));

    // The contiguous complex row is viewed as NkValue elements; equal element sizes keep
    // row.size() a correct count for that view.
    static_assert(sizeof(qv::Complex) == sizeof(syn::NkValue));
    syn::LayerSpec layer;
    layer.material = syn::make_shared_name(material);
    layer.nk = syn::make_shared_nk({reinterpret_cast<const syn::NkValue*>(row.data()), row.size()});
    layer.thickness = thickness;
    layer.coherent = coherent;
    // rough_type and rough_val are stored without any range check.
    layer.rough_type = rough_type;
    layer.rough_val = rough_val;
    layer.optimize = optimize;
    layer.needle = needle;
    return py::box<BoxedLayer>(type, std::move(layer));
}

// Unboxes without a type check, so it is only for objects known to be LayerSpec, such as the self
// of its own slots. Arguments from outside go through layer_spec_arg.
const syn::LayerSpec& layer_of(PyObject* self) { return py::unbox<BoxedLayer>(self); }

// A fresh complex128 copy of a row.
py::Ref nk_array(const syn::LayerSpec& layer) {
    const auto row = layer.index();
    qv::Buffer<qv::Complex> out(row.size());
    // Each element is rebuilt from real() and imag() into a new buffer, so changing the returned
    // array never touches the shared row in the layer.
    for (std::size_t i = 0; i < row.size(); ++i) out.data()[i] = qv::Complex{row[i].real(), row[i].imag()};
    return py::adopt(std::move(out));
}

py::Ref layer_material(PyObject* self) { return py::from_string(layer_of(self).name()); }
// Each access builds a new array, so layer.nk is layer.nk is False, though the values are equal.
py::Ref layer_nk(PyObject* self) { return nk_array(layer_of(self)); }
py::Ref layer_thickness(PyObject* self) { return py::from_f64(layer_of(self).thickness); }
py::Ref layer_rough_val(PyObject* self) { return py::from_f64(layer_of(self).rough_val); }
py::Ref layer_rough_type(PyObject* self) { return py::from_i64(layer_of(self).rough_type); }
py::Ref layer_coherent(PyObject* self) { return py::from_bool(layer_of(self).coherent); }
py::Ref layer_optimize(PyObject* self) { return py::from_bool(layer_of(self).optimize); }
py::Ref layer_needle(PyObject* self) { return py::from_bool(layer_of(self).needle); }

py::Ref layer_repr(PyObject* self) {
    const syn::LayerSpec& l = layer_of(self);
    // The thickness is printed with three decimals, so 100 nm shows as d=100.000nm, and the
    // material name is quoted.
    return py::from_string(qv::format("LayerSpec(material={}, d={}nm, optimize={}, needle={})", qv::quoted(l.name()),
                                      qv::fmt_fixed(l.thickness, 3), l.optimize, l.needle));
}

// The setter is null, so every attribute is read-only and assigning to one raises AttributeError.
#define QV_RO(name, get) {name, py::getter_slot<get>, nullptr, nullptr, nullptr}
PyGetSetDef layer_getset[] = {
    QV_RO("material", layer_material),     QV_RO("nk", layer_nk),
    QV_RO("thickness", layer_thickness),   QV_RO("rough_val", layer_rough_val),
    QV_RO("rough_type", layer_rough_type), QV_RO("coherent", layer_coherent),
    QV_RO("optimize", layer_optimize),     QV_RO("needle", layer_needle),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef QV_RO

constexpr const char* kLayerDoc =
    "One design-stack layer: a material name plus its nk evaluated on the\n"
    "simulation grid. Materials are evaluated in Python and the array is passed\n"
    "in; the class is data.";

// Each registrar builds its type on first use, if it does not exist yet, and adds it to the
// module.
void add_layer_spec(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(layer_spec_type())); }
void add_lm_config(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(lm_config_type())); }
void add_pipeline_config(PyObject* module) {
    py::add_object(module, reinterpret_cast<PyObject*>(pipeline_config_type()));
}
void add_needle_config(PyObject* module) { py::add_object(module, reinterpret_cast<PyObject*>(needle_config_type())); }

// These run as static initialisers. The module's order comes from the slot numbers, not from the
// order of these lines.
const bool layer_registered = add_registrar(kSlotLayerSpec, add_layer_spec);
const bool lm_registered = add_registrar(kSlotLmConfig, add_lm_config);
const bool pipeline_config_registered = add_registrar(kSlotPipelineConfig, add_pipeline_config);
const bool needle_config_registered = add_registrar(kSlotNeedleCycleConfig, add_needle_config);
const bool optimizers_registered = add_function(
    kSlotAvailableOptimizers,
    py::method_def("available_optimizers", py::entry<available_optimizers>, "available_optimizers()",
                   "Backend names that `LmConfig(optimizer=...)` accepts in this module.\n\n"
                   "The optional backends are build options, so what an installed module can\n"
                   "run depends on how it was built; naming one it lacks raises ValueError\n"
                   "with the build feature it needs."));

}  // namespace

// This accessor sits outside the unnamed namespace so other files can reach it. It differs from
// config_type only in the getset table it adds.
PyTypeObject* layer_spec_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static const std::string doc = class_doc(kLayerSignature, kLayerDoc);
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<layer_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<BoxedLayer>)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<layer_repr>)},
            {Py_tp_getset, layer_getset},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._smatrix.LayerSpec", py::boxed_size<BoxedLayer>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// Rejects an object of another class, naming the parameter in the error, and only then unboxes it.
const syn::LayerSpec& layer_spec_arg(PyObject* o, const char* param) {
    py::require_class(o, layer_spec_type(), "LayerSpec", param);
    return layer_of(o);
}

const syn::LmConfig& lm_config_arg(PyObject* o, const char* param) {
    py::require_class(o, lm_config_type(), "LmConfig", param);
    return py::unbox<BoxedLm>(o);
}

const syn::PipelineConfig& pipeline_config_arg(PyObject* o, const char* param) {
    py::require_class(o, pipeline_config_type(), "PipelineConfig", param);
    return py::unbox<BoxedPipeline>(o);
}

const syn::NeedleCycleConfig& needle_config_arg(PyObject* o, const char* param) {
    py::require_class(o, needle_config_type(), "NeedleCycleConfig", param);
    return py::unbox<BoxedNeedle>(o);
}

// Boxes a core layer into a plain LayerSpec instance, never a subclass, taking over the moved
// layer.
py::Ref new_layer_spec(syn::LayerSpec layer) { return py::box<BoxedLayer>(layer_spec_type(), std::move(layer)); }

// Gives the same fields as the getters, in one dict; nk is a new complex128 copy here too.
py::Ref layer_dict(const syn::LayerSpec& layer) {
    DictOut d;
    d.put("material", py::from_string(layer.name()));
    d.put("thickness", py::from_f64(layer.thickness));
    d.put("nk", nk_array(layer));
    d.put("coherent", py::from_bool(layer.coherent));
    d.put("rough_type", py::from_i64(layer.rough_type));
    d.put("rough_val", py::from_f64(layer.rough_val));
    d.put("optimize", py::from_bool(layer.optimize));
    d.put("needle", py::from_bool(layer.needle));
    return d.done();
}

}  // namespace quorvel_bind::smatrix
