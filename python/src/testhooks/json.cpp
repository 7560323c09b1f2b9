// Test hooks for the JSON module: parsing, writing, the Python conversions
// and a sample record read through the record helpers from text and values.
#include <string>

#include "bind/json.hpp"
#include "core/json/json.hpp"
#include "testhooks/hooks.hpp"

namespace {

namespace json = qv::json;
using qv::Status;

// A mixing-rule-like enumeration: variants with and without fields.
constexpr std::string_view kRuleVariants[] = {"Bruggeman", "MaxwellGarnett", "Looyenga",
                                              "Lichtenecker", "MoriTanaka", "PowerLaw"};
// read_enum tells variants apart by index, so the order of kRuleVariants matters: index 0 is
// Bruggeman, 4 is MoriTanaka and 5 is PowerLaw.
constexpr json::Enum kRule{"MixRule", kRuleVariants};
// Field names for the Rule variants that have a body; the other variants are read as unit
// variants.
constexpr std::string_view kBruggemanFields[] = {"max_iter", "tol"};
constexpr std::string_view kLFields[] = {"l"};
constexpr std::string_view kAlphaFields[] = {"alpha"};

// A mode-like enumeration whose variant bodies pass over unknown keys.
constexpr std::string_view kModeVariants[] = {"FixedSpan", "RateCapped"};
// Only two variants, so read_enum picks FixedSpan for index 0 and RateCapped for every other
// index.
constexpr json::Enum kMode{"GradientMode", kModeVariants};
constexpr std::string_view kFixedFields[] = {"f_start", "f_end"};
constexpr std::string_view kCappedFields[] = {"f_start", "rate", "ref_thickness", "f_min", "f_max"};

constexpr std::string_view kChildFields[] = {"a", "b"};
constexpr json::Record kChild{"Child", kChildFields, 1};

// The order of these names is the field index f that read_probe switches on.
constexpr std::string_view kProbeFields[] = {"name", "thickness_nm", "count", "size", "flag",
                                             "values", "rule", "mode", "child", "extra"};
constexpr json::Record kProbe{"Probe", kProbeFields, 2};

// Reads an enumeration into {"variant": name, field: value...}.
Status read_enum(json::Input& in, const json::Enum& e, json::Unknown unknown, json::Value& out) {
    // The result always holds "variant" plus one key per field read, such as {"variant":
    // "Bruggeman", "max_iter": 50, "tol": 1e-06}; the enum is recognized by address, so only kRule
    // itself takes the Rule branch.
    return in.variant(e, [&](std::size_t idx, json::Variant& body) -> Status {
        out = json::Value::object();
        out.set("variant", e.variants[idx]);
        std::span<const std::string_view> names;
        if (&e == &kRule) {
            if (idx == 0) names = kBruggemanFields;
            else if (idx == 4) names = kLFields;
            else if (idx == 5) names = kAlphaFields;
            else return body.unit();
        } else {
            names = idx == 0 ? std::span<const std::string_view>(kFixedFields) : kCappedFields;
        }
        // Bruggeman's max_iter is read as an unsigned size and every other field as a double; the
        // unknown-key policy decides whether extra keys are refused or skipped.
        return body.fields(names, names.size(), [&](std::size_t f, json::Input& v) -> Status {
            if (&e == &kRule && idx == 0 && f == 0) {
                QV_ASSIGN_OR_RETURN(std::uint64_t n, v.usize());
                out.set(names[f], n);
            } else {
                QV_ASSIGN_OR_RETURN(double x, v.f64());
                out.set(names[f], x);
            }
            return {};
        }, unknown);
    });
}

Status read_probe(json::Input& in, json::Value& out) {
    // The preset defaults stay for fields absent from the input; name and thickness_nm have none,
    // so they appear only when the input holds them.
    out = json::Value::object({{"count", 0}, {"size", 0}, {"flag", true}, {"values", json::Value::array()},
                               {"rule", nullptr}, {"mode", nullptr}, {"child", nullptr}, {"extra", nullptr}});
    return in.record(kProbe, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(qv::str s, v.string()); out.set("name", s); break; }
            case 1: { QV_ASSIGN_OR_RETURN(double x, v.f64()); out.set("thickness_nm", x); break; }
            // count must fit a signed 32-bit integer, while size is read as an unsigned size.
            case 2: { QV_ASSIGN_OR_RETURN(std::int32_t x, v.i32()); out.set("count", x); break; }
            case 3: { QV_ASSIGN_OR_RETURN(std::uint64_t x, v.usize()); out.set("size", x); break; }
            case 4: { QV_ASSIGN_OR_RETURN(bool b, v.boolean()); out.set("flag", b); break; }
            case 5: {
                json::Value list = json::Value::array();
                QV_TRY(v.list([&](json::Input& e) -> Status {
                    QV_ASSIGN_OR_RETURN(double x, e.f64());
                    list.push(x);
                    return {};
                }));
                out.set("values", std::move(list));
                break;
            }
            case 6:
            case 7: {
                // A null rule or mode stores a default-constructed value; otherwise its enum is
                // read with that field's own policy.
                QV_ASSIGN_OR_RETURN(bool absent, v.null());
                json::Value e;
                if (!absent) {
                    // The rule refuses unknown keys in its variant body, while the mode skips
                    // them.
                    if (f == 6) QV_TRY(read_enum(v, kRule, json::Unknown::Refuse, e));
                    else QV_TRY(read_enum(v, kMode, json::Unknown::Skip, e));
                }
                out.set(f == 6 ? "rule" : "mode", std::move(e));
                break;
            }
            case 8: {
                QV_ASSIGN_OR_RETURN(bool absent, v.null());
                json::Value child;
                if (!absent) {
                    // b is preset to an empty string so a child without b still has it; a has no
                    // preset.
                    child = json::Value::object({{"b", ""}});
                    QV_TRY(v.record(kChild, [&](std::size_t cf, json::Input& cv) -> Status {
                        if (cf == 0) {
                            QV_ASSIGN_OR_RETURN(std::uint32_t a, cv.u32());
                            child.set("a", a);
                        } else {
                            QV_ASSIGN_OR_RETURN(qv::str b, cv.string());
                            child.set("b", b);
                        }
                        return {};
                    }));
                }
                out.set("child", std::move(child));
                break;
            }
            // Field index 9, "extra", accepts any JSON value and stores it unchanged.
            default: { QV_ASSIGN_OR_RETURN(json::Value x, v.value()); out.set("extra", std::move(x)); break; }
        }
        return {};
    });
}

