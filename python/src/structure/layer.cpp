// The `Layer` class: one coating row, copied into and out of structures. Every
// change that the layer rules judge is applied to a copy first (the probe) and
// stored only when the rules find no blocking issue; their warnings go to
// Python's warnings module.
#include <cstring>

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/format.hpp"
#include "structure/layer_state.hpp"
#include "structure/gradient_args.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace st = qv::structure;

namespace {

using LayerCell = qv::BorrowCell<st::Layer>;

// Set only inside layer_type when the type object is built. Until then is_layer answers false for
// every object and new_layer throws InternalError, so both depend on registration having run.
PyObject* g_layer_type = nullptr;

// Gives the BorrowCell held inside a boxed Layer without checking the object's type, so self must
// already be a Layer instance. Callers take a read or write borrow on the cell rather than
// touching the stored layer directly.
LayerCell& cell(PyObject* self) { return py::unbox<LayerCell>(self); }

// Blocking issues raise ValueError with their messages joined by one blank;
// otherwise the warnings are emitted (a raising filter refuses the change).
void gate_layer(const st::Layer& probe) {
    // Every issue is sorted by its warning flag. For example, blocking issues "a." and "b." plus
    // one warning raise ValueError with "a. b.", and that warning is never emitted because the
    // raise comes first.
    const st::Issues issues = probe.property_issues("Layer");
    std::string blocking;
    std::vector<std::string> warnings;
    for (const st::ValidationIssue& i : issues) {
        if (i.warning) {
            warnings.push_back(i.message);
        } else {
            // The blank goes only between messages, so a single blocking issue keeps its text
            // unchanged.
            if (!blocking.empty()) blocking += " ";
            blocking += i.message;
        }
    }
    // Throwing here means the caller never reaches its store step. A probe that fails leaves the
    // stored layer as it was, and a new layer is never boxed.
    if (!blocking.empty()) py::raise_value_error(blocking);
    // Warnings are emitted only once nothing blocks. They still run before the caller stores, so a
    // warnings filter that raises also prevents the change.
    py::warn_each(warnings);
}

// Turns a raw integer code into the enum. A code the core converter rejects surfaces as a Python
// exception through py::unwrap.
st::RoughnessType rough_code(std::int32_t code) { return py::unwrap(st::roughness_type_from_i32(code)); }
st::LayerType layer_code(std::int32_t code) { return py::unwrap(st::layer_type_from_i32(code)); }

// Serves both as the argument parser's signature and as the text-signature prefix of the type's
// doc slot. Its parameter order must match the a[i] indices read in layer_new.
#define QV_LAYER_SIGNATURE                                                                                      \
    "Layer(thickness=1.0, material_name=\"\", coherent=True, roughness=0.0, rough_type=0, inhomogen=False, "   \
    "inh_delta=0.1, interface=False, interface_thickness=0.0, optimize=True, needle=True, layer_type=1, "       \
    "inh_mode=None, gradient=None)"

py::Ref layer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_LAYER_SIGNATURE);
    // Fourteen slots, one per signature parameter. a.given(i) tells whether the caller supplied
    // one, so omitted fields keep the defaults of a default-built st::Layer.
    auto a = py::bind_tuple<14>(sig, args, kwargs);
    st::Layer l;
    if (a.given(0)) l.thickness = py::to_f64(a[0], "thickness");
    if (a.given(1)) l.material_name = py::to_string(a[1], "material_name");
    if (a.given(2)) l.coherent = py::to_bool(a[2], "coherent");
    if (a.given(3)) l.roughness = py::to_f64(a[3], "roughness");
    // The two type codes are read as plain integers here and turned into enums only after every
    // other argument is converted. A wrong type in a later argument is therefore reported before
    // an unknown code. The defaults 0 and 1 mirror the signature.
    const std::int32_t rough = a.given(4) ? py::to_i32(a[4], "rough_type") : 0;
    if (a.given(5)) l.inhomogen = py::to_bool(a[5], "inhomogen");
    if (a.given(6)) l.inh_delta = py::to_f64(a[6], "inh_delta");
    if (a.given(7)) l.interface = py::to_bool(a[7], "interface");
    if (a.given(8)) l.interface_thickness = py::to_f64(a[8], "interface_thickness");
    if (a.given(9)) l.optimize = py::to_bool(a[9], "optimize");
    if (a.given(10)) l.needle = py::to_bool(a[10], "needle");
    const std::int32_t ltype = a.given(11) ? py::to_i32(a[11], "layer_type") : 1;
    // inh_mode and gradient are passed to their readers without a given() check, so those readers
    // decide what an absent or None value means.
    l.inh_mode = read_inh_mode(a[12], "inh_mode");
    l.gradient = read_gradient(a[13], "gradient");
    l.rough_type = rough_code(rough);
    l.layer_type = layer_code(ltype);
    // The complete new layer is judged before boxing, so a blocking issue means no object is
    // created at all.
    gate_layer(l);
    return py::box<LayerCell>(type, std::move(l));
}

