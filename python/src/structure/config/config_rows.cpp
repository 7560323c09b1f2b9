// The config row classes of the `_structure` submodule (MaterialDefinition,
// LayerConfig, GroupConfig, BlockConfig, NamedStructureConfig): each built
// from one dict, read strictly and validated, so an object exists only for a
// record the loaders accept; and the document gate and the state-map schema
// check.
#include <string>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/containers.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/slots.hpp"
#include "config/gate.hpp"
#include "config/material_def.hpp"
#include "config/structure_cfg.hpp"
#include "core/format.hpp"
#include "core/json/json.hpp"
#include "structure/state_version.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace {

namespace cfg = qv::config;
namespace json = qv::json;

// How each class reads, writes and checks its record; the class's texts
// (qualified name, signature, doc) follow from its name.
struct MaterialRow {
    using Rec = cfg::MaterialDef;
    // The Python class name; row_signature and row_type derive the constructor signature, the doc
    // text and the qualified name from it.
    static constexpr const char* kName = "MaterialDefinition";
    // The slot under which add_row_class hands this class's registrar to add_structure_registrar.
    static constexpr int kSlot = kSlotMaterialDefinition;
    static json::Value write(const Rec& r) { return r.to_json(); }
};
struct LayerRowClass {
    using Rec = cfg::LayerRow;
    static constexpr const char* kName = "LayerConfig";
    static constexpr int kSlot = kSlotLayerConfig;
    // Unlike MaterialDef, LayerRow's to_json goes through py::unwrap, so a failure there is raised
    // from to_dict as a Python exception.
    static json::Value write(const Rec& r) { return py::unwrap(r.to_json()); }
};
struct GroupRowClass {
    using Rec = cfg::GroupRow;
    static constexpr const char* kName = "GroupConfig";
    static constexpr int kSlot = kSlotGroupConfig;
    static json::Value write(const Rec& r) { return r.to_json(); }
};
struct BlockRowClass {
    using Rec = cfg::BlockCfg;
    static constexpr const char* kName = "BlockConfig";
    static constexpr int kSlot = kSlotBlockConfig;
    static json::Value write(const Rec& r) { return r.to_json(); }
};
struct StructureRowClass {
    using Rec = cfg::StructureCfg;
    static constexpr const char* kName = "NamedStructureConfig";
    static constexpr int kSlot = kSlotNamedStructureConfig;
    // StructureCfg's to_json is also unwrapped, so to_dict on a NamedStructureConfig can raise.
    static json::Value write(const Rec& r) { return py::unwrap(r.to_json()); }
};

// "Name(d)", the constructor's signature.
template <class C>
const std::string& row_signature() {
    // Built once per class on first use; the returned reference stays valid, so its c_str can feed
    // the static Signature and doc strings.
    static const std::string text = std::string(C::kName) + "(d)";
    return text;
}

template <class C>
py::Ref row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Parsed once per class; bind_tuple then takes exactly one argument, d, by position or
    // keyword.
    static const py::Signature sig(row_signature<C>().c_str());
    auto a = py::bind_tuple<1>(sig, args, kwargs);
    // Only objects that PyDict_Check accepts pass; any other mapping raises a conversion error
    // naming parameter d.
    if (!PyDict_Check(a[0])) py::raise_conversion_error(a[0], "PyDict", "d");
    const json::Value v = py::py_to_json(a[0]);
    json::Input in(v);
    // The dict goes to JSON first and is then read strictly by the record's own reader, the same
    // path the loaders use.
    auto rec = C::Rec::read(in);
    // A read failure becomes a ValueError prefixed "invalid config: "; validate runs only after a
    // successful read, so every boxed instance holds a record that passed both.
    if (!rec.ok()) py::raise_value_error("invalid config: " + rec.error().message);
    py::unwrap(rec.value().validate());
    // The record moves into the instance's storage; the dealloc_boxed slot in row_type frees it.
    return py::box<typename C::Rec>(type, std::move(rec).value());
}

template <class C>
py::Ref row_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("to_dict($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    // Each call serialises the boxed record through C::write and converts the JSON into fresh
    // Python objects, so edits to the returned dict never reach the record.
    return py::json_to_py(C::write(py::unbox<typename C::Rec>(self)));
}

template <class C>
py::Ref row_validate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("validate($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    // Runs the record's validate again; a failure raises, and success returns None.
    py::unwrap(py::unbox<typename C::Rec>(self).validate());
    return py::Ref::borrow(Py_None);
}

template <class C>
PyObject* row_type(PyObject* module) {
    // One type object per class C, created on the first call; later calls return it whatever
    // module they pass.
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        // The "Name(d)\n--\n\n" doc layout is the CPython convention that exposes the constructor
        // signature as __text_signature__.
        static const std::string doc = row_signature<C>() + "\n--\n\n";
        static const std::string qual_name = std::string("quorvel._quorvel._structure.") + C::kName;
        // Static because the type built from the spec keeps pointing at this table.
        static PyMethodDef methods[] = {
            py::method<row_to_dict<C>>("to_dict", "to_dict($self)", ""),
            py::method<row_validate<C>>("validate", "validate($self)", ""),
            {nullptr, nullptr, 0, nullptr},
        };
        // tp_new goes through the new_slot adapter around row_new; the doc pointer refers to the
        // static string, so it outlives the type.
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<row_new<C>>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<typename C::Rec>)},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        // The instance size comes from boxed_size for the record type; Py_TPFLAGS_IMMUTABLETYPE
        // stops attributes being set on the type itself.
        static PyType_Spec spec = {qual_name.c_str(), py::boxed_size<typename C::Rec>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        // check_ref raises if creation fails; release hands the new reference to the static cell,
        // which keeps it.
        return py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
    });
}

