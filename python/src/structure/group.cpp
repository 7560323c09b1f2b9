// The `Group` class: a Python object over one shared group cell. Structures
// that hold the cell see every change made through the object, and the
// reverse; clone_group makes a new, unshared cell.
#include <array>

#include <iterator>
#include <vector>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/format.hpp"
#include "structure/structure_bind.hpp"
#include "structure/state_maps.hpp"

namespace quorvel_bind {

namespace st = qv::structure;

namespace {

// Set once by group_type. Until then, is_group answers false for every object and new_group
// throws.
PyObject* g_group_type = nullptr;

// Unboxes without a type check, so it serves only slots and methods bound to the Group type. The
// handle's thread guard runs on every access, before the cell is returned.
st::GroupCell& cell(PyObject* self) {
    GroupHandle& h = py::unbox<GroupHandle>(self);
    h.thread.check("Group");
    return *h.cell;
}

// Serves both as the constructor's binding signature and, with \n--\n\n appended, as the type's
// doc, which CPython reads as its text signature.
#define QV_GROUP_SIGNATURE                                                                                   \
    "Group(group_name, thick_factor=1.0, thick_summand=0.0, n_factor=1.0, k_factor=1.0, inh_delta_summand=0.0, " \
    "roughness_summand=0.0, interface_summand=0.0)"

// Parallel to kNumberNames and to the constructor's arguments 1 to 7: index 2 is n_factor, bound
// from a[3]. get_number<I>, set_number<I> and apply_group_property index the same tables, so all
// three orders must stay aligned.
constexpr double st::Group::*kNumbers[] = {&st::Group::thick_factor,      &st::Group::thick_summand,
                                           &st::Group::n_factor,          &st::Group::k_factor,
                                           &st::Group::inh_delta_summand, &st::Group::roughness_summand,
                                           &st::Group::interface_summand};
constexpr const char* kNumberNames[] = {"thick_factor",      "thick_summand",     "n_factor",         "k_factor",
                                        "inh_delta_summand", "roughness_summand", "interface_summand"};

py::Ref group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_GROUP_SIGNATURE);
    auto a = py::bind_tuple<8>(sig, args, kwargs);
    // group_name is required. Each number left out keeps the value that st::Group's constructor
    // gives it.
    st::Group g(py::to_string(a[0], "group_name"));
    for (std::size_t i = 0; i < 7; ++i) {
        if (a.given(i + 1)) g.*kNumbers[i] = py::to_f64(a[i + 1], kNumberNames[i]);
    }
    // Each construction gets a fresh shared cell, so two Group objects built from the same
    // arguments share nothing.
    return py::box<GroupHandle>(type, GroupHandle{st::make_shared_group(std::move(g)), {}});
}

template <std::size_t I>
py::Ref get_number(PyObject* self) {
    return py::from_f64((*py::borrow_read(cell(self))).*kNumbers[I]);
}
template <std::size_t I>
void set_number(PyObject* self, PyObject* v) {
    st::GroupCell& c = cell(self);
    // The value converts before the write borrow is taken, so no borrow is held while Python
    // conversion code runs, and a failed conversion leaves the field as it was.
    const double x = py::to_f64(v, "v");
    (*py::borrow_write(c)).*kNumbers[I] = x;
}

// group_name has no setter in group_getset; set_properties can change it.
py::Ref get_name(PyObject* self) { return py::from_string(py::borrow_read(cell(self))->group_name); }
py::Ref get_nk_factor(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // n_factor becomes the real part and k_factor the imaginary part; the property is read-only.
    return py::from_complex(r->n_factor, r->k_factor);
}

template <std::size_t N>
py::Ref int_list(const std::array<std::int32_t, N>& a) {
    py::Ref out = py::check_ref(PyList_New(N));
    for (std::size_t i = 0; i < N; ++i) {
        // PyList_SetItem steals the new int's reference, hence release(). On failure, the partly
        // filled list is dropped with out.
        py::check_status(PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), py::from_i64(a[i]).release()));
    }
    return out;
}