// ---- properties

template <double st::Layer::*F>
py::Ref get_f64(PyObject* self) {
    // The pointer-to-member template parameter lets one getter body serve every double field
    // listed in the getset table. The read borrow lives only for the copy of the value.
    auto r = py::borrow_read(cell(self));
    return py::from_f64((*r).*F);
}
template <bool st::Layer::*F>
py::Ref get_bool(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    return py::from_bool((*r).*F);
}
// A field the layer rules judge: probe, gate, store.
template <class V, V st::Layer::*F>
void store_checked(PyObject* self, V value) {
    // The write borrow is taken before the copy, so nothing else can change the layer between
    // probing and storing. If gate_layer throws, the assignment below never runs and the old value
    // stays.
    auto w = py::borrow_write(cell(self));
    st::Layer probe = *w;
    probe.*F = std::move(value);
    gate_layer(probe);
    *w = std::move(probe);
}
template <double st::Layer::*F>
void set_checked_f64(PyObject* self, PyObject* v) {
    // Every double property in the getset table uses this checked setter: thickness, roughness,
    // inh_delta and interface_thickness.
    store_checked<double, F>(self, py::to_f64(v, "v"));
}
template <bool st::Layer::*F>
void set_bool(PyObject* self, PyObject* v) {
    // Converts before taking the borrow, so a bad value never holds the write borrow. The field is
    // stored without gate_layer; the table uses this for coherent, interface, optimize and needle.
    const bool x = py::to_bool(v, "v");
    auto w = py::borrow_write(cell(self));
    (*w).*F = x;
}
// inhomogen is the one boolean property that goes through the probe and gate path.
void set_inhomogen(PyObject* self, PyObject* v) { store_checked<bool, &st::Layer::inhomogen>(self, py::to_bool(v, "v")); }

py::Ref get_material(PyObject* self) { return py::from_string(py::borrow_read(cell(self))->material_name); }
void set_material(PyObject* self, PyObject* v) {
    // The material name is converted before borrowing and stored without any rule check.
    std::string name = py::to_string(v, "v");
    auto w = py::borrow_write(cell(self));
    w->material_name = std::move(name);
}
py::Ref get_rough_type(PyObject* self) { return py::from_i64(st::code_of(py::borrow_read(cell(self))->rough_type)); }
void set_rough_type(PyObject* self, PyObject* v) {
    const std::int32_t code = py::to_i32(v, "v");
    auto w = py::borrow_write(cell(self));
    // An unknown code throws from rough_code before the assignment, leaving the field unchanged. A
    // valid code is stored without gate_layer.
    w->rough_type = rough_code(code);
}
py::Ref get_layer_type(PyObject* self) { return py::from_i64(st::code_of(py::borrow_read(cell(self))->layer_type)); }
void set_layer_type(PyObject* self, PyObject* v) {
    const std::int32_t code = py::to_i32(v, "v");
    auto w = py::borrow_write(cell(self));
    // Same pattern as set_rough_type: an unknown code leaves the layer untouched, and a valid one
    // is stored unchecked.
    w->layer_type = layer_code(code);
}
py::Ref get_gradient(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // With no gradient the getter returns None. Otherwise it returns the spec's JSON form rebuilt
    // as Python objects, and a failing to_json raises through unwrap.
    if (!r->gradient) return py::Ref::borrow(Py_None);
    return py::json_to_py(py::unwrap(r->gradient->to_json()));
}
void set_gradient(PyObject* self, PyObject* v) {
    // read_gradient produces the optional value, and the whole layer with it is gated before
    // storing.
    store_checked<std::optional<st::GradientSpec>, &st::Layer::gradient>(self, read_gradient(v, "v"));
}
py::Ref get_inh_mode(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // Only the RateCapped variant is exposed, as {"RateCapped": {"rate": ..., "ref_thickness":
    // ..., "cap": ...}}. Any other mode reads as None.
    const auto* rc = std::get_if<st::InhMode::RateCapped>(&r->inh_mode.mode);
    if (rc == nullptr) return py::Ref::borrow(Py_None);
    py::Ref body = py::check_ref(PyDict_New());
    const std::pair<const char*, double> fields[] = {{"rate", rc->rate}, {"ref_thickness", rc->ref_thickness}, {"cap", rc->cap}};
    for (const auto& [k, x] : fields) {
        py::Ref val = py::from_f64(x);
        py::check_status(PyDict_SetItemString(body.get(), k, val.get()));
    }
    py::Ref out = py::check_ref(PyDict_New());
    py::check_status(PyDict_SetItemString(out.get(), "RateCapped", body.get()));
    return out;
}
// The count is computed by the core from the whole layer, not kept as a field.
py::Ref get_sub_layer_count(PyObject* self) { return py::from_u64(st::sub_layer_count(*py::borrow_read(cell(self)))); }
py::Ref get_mask(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // There are four 0/1 entries: the first is always 1, then coherent, inhomogen, and whether
    // rough_type is anything but None. For example, a coherent, homogeneous layer with rough_type
    // None gives [1, 1, 0, 0].
    const long entries[] = {1, r->coherent ? 1 : 0, r->inhomogen ? 1 : 0, r->rough_type != st::RoughnessType::None ? 1 : 0};
    py::Ref out = py::check_ref(PyList_New(4));
    // PyList_SetItem steals the reference, hence the release().
    for (Py_ssize_t i = 0; i < 4; ++i) py::check_status(PyList_SetItem(out.get(), i, py::from_i64(entries[i]).release()));
    return out;
}

