// The `Structure` class: a shell over one shared core structure (layers by
// value, groups by shared cell) and the carried material provider. Several
// shells, clones' groups and architect blocks may share cores and cells; an
// edit through any of them is seen by all.
#include <iterator>
#include <vector>

#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/slots.hpp"
#include "bind/warnings.hpp"
#include "core/format.hpp"
#include "structure/architect.hpp"
#include "structure/structure_bind.hpp"
#include "structure/state_maps.hpp"

namespace quorvel_bind {

namespace st = qv::structure;

namespace {

// This is set once, when the type is created. new_structure and structure_core refuse to work
// while it is still null.
PyObject* g_structure_type = nullptr;

// Every method reaches the handle through here, so a call from another thread fails before the
// core is borrowed.
StructureHandle& handle(PyObject* self) {
    StructureHandle& h = py::unbox<StructureHandle>(self);
    h.thread.check("Structure");
    return h;
}
StructureCell& core(PyObject* self) { return *handle(self).core; }

// Missing or None gives an empty list. A str is refused although it is a sequence. The input is
// snapshotted into a tuple and each item is copied out through layer_value; the first non-Layer
// raises TypeError naming `param`.
qv::vec<st::Layer> layers_arg(PyObject* o, const char* param) {
    qv::vec<st::Layer> out;
    if (o == nullptr || o == Py_None) return out;
    if (PyUnicode_Check(o) || !PySequence_Check(o)) py::raise_unexpected_type(o, "a sequence of Layer", param);
    py::Ref seq = py::check_ref(PySequence_Tuple(o));
    const Py_ssize_t n = PyTuple_Size(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(layer_value(PyTuple_GetItem(seq.get(), i), param));
    return out;
}

constexpr char kStructureStructureSignature[] = "Structure(layer_list=None, group_dict=None, materials=None)";

// Group values must be Group objects, and the structure stores their cells themselves rather than
// copies. A later edit through such a Group object is therefore seen by this structure.
py::Ref structure_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kStructureStructureSignature);
    auto a = py::bind_tuple<3>(sig, args, kwargs);
    st::Structure s;
    s.layers = layers_arg(a[0], "layer_list");
    if (a.given(1) && a[1] != Py_None) {
        py::require_dict(a[1], "group_dict");
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        while (PyDict_Next(a[1], &pos, &k, &v)) {
            s.groups.insert_or_assign(py::to_string(k, "group_dict"), group_cell(v, "group_dict"));
        }
    }
    // The provider rule is the same as in from_state: absent or None means no provider is carried.
    const bool has = a.given(2) && a[2] != Py_None;
    return py::box<StructureHandle>(type, StructureHandle{std::make_shared<StructureCell>(std::move(s)), has,
                                                          has ? py::Ref::borrow(a[2]) : py::Ref(), {}});
}

// The length is taken under a read borrow, so it fails while a write borrow is held elsewhere.
std::size_t structure_len(PyObject* self) { return py::borrow_read(core(self))->layers.size(); }

py::Ref layers_list(const st::Structure& s) {
    py::Ref out = py::check_ref(PyList_New(0));
    for (const st::Layer& l : s.layers) py::check_status(PyList_Append(out.get(), new_layer(l).get()));
    return out;
}

// Both ints and objects with __index__ are accepted. Negative indices count from the end: with 3
// layers, -1 maps to 2, while 3 or -4 raise ValueError("layer index out of range").
py::Ref structure_getitem(PyObject* self, PyObject* key) {
    StructureCell& c = core(self);
    if (!PyLong_Check(key) && !PyIndex_Check(key)) py::raise_unexpected_type(key, "an integer", "idx");
    const std::int64_t idx = py::to_i64(key, "idx");
    auto r = py::borrow_read(c);
    const auto n = static_cast<std::int64_t>(r->layers.size());
    const std::int64_t k = idx < 0 ? idx + n : idx;
    if (k < 0 || k >= n) py::raise_value_error("layer index out of range");
    return new_layer(r->layers[static_cast<std::size_t>(k)]);
}

// Iteration walks a list of layer copies made up front, so editing the structure during a loop
// does not change what the loop yields.
py::Ref structure_iter(PyObject* self) {
    py::Ref list = layers_list(*py::borrow_read(core(self)));
    return py::check_ref(PyObject_GetIter(list.get()));
}

py::Ref get_layer_list(PyObject* self) { return layers_list(*py::borrow_read(core(self))); }

// Each value wraps the structure's own shared cell, so editing a returned Group edits the group
// inside this structure.
py::Ref get_group_dict(PyObject* self) {
    auto r = py::borrow_read(core(self));
    py::Ref out = py::check_ref(PyDict_New());
    for (const auto& [key, cell] : r->groups) {
        py::check_status(PyDict_SetItemString(out.get(), key.c_str(), new_group(cell).get()));
    }
    return out;
}

// This returns None until a provider has been set. Once one is set, the carried object is returned
// even if it is None.
py::Ref get_materials(PyObject* self) {
    StructureHandle& h = handle(self);
    return h.has_provider ? h.provider : py::Ref::borrow(Py_None);
}

// The warning fires only when a provider is already carried and the new value is a different
// object. The first assignment, or reassigning the same object, is silent. The write borrow ends
// with the if block, before the provider is replaced.
void set_materials(PyObject* self, PyObject* value) {
    StructureHandle& h = handle(self);
    if (h.has_provider && h.provider.get() != value) {
        auto hold = py::borrow_write(*h.core);  // no re-entrant use from a warning handler
        const std::string text = "overwriting the material provider; same names may now resolve differently.";
        py::emit_warnings("Quorvel_Structure", std::span<const std::string>(&text, 1));
    }
    h.provider = py::Ref::borrow(value);
    h.has_provider = true;
}

constexpr char kStructureSetMaterialsSilentSignature[] = "set_materials_silent($self, value)";

// This is the same update as the materials setter but never warns, even when it replaces a
// different provider.
py::Ref structure_set_materials_silent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureSetMaterialsSilentSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    StructureHandle& h = handle(self);
    h.provider = py::Ref::borrow(a[0]);
    h.has_provider = true;
    return py::Ref::borrow(Py_None);
}