// A sequence of int32 (not a str) of exactly N entries.
template <std::size_t N>
std::array<std::int32_t, N> mask_arg(PyObject* v, const char* param, const char* length_text) {
    // Every entry converts to int32 before the length is checked, so a bad element fails on
    // conversion rather than on length. A 5-entry error_mask raises "error_mask must have 6
    // entries."
    const std::vector<std::int32_t> values = int32_sequence(v, param);
    if (values.size() != N) py::raise_value_error(length_text);
    std::array<std::int32_t, N> out{};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

py::Ref get_error_mask(PyObject* self) { return int_list(py::borrow_read(cell(self))->error_mask); }
void set_error_mask(PyObject* self, PyObject* v) {
    st::GroupCell& c = cell(self);
    const auto m = mask_arg<6>(v, "v", "error_mask must have 6 entries.");
    // The whole mask is replaced only after every entry has proved valid, so a bad value never
    // leaves a half-updated mask.
    py::borrow_write(c)->error_mask = m;
}
py::Ref get_opt_mask(PyObject* self) { return int_list(py::borrow_read(cell(self))->optimization_mask); }
void set_opt_mask(PyObject* self, PyObject* v) {
    st::GroupCell& c = cell(self);
    const auto m = mask_arg<7>(v, "v", "optimization_mask must have 7 entries.");
    py::borrow_write(c)->optimization_mask = m;
}

// Shared by the methods that take a channel; an unknown name raises a ValueError that quotes it.
st::Channel channel_arg(PyObject* o) {
    const std::string name = py::to_string(o, "channel");
    auto c = st::channel_from_name(name);
    if (!c) py::raise_value_error(qv::format("unknown error channel '{}'", name));
    return *c;
}

template <st::Channel C>
py::Ref get_type(PyObject* self) { return py::from_i64(st::code_of(py::borrow_read(cell(self))->error_type(C))); }
template <st::Channel C>
void set_type(PyObject* self, PyObject* v) {
    st::GroupCell& c = cell(self);
    // The integer code must be one that error_type_from_i32 accepts before the group is written.
    const st::ErrorType t = py::unwrap(st::error_type_from_i32(py::to_i32(v, "v")));
    py::borrow_write(c)->error_type(C) = t;
}
// Built fresh from the params' JSON form, so editing the returned dict leaves the group unchanged.
template <st::Channel C>
py::Ref get_params(PyObject* self) { return py::json_to_py(py::borrow_read(cell(self))->error_params(C).to_json()); }

constexpr char kGroupErrorTypeSignature[] = "error_type($self, channel)";

// error_type and error_type_get behave identically. The channel name is checked before the read
// borrow is taken.
py::Ref group_error_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupErrorTypeSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    st::GroupCell& c = cell(self);
    const st::Channel ch = channel_arg(a[0]);
    return py::from_i64(st::code_of(py::borrow_read(c)->error_type(ch)));
}
constexpr char kGroupErrorTypeGetSignature[] = "error_type_get($self, channel)";

py::Ref group_error_type_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupErrorTypeGetSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    st::GroupCell& c = cell(self);
    const st::Channel ch = channel_arg(a[0]);
    return py::from_i64(st::code_of(py::borrow_read(c)->error_type(ch)));
}

constexpr char kGroupSetErrorTypeSignature[] = "set_error_type($self, channel, value)";

py::Ref group_set_error_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupSetErrorTypeSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Unlike the property setters, this takes the write borrow first and holds it while the
    // arguments convert. The code is checked before the channel name, so when both are bad, the
    // code's error is the one raised.
    auto w = py::borrow_write(cell(self));
    const std::string channel = py::to_string(a[0], "channel");
    const st::ErrorType t = py::unwrap(st::error_type_from_i32(py::to_i32(a[1], "value")));
    auto ch = st::channel_from_name(channel);
    if (!ch) py::raise_value_error(qv::format("unknown error channel '{}'", channel));
    w->error_type(*ch) = t;
    return py::Ref::borrow(Py_None);
}

// Shared by error_params and params_dict, which therefore return the same dict.
py::Ref params_of(PyObject* self, PyObject* channel) {
    st::GroupCell& c = cell(self);
    const st::Channel ch = channel_arg(channel);
    return py::json_to_py(py::borrow_read(c)->error_params(ch).to_json());
}
constexpr char kGroupErrorParamsSignature[] = "error_params($self, channel)";

