// Single error draws from Python: the five channel draws of `Group` and the
// module function `apply_error`. A seed makes a fresh seeded generator for
// the call; without one the calling thread's generator continues its stream.
// The group's error mask is not consulted (it governs the expansion only).
#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/format.hpp"
#include "structure/error_draws.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace st = qv::structure;

namespace {

// A null pointer (the seed left out) and None both mean no seed. Any other object must convert to
// an unsigned 64-bit integer, and a failure names the argument `seed`.
std::optional<std::uint64_t> seed_arg(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return py::to_u64(o, "seed");
}

// Clamps negative draws to zero. Because NaN > 0.0 is false, a NaN draw also comes back as 0.0:
// -0.4 gives 0.0, and 2.5 stays 2.5.
double floor0(double x) { return x > 0.0 ? x : 0.0; }

// One channel draw of the group on `value`.
template <st::Channel C, bool Floor>
py::Ref channel_draw(PyObject* self, PyObject* value_arg, PyObject* seed) {
    // The group is checked and read-borrowed before `value` and `seed` convert, so a wrong
    // receiver fails first. The borrow lasts until the result is built.
    const st::SharedGroup g = group_cell(self, "self");
    auto r = py::borrow_read(*g);
    const double value = py::to_f64(value_arg, "value");
    const auto s = seed_arg(seed);
    // Each call makes a new generator, so two calls with the same seed give the same draw. Floor
    // is fixed per instantiation, so only the floored channels clamp.
    auto gen = st::make_word_source(s);
    const double out = st::apply_error(r->error_type(C), r->error_params(C), *gen, value);
    return py::from_f64(Floor ? floor0(out) : out);
}

constexpr char kGroupThicknessErrorSignature[] = "thickness_error($self, value, seed=None)";
constexpr char kGroupInhDeltaErrorSignature[] = "inh_delta_error($self, value, seed=None)";
constexpr char kGroupSrRoughnessErrorSignature[] = "sr_roughness_error($self, value, seed=None)";
constexpr char kGroupInterfaceErrorSignature[] = "interface_error($self, value, seed=None)";
constexpr char kGroupNkErrorSignature[] = "nk_error($self, nk_value, seed=None)";
constexpr char kApplyErrorSignature[] = "apply_error(value, error_type, params, seed=None)";

// Each signature string is its own template argument, so every channel method parses its own
// signature once into its own static. `seed` may be left out, which leaves a[1] null for seed_arg.
template <const char* Sig, st::Channel C, bool Floor>
py::Ref typed_draw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Sig);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    return channel_draw<C, Floor>(self, a[0], a[1]);
}

py::Ref group_nk_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupNkErrorSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const st::SharedGroup g = group_cell(self, "self");
    auto r = py::borrow_read(*g);
    const auto s = seed_arg(a[1]);
    PyObject* v = a[0];
    // This path needs both `real` and `imag`. A Python float or int has both, so 1.5 is read as
    // (1.5, 0.0); a tuple has neither and falls through to the pair branch.
    PyObject* re_attr = PyObject_GetAttrString(v, "real");
    if (re_attr == nullptr) PyErr_Clear();
    PyObject* im_attr = PyObject_GetAttrString(v, "imag");
    if (im_attr == nullptr) PyErr_Clear();
    // Stolen into Refs so both attributes are released on every exit, including the throws below.
    py::Ref re_ref = py::Ref::steal(re_attr), im_ref = py::Ref::steal(im_attr);
    double re = 0.0, im = 0.0;
    if (re_attr != nullptr && im_attr != nullptr) {
        re = PyFloat_AsDouble(re_attr);
        // -1.0 is a legal value; only -1.0 with a pending error marks a failed conversion.
        if (re == -1.0 && PyErr_Occurred()) throw py::PyErrSet();
        im = PyFloat_AsDouble(im_attr);
        if (im == -1.0 && PyErr_Occurred()) throw py::PyErrSet();
    } else {
        if (!PyTuple_Check(v) || PyTuple_Size(v) != 2)
            py::raise_unexpected_type(v, "complex or a (real, imag) tuple", "nk_value");
        re = py::to_f64(PyTuple_GetItem(v, 0), "nk_value");
        im = py::to_f64(PyTuple_GetItem(v, 1), "nk_value");
    }
    // One generator serves both draws, n before k, so with a seed the k draw continues the stream
    // after n. Swapping the two lines changes k.
    auto gen = st::make_word_source(s);
    const double n = st::apply_error(r->n_error_type, r->n_error_params, *gen, re);
    const double k = st::apply_error(r->k_error_type, r->k_error_params, *gen, im);
    return py::from_complex(floor0(n), k);
}