template <class C>
bool add_row_class() {
    // Registration only stores the callback; the type is built and added when the registrar runs
    // with the submodule.
    return add_structure_registrar(C::kSlot, [](PyObject* m) { py::add_object(m, row_type<C>(m)); });
}

// ---------------------------------------------------------------- gate_document

constexpr char kGateDocumentSignature[] = "gate_document(request_json)";

py::Ref gate_document(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kGateDocumentSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    // request_json must be a str; anything else raises naming that parameter.
    const std::string text = py::to_string(a[0], "request_json");
    // A repeated key is refused by name, as the loader refuses it.
    auto doc = json::parse_unique_keys(text);
    // A syntax error or a repeated key raises ValueError prefixed "program: invalid JSON: ".
    if (!doc.ok()) py::raise_value_error("program: invalid JSON: " + doc.error().message);
    // Version, kind, unknown-key and section checks all happen in cfg::gate_document; any refusal
    // is raised through unwrap.
    cfg::GatedDocument gated = py::unwrap(cfg::gate_document(doc.value()));
    py::Ref kind = py::from_string(gated.kind);
    // A document without a name yields None in the tuple's second place.
    py::Ref name = gated.name ? py::from_string(*gated.name) : py::Ref::borrow(Py_None);
    // The gated body is turned back into JSON text rather than Python objects, so the caller
    // parses it.
    py::Ref payload = py::from_string(json::to_text(gated.body));
    // PyTuple_Pack takes its own references, so the three Refs can release theirs on return.
    return py::check_ref(PyTuple_Pack(3, kind.get(), name.get(), payload.get()));
}

// ---------------------------------------------------------------- check_schema_version

constexpr char kCheckSchemaVersionSignature[] = "check_schema_version(state, what)";

py::Ref check_schema_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCheckSchemaVersionSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // state must pass PyDict_Check; what names the state in every later error message.
    if (!PyDict_Check(a[0])) py::raise_conversion_error(a[0], "PyDict", "state");
    const std::string what = py::to_string(a[1], "what");
    // Held: its __index__ may clear the state dict.
    const py::Ref tag = py::dict_item(a[0], "schema_version");
    // A missing key and an explicit None raise the same ValueError.
    if (!tag || tag.get() == Py_None) py::raise_value_error(what + ": missing schema_version tag (malformed state).");
    // Any integer-valued object (int, bool, NumPy integers) in 0 .. 2^32 - 1.
    unsigned long long version = 0;
    bool ok = false;
    // PyNumber_Index accepts only objects with __index__; a float or a str returns NULL here and
    // leaves ok false.
    if (PyObject* index = PyNumber_Index(tag.get())) {
        // A negative value makes PyLong_AsUnsignedLongLong set an error, so ok stays false; 2**32
        // converts to 4294967296, which fails the bound below.
        version = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
        ok = !PyErr_Occurred() && version <= 0xFFFFFFFFull;
    }
    if (!ok) {
        // Clears the pending TypeError or OverflowError so that only the ValueError below reaches
        // the caller.
        PyErr_Clear();
        py::raise_value_error(what + ": schema_version must be an integer.");
    }
    // The check sees a minimal state holding just the tag, so the rest of the Python dict never
    // enters it.
    json::Value state = json::Value::object();
    state.set("schema_version", static_cast<std::uint64_t>(version));
    py::unwrap(qv::structure::check_state_version(what, state));
    return py::Ref::borrow(Py_None);
}

// Runs during static initialisation; && short-circuits, so a false result skips every registration
// after it.
const bool config_registered =
    add_row_class<MaterialRow>() && add_row_class<LayerRowClass>() && add_row_class<GroupRowClass>() &&
    add_row_class<BlockRowClass>() && add_row_class<StructureRowClass>() &&
    add_structure_function(kSlotGateDocument,
                           py::method_def("gate_document", py::entry<gate_document>, kGateDocumentSignature,
                                          "Gate a program document (JSON text) natively: version, kind,\n"
                                          "unknown keys, sections presence. Returns `(kind, name, payload)`\n"
                                          "with payload as JSON text for the caller to parse.")) &&
    add_structure_function(kSlotCheckSchemaVersion,
                           py::method_def("check_schema_version", py::entry<check_schema_version>,
                                          kCheckSchemaVersionSignature,
                                          "Refuse states not written at the current schema version (thin\n"
                                          "over `version::check_schema_version` \xe2\x80\x94 the single canonical gate)."));

}  // namespace

}  // namespace quorvel_bind