// A record of the less common shapes: a fixed-length pair, and two values of
// several forms tried one after the other on the buffered value (a number or
// a list of numbers; a name or a two-field table whose keys appear once).
constexpr std::string_view kExtrasFields[] = {"range", "band", "illuminant"};
constexpr json::Record kExtras{"Extras", kExtrasFields, 0};
constexpr std::string_view kTableFields[] = {"wavelengths", "values"};
constexpr json::Record kTable{"IllumTable", kTableFields, 2};

// Reads a list of numbers into a JSON array and fails on the first element that is not a number.
Status read_numbers(json::Input& in, json::Value& out) {
    out = json::Value::array();
    return in.list([&](json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(double x, e.f64());
        out.push(x);
        return {};
    });
}

// All three keys start as null, so a field missing from the input stays null in the result.
Status read_extras(json::Input& in, json::Value& out) {
    out = json::Value::object({{"range", nullptr}, {"band", nullptr}, {"illuminant", nullptr}});
    return in.record(kExtras, [&](std::size_t f, json::Input& v) -> Status {
        if (f == 0) {
            json::Value pair = json::Value::array();
            // range must be an array of exactly two numbers.
            QV_TRY(v.tuple(2, "an array of length 2", [&](std::size_t, json::Input& e) -> Status {
                QV_ASSIGN_OR_RETURN(double x, e.f64());
                pair.push(x);
                return {};
            }));
            out.set("range", std::move(pair));
            return {};
        }
        QV_ASSIGN_OR_RETURN(bool absent, v.null());
        // A null band returns at once and stays null, but a null illuminant goes on through the
        // form checks with an empty buffered value.
        if (absent && f == 1) return {};
        bool repeated = false;
        json::Value buffered;
        if (!absent) {
            // Buffers the value so each form can be tried on its own copy, and records whether a
            // key repeats inside it.
            QV_ASSIGN_OR_RETURN(buffered, v.value(&repeated));
        }
        // form reads the buffered copy, so a failed attempt does not consume v, and errors can
        // still be reported at v's position.
        json::Input form(buffered);
        if (f == 1) {
            // band is tried first as a single number, then as a list of numbers; when neither
            // fits, the error is reported at v.
            if (auto x = buffered.number()) {
                out.set("band", *x);
                return {};
            }
            json::Value list;
            if (read_numbers(form, list).ok()) {
                out.set("band", std::move(list));
                return {};
            }
            return v.error("data did not match any variant of untagged enum Band");
        }
        // illuminant is tried first as a name, then as a table with both lists.
        if (const qv::str* name = buffered.string()) {
            out.set("illuminant", *name);
            return {};
        }
        json::Value table = json::Value::object();
        const Status st = form.record(kTable, [&](std::size_t tf, json::Input& tv) -> Status {
            json::Value list;
            QV_TRY(read_numbers(tv, list));
            table.set(kTableFields[tf], std::move(list));
            return {};
        });
        // A table is accepted only if it reads cleanly and no key appeared twice in the buffered
        // value.
        if (st.ok() && !repeated) {
            out.set("illuminant", std::move(table));
            return {};
        }
        return v.error("data did not match any variant of untagged enum IllumJson");
    });
}

