// `DictProvider` and `SpecProvider`, the library-style material providers of
// `_structure`, and the snapshots of carried providers: each reads Python
// values once, with the interpreter lock held, into the core providers that
// validation and expansion read without calling back into Python.
#include "structure/material_providers.hpp"

#include <string>

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "bind/index_row.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "core/format.hpp"
#include "core/json/schema.hpp"
#include "structure/structure_bind.hpp"

namespace quorvel_bind {

namespace pv = qv::structure::providers;
namespace specs = qv::structure::specs;
namespace json = qv::json;

namespace {

// ---- conversions ---------------------------------------------------------------

std::string name_arg(PyObject* o, const char* param) { return py::to_string(o, param); }

// None means the provider has no grid yet; otherwise the grid comes back as an array.
py::Ref grid_array(std::optional<std::span<const double>> g) {
    if (!g) return py::Ref::borrow(Py_None);
    return py::array_from(*g);
}

// ---- DictProvider ---------------------------------------------------------------

struct DictHandle {
    // The provider lives in a BorrowCell, so every method takes a read or write borrow.
    explicit DictHandle(pv::DictProvider p) : cell(std::move(p)) {}
    qv::BorrowCell<pv::DictProvider> cell;
};

// Set when dict_type first builds the type. is_dict_provider and new_dict_provider depend on it.
PyObject* g_dict_type = nullptr;

// Unlike spec_cell, this does no thread check, so a DictProvider is not bound to its creating
// thread.
qv::BorrowCell<pv::DictProvider>& dict_cell(PyObject* self) { return py::unbox<DictHandle>(self).cell; }

#define QV_DICT_SIGNATURE "DictProvider(mat_dict, wavelength=None)"

py::Ref dict_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_DICT_SIGNATURE);
    auto a = py::bind_tuple<2>(sig, args, kwargs);
    py::require_dict(a[0], "mat_dict");
    // An absent or None wavelength leaves the provider with no grid.
    std::optional<pv::Grid> grid;
    if (a.given(1) && a[1] != Py_None) {
        py::to_array<double>(a[1], "wavelength", 1);  // type first, the copy after the entries
    }
    pv::EntryMap entries = entries_of(a[0], "mat_dict");
    if (a.given(1) && a[1] != Py_None) grid = wavelength_arg(a[1], "wavelength");
    return py::box<DictHandle>(type, pv::DictProvider(std::move(entries), std::move(grid)));
}

py::Ref dict_get_nk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_nk($self, material_name, wavelengths)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Both arguments are converted before the read borrow is taken. A lookup failure from nk
    // raises through unwrap.
    const std::string name = name_arg(a[0], "material_name");
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    auto r = py::borrow_read(dict_cell(self));
    return index_row_array(py::unwrap(r->nk(name, wl)));
}

py::Ref dict_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("contains($self, material_name)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::string name = name_arg(a[0], "material_name");
    return py::from_bool(py::borrow_read(dict_cell(self))->contains(name));
}

py::Ref dict_grid(PyObject* self) { return grid_array(py::borrow_read(dict_cell(self))->grid()); }

py::Ref dict_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("insert($self, name, value)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // The write borrow is held while the name and entry are converted, and any error returned by
    // insert raises through unwrap.
    auto w = py::borrow_write(dict_cell(self));
    const std::string name = name_arg(a[0], "name");
    pv::Entry entry = py_named_entry(a[1], name);
    py::unwrap(w->insert(name, std::move(entry)));
    return py::Ref::borrow(Py_None);
}

py::Ref dict_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("refresh($self, mat_dict, wavelength)");
    // wavelength has no default but may be None, which clears the grid. Type check, entries and
    // grid copy follow the same order as the constructor.
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(dict_cell(self));
    if (a[1] != Py_None) py::to_array<double>(a[1], "wavelength", 1);
    pv::EntryMap entries = entries_of(a[0], "mat_dict");
    std::optional<pv::Grid> grid;
    if (a[1] != Py_None) grid = wavelength_arg(a[1], "wavelength");
    w->refresh(std::move(entries), std::move(grid));
    return py::Ref::borrow(Py_None);
}

py::Ref dict_set_grid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_grid($self, wavelength)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(dict_cell(self));
    w->set_grid(wavelength_arg(a[0], "wavelength"));
    return py::Ref::borrow(Py_None);
}

py::Ref dict_export_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("export_entry($self, name)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::string name = name_arg(a[0], "name");
    auto r = py::borrow_read(dict_cell(self));
    // An unknown name raises ValueError. A spec entry comes back as its JSON dict, and any other
    // entry as the array of its index rows.
    const auto it = r->entries().find(std::string_view(name));
    if (it == r->entries().end()) py::raise_value_error(qv::format("unknown material '{}'", name));
    if (const specs::MaterialSpec* spec = it->second.as_spec()) return py::json_to_py(spec->to_json());
    return index_row_array(*it->second.as_nk());
}

