/*
 * Turns the plain Python values given for a gradient, its mode, its mixing rule and an
 * inhomogeneity mode into their structure types, raising ValueError or TypeError on malformed
 * input. read_gradient reads a gradient: it takes the two material names, passes the `ema` value
 * to read_ema and the `mode` value to read_grad_mode, then reads an optional sublayer count.
 * One-key maps go through single_entry, and keyed numbers go through optional_number and
 * required_number. Every mixing rule starts from rule_with_defaults, and the dict's parameters
 * then override its fields. No state is kept between calls.
 */
#include "structure/gradient_args.hpp"

#include <cmath>
#include <map>
#include <string>

#include "bind/args.hpp"
#include "bind/containers.hpp"
#include "core/format.hpp"

namespace quorvel_bind {

namespace st = qv::structure;
using qv::structure::MixRule;

namespace {

// The single (key, value) entry of a one-key dict, the value held; the texts
// for no entry and for more than one entry.
std::pair<std::string, py::Ref> single_entry(PyObject* dict, const char* param, const char* empty_text,
                                             const char* many_text) {
    // Size is checked before any entry is read: 0 raises empty_text and 2 or more raises
    // many_text. The key must be a str, and the value Ref is moved out so it outlives the entries
    // list.
    const Py_ssize_t n = PyDict_Size(dict);
    if (n == 0) py::raise_value_error(empty_text);
    if (n != 1) py::raise_value_error(many_text);
    auto entries = py::dict_entries(dict);
    return {py::to_string(entries.at(0).key.get(), param), std::move(entries.at(0).value)};
}

// The number under `key` by item access; a failing lookup and None are absent.
std::optional<double> optional_number(PyObject* params, const char* key, const char* param) {
    // PyObject_GetItem accepts any mapping, and every failure is cleared and read as absent,
    // including a params that is not subscriptable at all: {'RateCapped': None} reads `rate` as
    // missing and reports it as required. A value that is present but not numeric still raises
    // from to_f64.
    py::Ref k = py::from_string(key);
    PyObject* v = PyObject_GetItem(params, k.get());
    if (v == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Held so the value stays alive through its conversion and is released on every exit.
    py::Ref hold = py::Ref::steal(v);
    if (v == Py_None) return std::nullopt;
    return py::to_f64(v, param);
}

double required_number(PyObject* params, const char* mode, const char* key, const char* param) {
    const auto v = optional_number(params, key, param);
    if (!v) py::raise_value_error(qv::format("gradient mode '{}' requires '{}'.", mode, key));
    return *v;
}

constexpr const char* kUnknownRule =
    "unknown mixing rule '{}' (one of Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, MoriTanaka, PowerLaw)";

// Names match exactly and are case-sensitive. Each rule starts from these defaults (Bruggeman with
// 100 iterations at tolerance 1e-9, MoriTanaka with l near one third, PowerLaw with alpha 0.5),
// and read_ema then overrides them from the dict.
std::optional<MixRule> rule_with_defaults(std::string_view name) {
    if (name == "Bruggeman") return MixRule{MixRule::Bruggeman{100, 1e-9}};
    if (name == "MaxwellGarnett") return MixRule{MixRule::MaxwellGarnett{}};
    if (name == "Looyenga") return MixRule{MixRule::Looyenga{}};
    if (name == "Lichtenecker") return MixRule{MixRule::Lichtenecker{}};
    if (name == "MoriTanaka") return MixRule{MixRule::MoriTanaka{0.3333333333333333}};
    if (name == "PowerLaw") return MixRule{MixRule::PowerLaw{0.5}};
    return std::nullopt;
}

// The Bruggeman iteration count, read as an integer: an int (or any object
// with __index__) exactly, or a float holding a whole number. A negative
// count or NaN is refused rather than read as 0, which would silently return
// the starting mean unrefined; a fraction is refused rather than dropped; a
// count beyond 2^64 - 1 (an infinity too) is out of range.
std::uint64_t iteration_count(PyObject* v, const char* param) {
    constexpr const char* kNegative = "ema 'Bruggeman': max_iter {} must be a non-negative count.";
    // Floats, and objects without __index__, take the float path: 50.0 gives 50, 50.5 gives a
    // whole-count error, and -1.0 or NaN gives a negative-count error.
    if (PyFloat_Check(v) || !PyIndex_Check(v)) {
        const double x = py::to_f64(v, param);
        if (std::isnan(x) || x < 0.0) py::raise_value_error(qv::format(kNegative, x));
        // Checked before the fraction test and the cast, because infinity equals its own trunc and
        // casting a double at or above 2^64 to uint64 is undefined.
        if (x >= 18446744073709551616.0) py::raise_out_of_range();
        if (x != std::trunc(x))
            py::raise_value_error(qv::format("ema 'Bruggeman': max_iter {} must be a whole count.", x));
        return static_cast<std::uint64_t>(x);
    }
    // The int path compares against zero in Python, so a negative of any size is reported exactly
    // through its str. A result below 0 means the comparison itself raised.
    py::Ref index = py::check_ref(PyNumber_Index(v));
    const int sign = PyObject_RichCompareBool(index.get(), py::from_i64(0).get(), Py_LT);
    if (sign < 0) throw py::PyErrSet();
    if (sign == 1) {
        py::Ref text = py::check_ref(PyObject_Str(index.get()));
        py::raise_value_error(qv::format(kNegative, py::to_string(text.get(), param)));
    }
    // On overflow, for example 2**64, the call returns (unsigned long long)-1 with an error set.
    // That error is cleared and replaced by the out-of-range one.
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise_out_of_range();
    }
    return count;
}

}  // namespace

// A str picks a rule with its defaults. A dict must map one rule name to None or to a dict of
// overrides, e.g. {'PowerLaw': {'alpha': 0.7}}.
MixRule read_ema(PyObject* value, const char* param) {
    if (PyUnicode_Check(value)) {
        const std::string name = py::to_string(value, param);
        auto rule = rule_with_defaults(name);
        if (!rule) py::raise_value_error(qv::format(kUnknownRule, name));
        return *rule;
    }
    if (!PyDict_Check(value)) {
        py::raise_value_error("ema must be a mixing-rule name (e.g. 'Bruggeman') or a one-key {name: params} map");
    }
    auto [name, body] = single_entry(value, param, "empty ema map", "ema map must have exactly one key (the rule name)");
    auto rule = rule_with_defaults(name);
    // Points into the rule's variant. It is null for an unknown name and for every rule other than
    // Bruggeman, so max_iter is special only for Bruggeman.
    auto* bruggeman = rule ? std::get_if<MixRule::Bruggeman>(&rule->rule) : nullptr;
    std::map<std::string, double> params;  // sorted by key, as the leftover message lists them
    std::optional<std::uint64_t> max_iter;
    // A None body, as in {'Looyenga': None}, keeps every default.
    if (body.get() != Py_None) {
        if (!PyDict_Check(body.get())) {
            py::raise_type_error(qv::format("argument '{}': ema parameters must be a dict, not {}", param,
                                            py::type_name(body.get())));
        }
        // Each key is read before its value's conversion runs Python code.
        for (const py::DictEntry& e : py::dict_entries(body.get())) {
            std::string key = py::to_string(e.key.get(), param);
            // For any other rule, max_iter converts as a float and ends up among the unknown
            // leftovers.
            if (bruggeman != nullptr && key == "max_iter") {
                max_iter = iteration_count(e.value.get(), param);
                continue;
            }
            params[std::move(key)] = py::to_f64(e.value.get(), param);
        }
    }
    // The name is checked only after the body converts, so a non-dict or non-numeric body under an
    // unknown rule name raises its conversion error first.
    if (!rule) py::raise_value_error(qv::format(kUnknownRule, name));
    // Removes each key it consumes, so whatever stays in params is exactly the set of keys no rule
    // field took.
    auto take = [&](const char* key) -> std::optional<double> {
        auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        const double x = it->second;
        params.erase(it);
        return x;
    };
    if (bruggeman != nullptr) {
        if (max_iter) bruggeman->max_iter = *max_iter;
        if (auto t = take("tol")) bruggeman->tol = *t;
    } else if (auto* m = std::get_if<MixRule::MoriTanaka>(&rule->rule)) {
        if (auto l = take("l")) m->l = *l;
    } else if (auto* p = std::get_if<MixRule::PowerLaw>(&rule->rule)) {
        if (auto a = take("alpha")) p->alpha = *a;
    }
    // Leftovers are listed in key order. For example, {'Looyenga': {'tol': 1e-6}} and
    // {'Bruggeman': {'l': 0.3}} both raise "unknown ema parameters", naming the rule.
    if (!params.empty()) {
        std::string left = "{";
        bool first = true;
        for (const auto& [k, v] : params) {
            if (!first) left += ", ";
            first = false;
            left += "\"" + k + "\": " + qv::fmt_debug(v);
        }
        left += "}";
        py::raise_value_error(qv::format("unknown ema parameters {} for '{}'", left, name));
    }
    return *rule;
}

st::GradientMode read_grad_mode(PyObject* value, const char* param) {
    if (!PyDict_Check(value)) {
        py::raise_value_error("gradient mode must be a one-key {mode: params} map ('FixedSpan' or 'RateCapped')");
    }
    auto [name, held] = single_entry(value, param, "empty gradient mode map",
                                     "gradient mode map must have exactly one key (the mode name)");
    PyObject* params = held.get();
    if (name == "FixedSpan") {
        // f_start is read first, so a body missing both numbers reports f_start.
        const double f_start = required_number(params, "FixedSpan", "f_start", param);
        const double f_end = required_number(params, "FixedSpan", "f_end", param);
        return {st::GradientMode::FixedSpan{f_start, f_end}};
    }
    if (name == "RateCapped") {
        // Only rate is required. f_start defaults to 0, ref_thickness to 100, f_min to 0 and f_max
        // to 1.
        const double f_start = optional_number(params, "f_start", param).value_or(0.0);
        const double rate = required_number(params, "RateCapped", "rate", param);
        const double ref = optional_number(params, "ref_thickness", param).value_or(100.0);
        const double f_min = optional_number(params, "f_min", param).value_or(0.0);
        const double f_max = optional_number(params, "f_max", param).value_or(1.0);
        return {st::GradientMode::RateCapped{f_start, rate, ref, f_min, f_max}};
    }
    py::raise_value_error(qv::format("unknown gradient mode '{}' (one of FixedSpan, RateCapped)", name));
}

std::optional<st::GradientSpec> read_gradient(PyObject* value, const char* param) {
    // Absent or None means no gradient, not an error.
    if (value == nullptr || value == Py_None) return std::nullopt;
    if (!PyDict_Check(value)) {
        py::raise_value_error("gradient must be a dict {material_a, material_b, ema, mode, sublayers?}");
    }
    // Each value is held while it is read: a conversion may clear the dict.
    auto item = [&](const char* key) -> py::Ref {  // null when missing or None
        // Missing and None both give a null Ref, so an explicit None counts as not given.
        py::Ref v = py::dict_item(value, key);
        return v.get() == Py_None ? py::Ref() : v;
    };
    st::GradientSpec spec;
    // Index 9 is the last letter of both 'material_a' and 'material_b', and it selects which spec
    // field receives the name.
    for (const char* key : {"material_a", "material_b"}) {
        py::Ref v = item(key);
        if (!v) py::raise_value_error(qv::format("gradient requires '{}'.", key));
        (key[9] == 'a' ? spec.material_a : spec.material_b) = py::to_string(v.get(), param);
    }
    py::Ref ema = item("ema");
    if (!ema) py::raise_value_error("gradient requires 'ema'.");
    // ema is read before mode, so when both are malformed the ema error is the one raised.
    spec.ema = read_ema(ema.get(), param);
    py::Ref mode = item("mode");
    if (!mode) py::raise_value_error("gradient requires 'mode'.");
    spec.mode = read_grad_mode(mode.get(), param);
    // Without sublayers, or with None, the spec keeps its own default count.
    if (py::Ref n = item("sublayers")) spec.sublayers = py::to_u32(n.get(), param);
    return spec;
}

st::InhMode read_inh_mode(PyObject* value, const char* param) {
    constexpr const char* kUnknown = "unknown inh_mode '{}' (one of 'fixed', {{'RateCapped': {{...}}}})";
    // Absent, None and 'fixed' all give the default-constructed mode.
    if (value == nullptr || value == Py_None) return {};
    if (PyUnicode_Check(value)) {
        const std::string s = py::to_string(value, param);
        if (s != "fixed") py::raise_value_error(qv::format(kUnknown, s));
        return {};
    }
    if (!PyDict_Check(value)) {
        py::raise_value_error("inh_mode must be 'fixed' or a one-key {'RateCapped': params} map");
    }
    auto [name, held] =
        single_entry(value, param, "empty inh_mode map", "inh_mode map must have exactly one key (the mode name)");
    PyObject* params = held.get();
    if (name != "RateCapped") py::raise_value_error(qv::format(kUnknown, name));
    const auto rate = optional_number(params, "rate", param);
    if (!rate) py::raise_value_error("inh_mode 'RateCapped' requires 'rate'.");
    // rate is required. ref_thickness defaults to 100 and cap to 0.3.
    const double ref = optional_number(params, "ref_thickness", param).value_or(100.0);
    const double cap = optional_number(params, "cap", param).value_or(0.3);
    return {st::InhMode::RateCapped{*rate, ref, cap}};
}

}  // namespace quorvel_bind