py::Ref apply_error_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kApplyErrorSignature);
    auto a = py::bind<4>(sig, args, nargs, kwnames);
    // Arguments convert in the order value, error_type, params, seed. The code's meaning and the
    // params' shape are checked only after all four have converted.
    const double value = py::to_f64(a[0], "value");
    const std::int32_t code = py::to_i32(a[1], "error_type");
    py::require_dict(a[2], "params");
    const auto s = seed_arg(a[3]);
    const st::ErrorType type = py::unwrap(st::error_type_from_i32(code));
    // The dict goes through the same JSON form that a group's params use, so a malformed entry
    // surfaces as a ValueError carrying the deserializer's message.
    auto p = st::ErrorParams::deserialize(py::py_to_json(a[2]));
    if (!p.ok()) py::raise_value_error(qv::format("apply_error: malformed params ({})", p.error().message));
    auto gen = st::make_word_source(s);
    return py::from_f64(st::apply_error(type, *p, *gen, value));
}

// Initializing this constant makes the registration call run during static initialization.
const bool apply_error_registered = add_structure_function(
    kSlotApplyError,
    py::method_def("apply_error", py::entry<apply_error_fn>, kApplyErrorSignature,
                   "One scalar error draw (draw core behind every `*_error` helper).\n\n"
                   "`params` is the 8-key error-params dict; `seed = None` draws from the\n"
                   "thread RNG. Returns the perturbed value (unfloored \u2014 floors live in\n"
                   "the typed helpers, mirroring the core)."));

}  // namespace

std::span<const PyMethodDef> group_draw_methods() {
    static const PyMethodDef methods[] = {
        *py::method_def("thickness_error", py::entry<typed_draw<kGroupThicknessErrorSignature, st::Channel::Thickness, true>>,
                        kGroupThicknessErrorSignature,
                        "Perturbed thickness (floored at 0) under this group's configured\n"
                        "channel law. `seed=None` = thread RNG (non-reproducible)."),
        *py::method_def("inh_delta_error", py::entry<typed_draw<kGroupInhDeltaErrorSignature, st::Channel::InhDelta, false>>,
                        kGroupInhDeltaErrorSignature, "Perturbed grading strength (unfloored, like legacy)."),
        *py::method_def("sr_roughness_error",
                        py::entry<typed_draw<kGroupSrRoughnessErrorSignature, st::Channel::Roughness, true>>,
                        kGroupSrRoughnessErrorSignature,
                        "Perturbed surface roughness [nm] (floored at 0).\n\n"
                        "NOTE vs legacy: the old `thickness` parameter was accepted but\n"
                        "never used (relative terms always scaled to `value`, as here)."),
        *py::method_def("interface_error", py::entry<typed_draw<kGroupInterfaceErrorSignature, st::Channel::Interface, true>>,
                        kGroupInterfaceErrorSignature, "Perturbed interface width [nm] (floored at 0; same legacy note)."),
        *py::method_def("nk_error", py::entry<group_nk_error>, kGroupNkErrorSignature,
                        "Perturbed index (n floored at 0, k untouched). Accepts complex or\n"
                        "any `(real, imag)` pair (incl. numpy complex scalars)."),
    };
    // The array is static, so the span stays valid. It has no null sentinel; group_methods appends
    // one after copying these entries.
    return methods;
}

}  // namespace quorvel_bind