py::Ref group_error_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupErrorParamsSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return params_of(self, a[0]);
}
constexpr char kGroupParamsDictSignature[] = "params_dict($self, channel)";

py::Ref group_params_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupParamsDictSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    return params_of(self, a[0]);
}

constexpr char kGroupSetErrorParamsSignature[] = "set_error_params($self, channel, params)";

py::Ref group_set_error_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupSetErrorParamsSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Checks run in the order: channel is a str, params is a dict, params has a valid shape,
    // channel name is known. The group is written only after all of them pass, so any failure
    // leaves it unchanged.
    auto w = py::borrow_write(cell(self));
    const std::string channel = py::to_string(a[0], "channel");
    py::require_dict(a[1], "params");
    auto p = st::ErrorParams::deserialize(py::py_to_json(a[1]));
    if (!p.ok()) py::raise_value_error(qv::format("set_error_params: malformed params ({})", p.error().message));
    auto ch = st::channel_from_name(channel);
    if (!ch) py::raise_value_error(qv::format("unknown error channel '{}'", channel));
    w->error_params(*ch) = *p;
    return py::Ref::borrow(Py_None);
}

constexpr char kGroupValidateSignature[] = "validate($self)";

py::Ref group_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupValidateSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    const st::Issues issues = py::borrow_read(cell(self))->validate();
    // The group is only read; issue_texts turns its issues into texts.
    return issue_texts(issues);
}

constexpr char kGroupCloneGroupSignature[] = "clone_group($self)";

py::Ref group_clone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupCloneGroupSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    // The Group value is copied under the read borrow into a new cell. The result is a plain Group
    // even when self is a subclass, because new_group uses the registered base type.
    return new_group(st::make_shared_group(*py::borrow_read(cell(self))));
}

// An integer of a property map in the signed 32-bit range; a value outside
// it is refused rather than narrowed to its low bits.
std::optional<std::int32_t> int32_value(const qv::json::Value& v) {
    // Negatives come from neg_int, and non-negatives from uint capped at INT32_MAX. So 7 gives 7
    // and -5 gives -5, while 3000000000 and -3000000000 both give nullopt.
    std::int64_t x = 0;
    if (auto n = v.neg_int()) x = *n;
    else if (auto u = v.uint(); u && *u <= static_cast<std::uint64_t>(INT32_MAX)) x = static_cast<std::int64_t>(*u);
    else return std::nullopt;
    if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(x);
}

template <std::size_t N>
bool read_mask(const qv::json::Value& v, std::array<std::int32_t, N>& out) {
    const auto* items = v.array_items();
    if (items == nullptr || items->size() != N) return false;
    // Filled in a temporary and assigned only when all N entries are valid, so a malformed mask
    // leaves the previous one in place.
    std::array<std::int32_t, N> m{};
    for (std::size_t i = 0; i < N; ++i) {
        auto x = int32_value((*items)[i]);
        if (!x) return false;
        m[i] = *x;
    }
    out = m;
    return true;
}

// One entry of set_properties, or the note why it was refused.
std::optional<std::string> apply_group_property(st::Group& g, std::string_view key, const qv::json::Value& v) {
    // Keys are tried in this order: the seven numbers, group_name, the two masks, then per-channel
    // keys such as thickness_error_type or n_error_params. A key that matches none of them yields
    // the unknown-attribute note.
    for (std::size_t i = 0; i < 7; ++i) {
        if (key == kNumberNames[i]) {
            auto x = v.number();
            if (!x) return qv::format("ignoring non-numeric '{}'.", key);
            g.*kNumbers[i] = *x;
            return std::nullopt;
        }
    }
    if (key == "group_name") {
        const auto* s = v.string();
        if (s == nullptr) return std::string("ignoring non-string 'group_name'.");
        g.group_name.assign(s->data(), s->size());
        return std::nullopt;
    }
    if (key == "error_mask") {
        if (!read_mask(v, g.error_mask)) return std::string("ignoring malformed 'error_mask'.");
        return std::nullopt;
    }
    if (key == "optimization_mask") {
        if (!read_mask(v, g.optimization_mask)) return std::string("ignoring malformed 'optimization_mask'.");
        return std::nullopt;
    }
    for (const char* ch : {"thickness", "n", "k", "roughness", "inh_delta", "interface"}) {
        const std::string type_key = std::string(ch) + "_error_type";
        const std::string params_key = std::string(ch) + "_error_params";
        // Dereferenced without a check, so each name in this list must be one that
        // channel_from_name accepts.
        const st::Channel c = *st::channel_from_name(ch);
        if (key == type_key) {
            auto code = int32_value(v);
            // A code outside int32 is turned into a failed result, so it gets the same "unknown"
            // note as an int32 code that names no error type.
            auto t = code ? st::error_type_from_i32(*code) : qv::Result<st::ErrorType>(qv::Error("out of range"));
            if (!t.ok()) return qv::format("unknown {}; ignoring.", key);
            g.error_type(c) = *t;
            return std::nullopt;
        }
        if (key == params_key) {
            auto p = st::ErrorParams::deserialize(v);
            if (!p.ok()) return qv::format("ignoring malformed '{}'.", key);
            g.error_params(c) = *p;
            return std::nullopt;
        }
    }
    return qv::format("ignoring unknown attribute '{}'.", key);
}