constexpr char kStructureAppendLayerSignature[] = "append_layer($self, layer)";

// The layer is converted before the core is borrowed, so a TypeError leaves the structure
// unchanged.
py::Ref structure_append_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureAppendLayerSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    st::Layer l = layer_value(a[0], "layer");
    py::borrow_write(c)->layers.push_back(std::move(l));
    return py::Ref::borrow(Py_None);
}

constexpr char kStructureInsertLayerSignature[] = "insert_layer($self, index, layer)";

// Out-of-range positions are clamped and never raise. With 3 layers, 10 becomes 3 (append), -1
// becomes 2 (before the last layer), and -10 becomes -7, which clamps to 0 (front).
py::Ref structure_insert_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureInsertLayerSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::int64_t index = py::to_i64(a[0], "index");
    st::Layer l = layer_value(a[1], "layer");
    auto w = py::borrow_write(c);
    const auto n = static_cast<std::int64_t>(w->layers.size());
    std::int64_t k = index < 0 ? index + n : index;
    k = std::clamp<std::int64_t>(k, 0, n);
    w->layers.insert(w->layers.begin() + k, std::move(l));
    return py::Ref::borrow(Py_None);
}

// The position of `index` among n layers, or IndexError with `tmpl`.
std::size_t position(std::int64_t index, std::size_t count, const char* tmpl) {
    const auto n = static_cast<std::int64_t>(count);
    const std::int64_t k = index < 0 ? index + n : index;
    // With 2 layers, index -3 maps to -1 and raises IndexError with a message holding the original
    // -3 and the count 2.
    if (k < 0 || k >= n) py::raise(PyExc_IndexError, qv::format(tmpl, index, count));
    return static_cast<std::size_t>(k);
}