PyMethodDef* dict_methods() {
    static PyMethodDef methods[] = {
        *py::method_def("get_nk", py::entry<dict_get_nk>, "get_nk($self, material_name, wavelengths)", nullptr),
        *py::method_def("contains", py::entry<dict_contains>, "contains($self, material_name)", nullptr),
        *py::method_def("insert", py::entry<dict_insert>, "insert($self, name, value)",
                        "Upsert one entry (arrays, spec dicts). Arrays are length-checked\n"
                        "against the known grid; specs are grid-agnostic until served."),
        *py::method_def("refresh", py::entry<dict_refresh>, "refresh($self, mat_dict, wavelength)", nullptr),
        *py::method_def("set_grid", py::entry<dict_set_grid>, "set_grid($self, wavelength)",
                        "Establish the grid when unset (specs need it to resolve)."),
        *py::method_def("export_entry", py::entry<dict_export_entry>, "export_entry($self, name)",
                        "Export one entry for pour-back: arrays \u2192 numpy, specs \u2192 spec dict."),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

PyGetSetDef dict_getset[] = {
    {"grid", py::getter_slot<dict_grid>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_TPFLAGS_BASETYPE allows Python subclasses, and the PyObject_TypeCheck in is_dict_provider
// accepts them too.
PyObject* dict_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<dict_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<DictHandle>)},
            {Py_tp_methods, dict_methods()},
            {Py_tp_getset, dict_getset},
            {Py_tp_doc, const_cast<char*>(QV_DICT_SIGNATURE "\n--\n\n")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._structure.DictProvider", py::boxed_size<DictHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_dict_type = t;
        return t;
    });
}

// ---- SpecProvider ---------------------------------------------------------------

struct SpecHandle {
    explicit SpecHandle(pv::SpecProvider p) : cell(std::move(p)) {}
    qv::BorrowCell<pv::SpecProvider> cell;
    // Records the thread that created the object. spec_cell checks it on every access.
    py::ThreadBound thread;
};

PyObject* g_spec_type = nullptr;

qv::BorrowCell<pv::SpecProvider>& spec_cell(PyObject* self) {
    SpecHandle& h = py::unbox<SpecHandle>(self);
    // The check runs before any borrow, so access from another thread is judged before touching
    // the provider's memoized state.
    h.thread.check("SpecProvider");
    return h.cell;
}

#define QV_SPEC_SIGNATURE "SpecProvider(mat_dict, wavelength)"

py::Ref spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_SPEC_SIGNATURE);
    auto a = py::bind_tuple<2>(sig, args, kwargs);
    py::require_dict(a[0], "mat_dict");
    // The grid is mandatory here: its type is checked before the entries are read, and create's
    // failure raises through unwrap.
    py::to_array<double>(a[1], "wavelength", 1);
    pv::EntryMap entries = entries_of(a[0], "mat_dict");
    pv::Grid grid = wavelength_arg(a[1], "wavelength");
    return py::box<SpecHandle>(type, py::unwrap(pv::SpecProvider::create(std::move(entries), std::move(grid))));
}

py::Ref spec_get_nk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_nk($self, material_name, wavelengths)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // The cell, and so the thread check, comes before the arguments are converted.
    auto& c = spec_cell(self);
    const std::string name = name_arg(a[0], "material_name");
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    auto r = py::borrow_read(c);
    return index_row_array(py::unwrap(r->nk(name, wl)));
}

// Templating on the signature string lets contains and has share one body while each keeps its own
// parser and text signature.
template <const char* Sig>
py::Ref spec_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Sig);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto& c = spec_cell(self);
    const std::string name = name_arg(a[0], "material_name");
    return py::from_bool(py::borrow_read(c)->contains(name));
}
constexpr char kContainsSig[] = "contains($self, material_name)";
constexpr char kHasSig[] = "has($self, material_name)";

py::Ref spec_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("names($self)");
    py::bind<0>(sig, args, nargs, kwnames);
    auto r = py::borrow_read(spec_cell(self));
    py::Ref out = py::check_ref(PyList_New(0));
    // Names come back in the order names() yields them.
    for (const qv::str& n : r->names()) {
        py::Ref s = py::from_string(std::string_view(n.data(), n.size()));
        py::check_status(PyList_Append(out.get(), s.get()));
    }
    return out;
}

py::Ref spec_grid(PyObject* self) { return grid_array(py::borrow_read(spec_cell(self))->grid()); }

py::Ref spec_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("insert($self, name, value)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    // Holds the write borrow while the entry is built; per its docstring, the insert also drops
    // that material's memoized curve.
    auto w = py::borrow_write(spec_cell(self));
    const std::string name = name_arg(a[0], "name");
    w->insert(name, py_named_entry(a[1], name));
    return py::Ref::borrow(Py_None);
}