constexpr char kGroupSetPropertiesSignature[] = "set_properties($self, props)";

py::Ref group_set_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGroupSetPropertiesSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // The write borrow is held across all entries, and the whole dict converts to JSON first, so a
    // conversion failure raises before any entry applies.
    auto w = py::borrow_write(cell(self));
    py::require_dict(a[0], "props");
    const qv::json::Value props = py::py_to_json(a[0]);
    std::vector<std::string> notes;
    // Entries apply one by one. A refused entry is skipped with a note while the rest stay
    // applied, so one call can change the group partly.
    for (const auto& [key, value] : *props.members()) {
        if (auto note = apply_group_property(*w, std::string_view(key.data(), key.size()), value)) {
            notes.push_back("Group.set_properties: " + *note);
        }
    }
    // Warnings are emitted only after every entry has been tried, one warning per note.
    for (const std::string& note : notes) py::emit_warnings("Group", std::span<const std::string>(&note, 1));
    return py::Ref::borrow(Py_None);
}

py::Ref group_repr(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // Only the name and thick_factor (to three decimals) appear, e.g. Group(name='A',
    // thick_factor=1.000).
    return py::from_string("Group(name='" + r->group_name + "', thick_factor=" + qv::fmt_fixed(r->thick_factor, 3) +
                           ")");
}

PyMethodDef* group_methods() {
    static const PyMethodDef own[] = {
        *py::method_def("error_type", py::entry<group_error_type>, kGroupErrorTypeSignature, nullptr),
        *py::method_def("error_type_get", py::entry<group_error_type_get>, kGroupErrorTypeGetSignature, nullptr),
        *py::method_def("set_error_type", py::entry<group_set_error_type>, kGroupSetErrorTypeSignature,
                        nullptr),
        *py::method_def("error_params", py::entry<group_error_params>, kGroupErrorParamsSignature, nullptr),
        *py::method_def("params_dict", py::entry<group_params_dict>, kGroupParamsDictSignature, nullptr),
        *py::method_def("set_error_params", py::entry<group_set_error_params>,
                        kGroupSetErrorParamsSignature, nullptr),
        *py::method_def("validate", py::entry<group_validate>, kGroupValidateSignature,
                        "Validate factor domains; warnings carry the `warning:` prefix."),
        *py::method_def("clone_group", py::entry<group_clone>, kGroupCloneGroupSignature, nullptr),
        *py::method_def("set_properties", py::entry<group_set_properties>, kGroupSetPropertiesSignature, nullptr),
        group_get_state_method(),
        group_get_properties_method(),
        group_from_state_method(),
    };
    // Built once: the type keeps pointers into the table.
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t(std::begin(own), std::end(own));
        // The draw methods are appended after the group's own methods.
        const auto more = group_draw_methods();
        t.insert(t.end(), more.begin(), more.end());
        // The null entry ends the table for CPython; group_draw_methods supplies no sentinel of
        // its own.
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table.data();
}