constexpr char kStructureRemoveLayerSignature[] = "remove_layer($self, index)";

// The removed layer is moved out before the erase and returned to Python as a new Layer object.
py::Ref structure_remove_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureRemoveLayerSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::int64_t index = py::to_i64(a[0], "index");
    auto w = py::borrow_write(c);
    const std::size_t k = position(index, w->layers.size(), "remove_layer: index {} out of bounds ({} layers)");
    st::Layer removed = std::move(w->layers[k]);
    w->layers.erase(w->layers.begin() + static_cast<std::ptrdiff_t>(k));
    return new_layer(std::move(removed));
}

constexpr char kStructureReplaceLayerSignature[] = "replace_layer($self, index, layer)";

// Both arguments are converted before the write borrow is taken. The index must name an existing
// layer; unlike insert_layer, it is not clamped.
py::Ref structure_replace_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureReplaceLayerSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::int64_t index = py::to_i64(a[0], "index");
    st::Layer l = layer_value(a[1], "layer");
    auto w = py::borrow_write(c);
    const std::size_t k = position(index, w->layers.size(), "replace_layer: index {} out of bounds ({} layers)");
    w->layers[k] = std::move(l);
    return py::Ref::borrow(Py_None);
}

constexpr char kStructureInsertGroupSignature[] = "insert_group($self, name, group)";

// A name that already exists is rebound to the new cell. The Group object's cell is stored itself,
// so the object and the structure share it.
py::Ref structure_insert_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureInsertGroupSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    std::string name = py::to_string(a[0], "name");
    st::SharedGroup g = group_cell(a[1], "group");
    py::borrow_write(c)->groups.insert_or_assign(std::move(name), std::move(g));
    return py::Ref::borrow(Py_None);
}

constexpr char kStructureGetGroupForMaterialSignature[] = "get_group_for_material($self, material_name)";

// The lookup uses material_name as the group key. An unknown name yields a default group rather
// than an error. The result is always a copy in a new cell, so editing it never changes the
// structure.
py::Ref structure_get_group_for_material(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureGetGroupForMaterialSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::string name = py::to_string(a[0], "material_name");
    auto r = py::borrow_read(c);
    auto it = r->groups.find(name);
    st::Group copy = it == r->groups.end() ? st::Group::default_group() : *py::borrow_read(*it->second);
    return new_group(st::make_shared_group(std::move(copy)));
}

constexpr char kStructureSetOptimizationMaskSignature[] = "set_optimization_mask($self, group_name, mask)";

// The mask is fully checked before any borrow: it needs exactly 7 entries, each 0 or 1. An unknown
// group name raises ValueError. The structure's read borrow and the group's write borrow are on
// different cells.
py::Ref structure_set_optimization_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureSetOptimizationMaskSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::string name = py::to_string(a[0], "group_name");
    const std::vector<std::int32_t> mask = int32_sequence(a[1], "mask");
    if (mask.size() != 7) py::raise_value_error("optimization_mask must have 7 entries.");
    for (std::int32_t m : mask) {
        if (m != 0 && m != 1) py::raise_value_error("set_optimization_mask: mask must be 7 binary entries (see OptMask).");
    }
    auto r = py::borrow_read(c);
    auto it = r->groups.find(name);
    if (it == r->groups.end()) py::raise_value_error(qv::format("set_optimization_mask: unknown group '{}'.", name));
    auto w = py::borrow_write(*it->second);
    std::copy(mask.begin(), mask.end(), w->optimization_mask.begin());
    return py::Ref::borrow(Py_None);
}

constexpr char kStructureReplaceMaterialSignature[] = "replace_material($self, old, new)";