py::Ref spec_invalidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("invalidate($self, material_name=None)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto& c = spec_cell(self);
    std::optional<std::string> name;
    // An absent or None name is passed on as nullopt.
    if (a.given(0) && a[0] != Py_None) name = name_arg(a[0], "material_name");
    // The cache sits behind the shared borrow: invalidation changes no entry.
    auto r = py::borrow_read(c);
    const_cast<pv::SpecProvider&>(*r).invalidate(name ? std::optional<std::string_view>(*name) : std::nullopt);
    return py::Ref::borrow(Py_None);
}

py::Ref spec_set_wavelength(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_wavelength($self, wavelength)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(spec_cell(self));
    // The Python name differs, but it calls the same set_grid as DictProvider.set_grid.
    w->set_grid(wavelength_arg(a[0], "wavelength"));
    return py::Ref::borrow(Py_None);
}

PyMethodDef* spec_methods() {
    static PyMethodDef methods[] = {
        *py::method_def("get_nk", py::entry<spec_get_nk>, "get_nk($self, material_name, wavelengths)", nullptr),
        *py::method_def("contains", py::entry<spec_contains<kContainsSig>>, kContainsSig, nullptr),
        *py::method_def("has", py::entry<spec_contains<kHasSig>>, kHasSig, nullptr),
        *py::method_def("names", py::entry<spec_names>, "names($self)", nullptr),
        *py::method_def("insert", py::entry<spec_insert>, "insert($self, name, value)",
                        "Upsert one entry (arrays, spec dicts, MaterialSpec objects) and\n"
                        "drop its memoized curve. Write-through path for edits."),
        *py::method_def("invalidate", py::entry<spec_invalidate>, "invalidate($self, material_name=None)", nullptr),
        *py::method_def("set_wavelength", py::entry<spec_set_wavelength>, "set_wavelength($self, wavelength)",
                        nullptr),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

PyGetSetDef spec_getset[] = {
    {"grid", py::getter_slot<spec_grid>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* spec_type(PyObject* module) {
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<spec_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<SpecHandle>)},
            {Py_tp_methods, spec_methods()},
            {Py_tp_getset, spec_getset},
            {Py_tp_doc, const_cast<char*>(QV_SPEC_SIGNATURE "\n--\n\n"
                                          "Spec/array material library on one mandatory wavelength grid.\n"
                                          "Memoized per material, so bound to the thread that created it.")},
            {0, nullptr},
        };
        // As with DictProvider, subclasses are allowed and pass is_spec_provider.
        static PyType_Spec spec = {"quorvel._quorvel._structure.SpecProvider", py::boxed_size<SpecHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_spec_type = t;
        return t;
    });
}

}  // namespace

// ---- public face ---------------------------------------------------------------

// The native kinds of a snapshot: a Python DictProvider is copied whole; a
// SpecProvider gives the index rows of the named materials it holds,
// evaluated on its grid; a WeaverProvider those of the named materials its
// store holds, on its target grid.
static std::optional<pv::DictProvider> native_snapshot(PyObject* provider, std::span<const qv::str> names) {
    // A DictProvider is copied whole and names are ignored; any object that is neither kind is
    // handed to weaver_snapshot.
    if (is_dict_provider(provider)) return pv::DictProvider(*py::borrow_read(dict_cell(provider)));
    if (!is_spec_provider(provider)) return weaver_snapshot(provider, names);
    auto r = py::borrow_read(spec_cell(provider));
    // The snapshot is taken on the provider's own wavelengths, not on any grid from the caller.
    return snapshot_by_names(*r, r->wavelengths(), names);
}

// False for every object until dict_type has run.
bool is_dict_provider(PyObject* o) {
    return g_dict_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_dict_type));
}

bool is_spec_provider(PyObject* o) {
    return g_spec_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_spec_type));
}

py::Ref new_spec_provider(pv::SpecProvider provider) {
    if (g_spec_type == nullptr) throw qv::InternalError("SpecProvider type used before registration");
    return py::box<SpecHandle>(reinterpret_cast<PyTypeObject*>(g_spec_type), std::move(provider));
}

// The type check comes first; spec_cell then adds the thread check.
qv::BorrowCell<pv::SpecProvider>& spec_provider_cell(PyObject* o, const char* param) {
    if (!is_spec_provider(o)) py::raise_unexpected_type(o, "SpecProvider", param);
    return spec_cell(o);
}

py::Ref new_dict_provider(pv::DictProvider provider) {
    if (g_dict_type == nullptr) throw qv::InternalError("DictProvider type used before registration");
    return py::box<DictHandle>(reinterpret_cast<PyTypeObject*>(g_dict_type), std::move(provider));
}

namespace {
// The && chain runs left to right during static initialisation. If set_native_snapshot returns
// false, neither registrar is added.
const bool providers_registered =
    set_native_snapshot(&native_snapshot) &&
    add_structure_registrar(kSlotDictProvider, [](PyObject* m) { py::add_object(m, dict_type(m)); }) &&
    add_structure_registrar(kSlotSpecProvider, [](PyObject* m) { py::add_object(m, spec_type(m)); });
}  // namespace

}  // namespace quorvel_bind