// Runs `read` on `doc`: JSON text when from_text, else the JSON value of a
// Python object.
template <class Read>
py::Ref read_hook(PyObject* doc, PyObject* from_text_obj, Read&& read) {
    // from_text counts as true when it is omitted; an explicit value is converted with Python
    // truth rules.
    const bool from_text = from_text_obj == nullptr || py::to_bool(from_text_obj, "from_text");
    json::Value out;
    if (from_text) {
        const std::string text = py::to_string(doc, "doc");
        // read_text parses the text and runs the reader on it; a parse or read failure is raised
        // by py::unwrap.
        py::unwrap(json::read_text(text, [&](json::Input& in) { return read(in, out); }));
    } else {
        const json::Value v = py::py_to_json(doc);
        json::Input in(v);
        // The Python object goes through its JSON value first, so the same reader is tested on
        // both input paths.
        py::unwrap(read(in, out));
    }
    return py::json_to_py(out);
}

// Each signature string is shared by the argument binder and the method table entry, so the two
// always agree.
constexpr char kJsonParseSignature[] = "json_parse(text)";

py::Ref json_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonParseSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    std::string text;
    // Bytes are copied unchanged and skip string conversion, so invalid UTF-8 reaches the parser.
    if (PyBytes_Check(a[0])) {  // raw bytes, to reach malformed UTF-8
        char* p = nullptr;
        Py_ssize_t n = 0;
        py::check_status(PyBytes_AsStringAndSize(a[0], &p, &n));
        text.assign(p, static_cast<std::size_t>(n));
    } else {
        text = py::to_string(a[0], "text");
    }
    return py::json_to_py(py::unwrap(json::parse(text)));
}

constexpr char kJsonWriteSignature[] = "json_write(obj)";

py::Ref json_write(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonWriteSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Converts the Python object to a JSON value, then writes that value out as text.
    return py::from_string(json::to_text(py::py_to_json(a[0])));
}

constexpr char kJsonRoundtripSignature[] = "json_roundtrip(obj)";

py::Ref json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonRoundtripSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // Returns the object after one trip through a JSON value, which shows what that conversion
    // keeps.
    return py::json_to_py(py::py_to_json(a[0]));
}

constexpr char kJsonReadProbeSignature[] = "json_read_probe(doc, from_text=True)";

py::Ref json_read_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonReadProbeSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Each read hook binds doc and from_text and hands them to read_hook with its own reader.
    return read_hook(a[0], a[1], [](json::Input& in, json::Value& out) { return read_probe(in, out); });
}

constexpr char kJsonReadExtrasSignature[] = "json_read_extras(doc, from_text=True)";

py::Ref json_read_extras(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonReadExtrasSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    return read_hook(a[0], a[1], [](json::Input& in, json::Value& out) { return read_extras(in, out); });
}

constexpr char kJsonReadRuleSignature[] = "json_read_rule(doc, from_text=True)";

py::Ref json_read_rule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonReadRuleSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Rule bodies are read with unknown keys refused.
    return read_hook(a[0], a[1], [](json::Input& in, json::Value& out) {
        return read_enum(in, kRule, json::Unknown::Refuse, out);
    });
}

constexpr char kJsonReadModeSignature[] = "json_read_mode(doc, from_text=True)";

py::Ref json_read_mode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kJsonReadModeSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Mode bodies are read with unknown keys skipped.
    return read_hook(a[0], a[1], [](json::Input& in, json::Value& out) {
        return read_enum(in, kMode, json::Unknown::Skip, out);
    });
}

// add always returns true, so each add in the && chain runs and all seven hooks are registered
// when this variable is initialized.
const bool registered =
    quorvel_hooks::add(py::method_def("json_parse", py::entry<json_parse>, kJsonParseSignature,
                                      "Parses JSON text (str, or bytes) into its Python form.")) &&
    quorvel_hooks::add(py::method_def("json_write", py::entry<json_write>, kJsonWriteSignature,
                                      "Compact JSON text of a Python object.")) &&
    quorvel_hooks::add(py::method_def("json_roundtrip", py::entry<json_roundtrip>, kJsonRoundtripSignature,
                                      "A Python object through a JSON value and back.")) &&
    quorvel_hooks::add(py::method_def("json_read_probe", py::entry<json_read_probe>,
                                      kJsonReadProbeSignature,
                                      "Reads the sample record Probe from JSON text or a Python value.")) &&
    quorvel_hooks::add(py::method_def("json_read_extras", py::entry<json_read_extras>,
                                      kJsonReadExtrasSignature,
                                      "Reads a sample record with a pair and two values of several forms.")) &&
    quorvel_hooks::add(py::method_def("json_read_rule", py::entry<json_read_rule>,
                                      kJsonReadRuleSignature,
                                      "Reads a mixing-rule-like enumeration.")) &&
    quorvel_hooks::add(py::method_def("json_read_mode", py::entry<json_read_mode>,
                                      kJsonReadModeSignature,
                                      "Reads an enumeration whose variant bodies skip unknown keys."));

}  // namespace
