// Test hooks for the mixing-rule record, which has no Python face of its own:
// reading it from JSON text (by the text reader, or parsed first and then read
// from the value), and writing it.
#include <string>

#include "bind/numpy.hpp"
#include "core/json/json.hpp"
#include "core/pool.hpp"
#include "materials/common.hpp"
#include "materials/mix_rule.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
using qv::materials::MixRule;

// (variant name, {field: value}) of a record, built from the record itself
// (max_iter as a Python int over its whole unsigned range).
py::Ref describe(const MixRule& r) {
    py::Ref fields = py::check_ref(PyDict_New());
    auto put = [&](const char* key, py::Ref v) { py::check_status(PyDict_SetItemString(fields.get(), key, v.get())); };
    if (const auto* b = std::get_if<MixRule::Bruggeman>(&r.rule)) {
        put("max_iter", py::from_u64(b->max_iter));
        put("tol", py::from_f64(b->tol));
    } else if (const auto* m = std::get_if<MixRule::MoriTanaka>(&r.rule)) {
        put("l", py::from_f64(m->l));
    } else if (const auto* p = std::get_if<MixRule::PowerLaw>(&r.rule)) {
        put("alpha", py::from_f64(p->alpha));
    }
    py::Ref name = py::from_string(r.name());
    return py::check_ref(PyTuple_Pack(2, name.get(), fields.get()));
}

constexpr char kMaterialsMapSlotsSignature[] = "materials_map_slots(n)";

// The worker slot that evaluated each of n points of an element-wise
// materials map (-1: the calling thread, outside the pool), which shows
// whether the map ran serially or was spread over the pool.
py::Ref materials_map_slots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kMaterialsMapSlotsSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::size_t n = py::to_usize(a[0], "n");
    qv::vec<std::int32_t> slots(n);
    py::without_gil([&] { qv::materials::map_each(n, [&](std::size_t i) { slots[i] = qv::pool::detail::worker_slot(); }); });
    return py::array_from(slots);
}

constexpr char kMixRuleReadSignature[] = "mix_rule_read(doc, from_text=True)";

py::Ref mix_rule_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kMixRuleReadSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const bool from_text = !a.given(1) || py::to_bool(a[1], "from_text");
    const std::string text = py::to_string(a[0], "doc");
    MixRule rule;
    if (from_text) {
        py::unwrap(json::read_text(text, [&](json::Input& in) -> qv::Status {
            QV_ASSIGN_OR_RETURN(rule, MixRule::read(in));
            return {};
        }));
    } else {
        rule = py::unwrap(MixRule::deserialize(py::unwrap(json::parse(text))));
    }
    return describe(rule);
}

constexpr char kMixRuleWriteSignature[] = "mix_rule_write(name, max_iter=0, tol=0.0, l=0.0, alpha=0.0)";

py::Ref mix_rule_write(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kMixRuleWriteSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    const std::string name = py::to_string(a[0], "name");
    const std::uint64_t max_iter = a.given(1) ? py::to_u64(a[1], "max_iter") : 0;
    const double tol = a.given(2) ? py::to_f64(a[2], "tol") : 0.0;
    const double l = a.given(3) ? py::to_f64(a[3], "l") : 0.0;
    const double alpha = a.given(4) ? py::to_f64(a[4], "alpha") : 0.0;
    MixRule rule;
    if (name == "Bruggeman") rule.rule = MixRule::Bruggeman{max_iter, tol};
    else if (name == "MaxwellGarnett") rule.rule = MixRule::MaxwellGarnett{};
    else if (name == "Looyenga") rule.rule = MixRule::Looyenga{};
    else if (name == "Lichtenecker") rule.rule = MixRule::Lichtenecker{};
    else if (name == "MoriTanaka") rule.rule = MixRule::MoriTanaka{l};
    else if (name == "PowerLaw") rule.rule = MixRule::PowerLaw{alpha};
    else py::raise_value_error("mix_rule_write: unknown variant " + name);
    return py::from_string(json::to_text(py::unwrap(rule.to_json())));
}

const bool registered =
    quorvel_hooks::add(py::method_def("mix_rule_read", py::entry<mix_rule_read>, kMixRuleReadSignature,
                                      "Reads a MixRule from JSON text, directly or from its parsed value; returns (variant, fields).")) &&
    quorvel_hooks::add(py::method_def("mix_rule_write", py::entry<mix_rule_write>,
                                      kMixRuleWriteSignature,
                                      "The JSON text of a MixRule.")) &&
    quorvel_hooks::add(py::method_def("materials_map_slots", py::entry<materials_map_slots>,
                                      kMaterialsMapSlotsSignature,
                                      "The worker slot of each point of an element-wise materials map."));

}  // namespace