#define QV_RW(name, get, set) {name, py::getter_slot<get>, py::property_setter<set>, nullptr, nullptr}
#define QV_RO(name, get) {name, py::getter_slot<get>, nullptr, nullptr, nullptr}
// Each channel gets a read-write error-type code and a read-only params property. Params change
// through set_error_params or set_properties.
#define QV_CHANNEL(prefix, C)                                                      \
    QV_RW(prefix "_error_type", get_type<st::Channel::C>, set_type<st::Channel::C>), \
        QV_RO(prefix "_error_params", get_params<st::Channel::C>)

// Static and null-terminated; handed to the type as its getset table.
PyGetSetDef group_getset[] = {
    QV_RO("group_name", get_name),
    QV_RW("thick_factor", get_number<0>, set_number<0>),
    QV_RW("thick_summand", get_number<1>, set_number<1>),
    QV_RW("n_factor", get_number<2>, set_number<2>),
    QV_RW("k_factor", get_number<3>, set_number<3>),
    QV_RW("inh_delta_summand", get_number<4>, set_number<4>),
    QV_RW("roughness_summand", get_number<5>, set_number<5>),
    QV_RW("interface_summand", get_number<6>, set_number<6>),
    QV_RO("nk_factor", get_nk_factor),
    QV_RW("error_mask", get_error_mask, set_error_mask),
    QV_RW("optimization_mask", get_opt_mask, set_opt_mask),
    QV_CHANNEL("thickness", Thickness),
    QV_CHANNEL("n", N),
    QV_CHANNEL("k", K),
    QV_CHANNEL("inh_delta", InhDelta),
    QV_CHANNEL("roughness", Roughness),
    QV_CHANNEL("interface", Interface),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QV_CHANNEL
#undef QV_RW
#undef QV_RO

}  // namespace

std::vector<std::int32_t> int32_sequence(PyObject* v, const char* param) {
    // A str is also a sequence, but it is refused. The object is copied into a tuple first, and
    // the values are read from that snapshot.
    if (PyUnicode_Check(v) || !PySequence_Check(v)) py::raise_unexpected_type(v, "a sequence of int", param);
    py::Ref seq = py::check_ref(PySequence_Tuple(v));
    const Py_ssize_t n = PyTuple_Size(seq.get());
    std::vector<std::int32_t> values;
    for (Py_ssize_t i = 0; i < n; ++i) values.push_back(py::to_i32(PyTuple_GetItem(seq.get(), i), param));
    return values;
}

PyObject* group_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    // Created once through the OnceCell. The first call also stores the type in g_group_type for
    // is_group and new_group.
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<group_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<GroupHandle>)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<group_repr>)},
            {Py_tp_methods, group_methods()},
            {Py_tp_getset, group_getset},
            {Py_tp_doc, const_cast<char*>(QV_GROUP_SIGNATURE "\n--\n\n")},
            {0, nullptr},
        };
        // A base type: the film and group inputs take subclasses too.
        static PyType_Spec spec = {"quorvel._quorvel._structure.Group", py::boxed_size<GroupHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        // The new reference is kept by the static rather than dropped.
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_group_type = t;
        return t;
    });
}

bool is_group(PyObject* o) {
    // PyObject_TypeCheck also accepts subclasses of Group.
    return g_group_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_group_type));
}

void require_group(PyObject* o, const char* param) {
    if (!is_group(o)) py::raise_wrong_type(o, "Group", param);
}

// Unlike cell, this checks the type first. The shared cell is returned by value, so the caller
// holds the same cell as the object.
st::SharedGroup group_cell(PyObject* o, const char* param) {
    require_group(o, param);
    GroupHandle& h = py::unbox<GroupHandle>(o);
    h.thread.check("Group");
    return h.cell;
}

py::Ref new_group(st::SharedGroup c) {
    // Fails with an internal error if the type has not been created yet.
    if (g_group_type == nullptr) throw qv::InternalError("Group type used before registration");
    return py::box<GroupHandle>(reinterpret_cast<PyTypeObject*>(g_group_type), GroupHandle{std::move(c), {}});
}

namespace {
// Initializing this constant adds a registrar that creates the type for the module and adds it
// there.
const bool group_registered =
    add_structure_registrar(kSlotGroup, [](PyObject* m) { py::add_object(m, group_type(m)); });
}  // namespace

}  // namespace quorvel_bind