// ---- methods

py::Ref pair_of(PyObject* self) {
    // Builds the (material_name, thickness) tuple that both as_pair and __call__ return.
    auto r = py::borrow_read(cell(self));
    py::Ref name = py::from_string(r->material_name);
    py::Ref d = py::from_f64(r->thickness);
    return py::check_ref(PyTuple_Pack(2, name.get(), d.get()));
}

constexpr char kLayerAsPairSignature[] = "as_pair($self)";

py::Ref layer_as_pair(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerAsPairSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return pair_of(self);
}

constexpr char kLayerCallSignature[] = "__call__($self)";

PyObject* layer_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // The slot is noexcept. py::guard runs the body and takes nullptr as the failure result.
    // tp_call receives a tuple and a dict, hence bind_tuple rather than bind.
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const py::Signature sig(kLayerCallSignature);
        py::bind_tuple<0>(sig, args, kwargs);
        return pair_of(self).release();
    });
}

py::Ref layer_repr(PyObject* self) {
    auto r = py::borrow_read(cell(self));
    // Both numbers are fixed to two decimals. For example, thickness 100 with roughness 0.5 and
    // optimize on gives Layer(mat='a', d=100.00nm, rough=0.50nm, opt=True).
    return py::from_string("Layer(mat='" + r->material_name + "', d=" + qv::fmt_fixed(r->thickness, 2) +
                           "nm, rough=" + qv::fmt_fixed(r->roughness, 2) + "nm, opt=" +
                           (r->optimize ? "True" : "False") + ")");
}

// Shared by get_state and get_properties, so the two methods return the same mapping.
py::Ref state_of(PyObject* self) { return py::json_to_py(py::unwrap(st::layer_to_state(*py::borrow_read(cell(self))))); }

constexpr char kLayerGetStateSignature[] = "get_state($self)";

py::Ref layer_get_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerGetStateSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return state_of(self);
}

constexpr char kLayerGetPropertiesSignature[] = "get_properties($self)";

py::Ref layer_get_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerGetPropertiesSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return state_of(self);
}

constexpr char kLayerFromStateSignature[] = "from_state(state)";

// This is a static method, so no self is used. The state must be a dict; a parse failure raises
// through unwrap, and the parsed layer is gated before new_layer boxes it.
py::Ref layer_from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerFromStateSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    py::require_dict(a[0], "state");
    st::Layer l = py::unwrap(st::layer_from_state(py::py_to_json(a[0])));
    gate_layer(l);
    return new_layer(std::move(l));
}