// Returns, as a Python int, the number that the core's replace_material reports.
py::Ref structure_replace_material(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureReplaceMaterialSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    StructureCell& c = core(self);
    const std::string old_name = py::to_string(a[0], "old");
    const std::string new_name = py::to_string(a[1], "new");
    return py::from_u64(py::borrow_write(c)->replace_material(old_name, new_name));
}

constexpr char kStructureCloneSignature[] = "clone($self)";

// Layers are copied, but the group map copy keeps the same cells. Group edits are therefore seen
// by both structures, while layer edits are not. The same provider object is carried. The read
// borrow ends before the new Structure is built.
py::Ref structure_clone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureCloneSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    StructureHandle& h = handle(self);
    st::Structure copy;
    {
        auto r = py::borrow_read(*h.core);
        copy.layers = r->layers;
        copy.groups = r->groups;  // the same cells
    }
    return new_structure(std::make_shared<StructureCell>(std::move(copy)), h.has_provider, h.provider);
}

constexpr char kStructureCoreIdSignature[] = "core_id($self)";

// This is the address of the shared core cell. Two Structure objects report equal ids only while
// they share one core; clone always makes a new core, so its id differs.
py::Ref structure_core_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureCoreIdSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return py::from_u64(reinterpret_cast<std::uintptr_t>(handle(self).core.get()));
}

constexpr char kStructureBakeFilmsSignature[] = "bake_films($self)";

// First, under the core's write borrow, each group cell is checked for writability; any cell that
// is borrowed raises RuntimeError before baking starts. That block ends first, releasing the
// core's write borrow, because bake_films_of is then handed the core cell itself.
py::Ref structure_bake_films(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureBakeFilmsSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    StructureHandle& h = handle(self);
    {
        auto w = py::borrow_write(*h.core);
        for (const auto& [key, cell] : w->groups) {
            if (!cell->try_write()) py::raise(PyExc_RuntimeError, "Already borrowed");
        }
    }
    // A group cell that clones or other holders share keeps its values.
    return py::from_u64(py::unwrap(st::bake_films_of(std::span(&h.core, 1))));
}

constexpr char kStructureOptimizationEntriesSignature[] = "optimization_entries($self)";

// Each entry returned by the core is converted to a Python int, keeping the core's order.
py::Ref structure_optimization_entries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kStructureOptimizationEntriesSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    const auto entries = py::borrow_read(core(self))->optimization_entries();
    py::Ref out = py::check_ref(PyList_New(0));
    for (std::size_t i : entries) py::check_status(PyList_Append(out.get(), py::from_u64(i).get()));
    return out;
}

// This table holds the Structure's own methods, then the state-map methods, then the analysis
// methods appended below.
PyMethodDef* structure_methods() {
    static const PyMethodDef own[] = {
        *py::method_def("set_materials_silent", py::entry<structure_set_materials_silent>,
                        kStructureSetMaterialsSilentSignature, nullptr),
        *py::method_def("append_layer", py::entry<structure_append_layer>, kStructureAppendLayerSignature, nullptr),
        *py::method_def("insert_layer", py::entry<structure_insert_layer>, kStructureInsertLayerSignature, nullptr),
        *py::method_def("remove_layer", py::entry<structure_remove_layer>, kStructureRemoveLayerSignature, nullptr),
        *py::method_def("replace_layer", py::entry<structure_replace_layer>, kStructureReplaceLayerSignature,
                        nullptr),
        *py::method_def("insert_group", py::entry<structure_insert_group>, kStructureInsertGroupSignature, nullptr),
        *py::method_def("get_group_for_material", py::entry<structure_get_group_for_material>,
                        kStructureGetGroupForMaterialSignature, nullptr),
        *py::method_def("set_optimization_mask", py::entry<structure_set_optimization_mask>,
                        kStructureSetOptimizationMaskSignature, nullptr),
        *py::method_def("replace_material", py::entry<structure_replace_material>, kStructureReplaceMaterialSignature,
                        nullptr),
        *py::method_def("clone", py::entry<structure_clone>, kStructureCloneSignature, nullptr),
        *py::method_def("core_id", py::entry<structure_core_id>, kStructureCoreIdSignature, nullptr),
        *py::method_def("bake_films", py::entry<structure_bake_films>, kStructureBakeFilmsSignature, nullptr),
        *py::method_def("optimization_entries", py::entry<structure_optimization_entries>,
                        kStructureOptimizationEntriesSignature, nullptr),
        structure_get_state_method(),
        structure_from_state_method(),
    };
    // Built once: the type keeps pointers into the table.
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t(std::begin(own), std::end(own));
        const auto more = structure_analysis_methods();
        t.insert(t.end(), more.begin(), more.end());
        // The all-null entry ends the table; CPython stops reading method records there.
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table.data();
}