// One entry of set_properties applied to the probe, or the note why not.
std::optional<std::string> apply_property(st::Layer& p, std::string_view key, const qv::json::Value& v) {
    // Each helper returns nullopt after writing the field, or a note naming the key. A value of
    // the wrong kind leaves the probe's field untouched.
    auto number = [&](double& field) -> std::optional<std::string> {
        if (auto x = v.number()) {
            field = *x;
            return std::nullopt;
        }
        return qv::format("ignoring non-numeric '{}'.", key);
    };
    auto boolean = [&](bool& field) -> std::optional<std::string> {
        if (auto b = v.boolean()) {
            field = *b;
            return std::nullopt;
        }
        return qv::format("ignoring non-bool '{}'.", key);
    };
    // Accepts negative integers, and unsigned ones up to INT64_MAX. A value such as 2^63, or a
    // non-integral number, gives nullopt and becomes a non-integer note.
    auto integer = [&]() -> std::optional<std::int64_t> {
        if (auto n = v.neg_int()) return *n;
        if (auto u = v.uint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
        return std::nullopt;
    };
    if (key == "coherent") return boolean(p.coherent);
    if (key == "inh_delta") return number(p.inh_delta);
    if (key == "inhomogen") return boolean(p.inhomogen);
    if (key == "interface") return boolean(p.interface);
    if (key == "interface_thickness") return number(p.interface_thickness);
    if (key == "needle") return boolean(p.needle);
    if (key == "optimize") return boolean(p.optimize);
    if (key == "roughness") return number(p.roughness);
    if (key == "thickness") return number(p.thickness);
    // The dict key is "material", while the field it sets is material_name.
    if (key == "material") {
        if (const auto* s = v.string()) {
            p.material_name.assign(s->data(), s->size());
            return std::nullopt;
        }
        return std::string("ignoring non-string 'material'.");
    }
    // An unknown code here yields a note instead of raising, unlike the rough_type and layer_type
    // property setters.
    if (key == "layer_type" || key == "rough_type") {
        const auto code = integer();
        if (!code) return qv::format("ignoring non-integer '{}'.", key);
        if (key == "layer_type") {
            auto t = st::layer_type_from_i64(*code);
            if (!t.ok()) return qv::format("unknown layer_type {}; ignoring.", *code);
            p.layer_type = *t;
        } else {
            auto t = st::roughness_type_from_i64(*code);
            if (!t.ok()) return qv::format("unknown rough_type {}; ignoring.", *code);
            p.rough_type = *t;
        }
        return std::nullopt;
    }
    // Any other key is skipped with a note, so one bad entry never stops the rest from applying.
    return qv::format("ignoring unknown attribute '{}'.", key);
}

constexpr char kLayerSetPropertiesSignature[] = "set_properties($self, props)";

py::Ref layer_set_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerSetPropertiesSignature);
    // All entries go onto a single probe, and the rules judge their combined result once. For
    // example, {"thickness": 50, "foo": 1} stores thickness 50 and warns "Layer.set_properties:
    // ignoring unknown attribute 'foo'."
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    py::require_dict(a[0], "props");
    auto w = py::borrow_write(cell(self));
    const qv::json::Value props = py::py_to_json(a[0]);
    st::Layer probe = *w;
    std::vector<std::string> notes;
    // members() is dereferenced on the strength of require_dict above.
    for (const auto& [key, value] : *props.members()) {
        if (auto note = apply_property(probe, std::string_view(key.data(), key.size()), value)) {
            notes.push_back("Layer.set_properties: " + *note);
        }
    }
    // A blocking issue discards every entry of the call, not just the offending one.
    gate_layer(probe);
    *w = std::move(probe);
    // Notes are emitted after the store, so a warnings filter that raises on a note cannot undo
    // the change already made.
    py::emit_warnings("Layer", notes);
    return py::Ref::borrow(Py_None);
}

constexpr char kLayerCloneLayerSignature[] = "clone_layer($self)";

py::Ref layer_clone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLayerCloneLayerSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    // The boxed result is a separate copy of the stored value; later edits to either object do not
    // reach the other.
    return new_layer(*py::borrow_read(cell(self)));
}

PyMethodDef* layer_methods() {
    // Built once, on the first call. from_state carries METH_STATIC, so it is called on the class.
    static PyMethodDef methods[] = {
        *py::method_def("as_pair", py::entry<layer_as_pair>, kLayerAsPairSignature, nullptr),
        *py::method_def("get_state", py::entry<layer_get_state>, kLayerGetStateSignature, nullptr),
        *py::method_def("get_properties", py::entry<layer_get_properties>, kLayerGetPropertiesSignature, nullptr),
        *py::method_def("from_state", py::entry<layer_from_state>, kLayerFromStateSignature, nullptr, METH_STATIC),
        *py::method_def("set_properties", py::entry<layer_set_properties>, kLayerSetPropertiesSignature, nullptr),
        *py::method_def("clone_layer", py::entry<layer_clone>, kLayerCloneLayerSignature, nullptr),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// Getset entries with no setter make assignment raise AttributeError, as Python does for read-only
// descriptors.
#define QV_RW(name, get, set) {name, py::getter_slot<get>, py::property_setter<set>, nullptr, nullptr}
#define QV_RO(name, get) {name, py::getter_slot<get>, nullptr, nullptr, nullptr}

PyGetSetDef layer_getset[] = {
    QV_RW("thickness", get_f64<&st::Layer::thickness>, set_checked_f64<&st::Layer::thickness>),
    QV_RW("material", get_material, set_material),
    QV_RW("coherent", get_bool<&st::Layer::coherent>, set_bool<&st::Layer::coherent>),
    QV_RW("roughness", get_f64<&st::Layer::roughness>, set_checked_f64<&st::Layer::roughness>),
    QV_RW("rough_type", get_rough_type, set_rough_type),
    QV_RW("inhomogen", get_bool<&st::Layer::inhomogen>, set_inhomogen),
    QV_RW("inh_delta", get_f64<&st::Layer::inh_delta>, set_checked_f64<&st::Layer::inh_delta>),
    QV_RW("interface", get_bool<&st::Layer::interface>, set_bool<&st::Layer::interface>),
    QV_RW("interface_thickness", get_f64<&st::Layer::interface_thickness>,
          set_checked_f64<&st::Layer::interface_thickness>),
    QV_RW("optimize", get_bool<&st::Layer::optimize>, set_bool<&st::Layer::optimize>),
    QV_RW("needle", get_bool<&st::Layer::needle>, set_bool<&st::Layer::needle>),
    QV_RW("layer_type", get_layer_type, set_layer_type),
    QV_RW("gradient", get_gradient, set_gradient),
    QV_RO("inh_mode", get_inh_mode),
    QV_RO("sub_layer_count", get_sub_layer_count),
    QV_RO("mask", get_mask),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QV_RW
#undef QV_RO

}  // namespace

// OnceCell makes a repeated call return the same type object. Creation also records g_layer_type
// for the lookups below.
PyObject* layer_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<layer_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<LayerCell>)},
            {Py_tp_call, reinterpret_cast<void*>(&layer_call)},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<layer_repr>)},
            {Py_tp_methods, layer_methods()},
            {Py_tp_getset, layer_getset},
            // The signature alone: the class has no doc text of its own.
            {Py_tp_doc, const_cast<char*>(QV_LAYER_SIGNATURE "\n--\n\n")},
            {0, nullptr},
        };
        // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Layer.
        static PyType_Spec spec = {"quorvel._quorvel._structure.Layer", py::boxed_size<LayerCell>(), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_layer_type = t;
        return t;
    });
}

bool is_layer(PyObject* o) {
    return g_layer_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_layer_type));
}

// Raises a wrong-type error naming param, and otherwise returns a copy of the stored layer.
st::Layer layer_value(PyObject* o, const char* param) {
    if (!is_layer(o)) py::raise_wrong_type(o, "Layer", param);
    return *py::borrow_read(cell(o));
}

// Used by from_state and clone_layer, which have only a layer value, not a type object.
py::Ref new_layer(st::Layer layer) {
    if (g_layer_type == nullptr) throw qv::InternalError("Layer type used before registration");
    return py::box<LayerCell>(reinterpret_cast<PyTypeObject*>(g_layer_type), std::move(layer));
}

std::string prefixed(const st::ValidationIssue& issue) {
    // Only warnings gain the "warning: " prefix; blocking messages pass through unchanged.
    return issue.warning ? "warning: " + issue.message : issue.message;
}

// Builds one string per issue, in input order; empty input gives an empty list.
py::Ref issue_texts(std::span<const st::ValidationIssue> issues) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::ValidationIssue& i : issues) {
        py::Ref t = py::from_string(prefixed(i));
        py::check_status(PyList_Append(out.get(), t.get()));
    }
    return out;
}

namespace {
// Runs during static initialisation and only records the registrar under kSlotLayer; the type is
// created and added when that registrar is later called with the module.
const bool layer_registered =
    add_structure_registrar(kSlotLayer, [](PyObject* m) { py::add_object(m, layer_type(m)); });
}  // namespace

}  // namespace quorvel_bind