// Deleting `materials` is refused with AttributeError. guard returns -1 to Python for any error
// raised inside.
int set_materials_slot(PyObject* self, PyObject* value, void*) noexcept {
    return py::guard(-1, [&]() -> int {
        if (value == nullptr) py::raise(PyExc_AttributeError, "can't delete attribute 'materials'");
        set_materials(self, value);
        return 0;
    });
}

// layer_list and group_dict have no setter, so assigning to them raises AttributeError; only
// materials is writable.
PyGetSetDef structure_getset[] = {
    {"layer_list", py::getter_slot<get_layer_list>, nullptr, nullptr, nullptr},
    {"group_dict", py::getter_slot<get_group_dict>, nullptr, nullptr, nullptr},
    {"materials", py::getter_slot<get_materials>, set_materials_slot, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The OnceCell builds the type only once. Both length slots point at structure_len, so len() works
// through either protocol.
PyObject* structure_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<structure_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed_gc<StructureHandle>)},
            {Py_tp_traverse, reinterpret_cast<void*>(&py::traverse_boxed<StructureHandle>)},
            {Py_tp_clear, reinterpret_cast<void*>(&py::clear_boxed<StructureHandle>)},
            {Py_tp_iter, reinterpret_cast<void*>(&py::unary_slot<structure_iter>)},
            {Py_mp_length, reinterpret_cast<void*>(&py::length_slot<structure_len>)},
            {Py_sq_length, reinterpret_cast<void*>(&py::length_slot<structure_len>)},
            {Py_mp_subscript, reinterpret_cast<void*>(&py::binary_slot<structure_getitem>)},
            {Py_tp_methods, structure_methods()},
            {Py_tp_getset, structure_getset},
            {0, nullptr},
        };
        // The GC flag, with the traverse and clear slots, lets the collector see the carried
        // provider reference, which can form a cycle back to the Structure.
        static PyType_Spec spec = {"quorvel._quorvel._structure.Structure", py::boxed_size<StructureHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        // release hands the type reference to g_structure_type and the OnceCell, which keep it for
        // the life of the process.
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_structure_type = t;
        return t;
    });
}

// This throws InternalError if it runs before structure_type has registered the class.
py::Ref new_structure(std::shared_ptr<StructureCell> c, bool has_provider, py::Ref provider) {
    if (g_structure_type == nullptr) throw qv::InternalError("Structure type used before registration");
    return py::box<StructureHandle>(reinterpret_cast<PyTypeObject*>(g_structure_type),
                                    StructureHandle{std::move(c), has_provider, std::move(provider), {}});
}

// PyObject_TypeCheck also accepts subclass instances. The shared pointer is returned, so the
// caller shares the core rather than copying it.
std::shared_ptr<StructureCell> structure_core(PyObject* o, const char* param) {
    if (g_structure_type == nullptr || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_structure_type)))
        py::raise_unexpected_type(o, "Structure", param);
    return handle(o).core;
}

namespace {
// The static initialiser registers the class at kSlotStructure when this file's statics are
// initialised.
const bool structure_registered =
    add_structure_registrar(kSlotStructure, [](PyObject* m) { py::add_object(m, structure_type(m)); });
}  // namespace

}  // namespace quorvel_bind
