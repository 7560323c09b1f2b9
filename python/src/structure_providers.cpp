// `DictProvider` and `SpecProvider`, the library-style material providers of
// `_structure`, and the snapshots of carried providers: each reads Python
// values once, with the interpreter lock held, into the core providers that
// validation and expansion read without calling back into Python.
#include "structure_providers.hpp"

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
#include "structure_bind.hpp"

namespace quorvel_bind {

namespace pv = qv::structure::providers;
namespace specs = qv::structure::specs;
namespace json = qv::json;

namespace {

// ---- conversions ---------------------------------------------------------------

// Clears the Python error in flight when it is an ordinary failure (an
// Exception other than MemoryError) and returns true; anything else
// (KeyboardInterrupt, SystemExit, MemoryError, the internal-error exception)
// stays set for the caller to raise.
bool clear_ordinary_error() {
    // PyExc_Exception already excludes KeyboardInterrupt and SystemExit, which derive only from
    // BaseException. MemoryError does derive from Exception, so it needs its own exclusion.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// A 1-D complex128 or float64 array in native order, contiguous and aligned
// (or empty): the forms of an array entry.
bool is_plain_nk_array(PyObject* o) {
    if (!PyArray_Check(o)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    const int type = PyArray_TYPE(a);
    // Byte-swapped arrays, arrays of more than one dimension and other dtypes (float32, integers)
    // fail here. py_named_entry then finds no other form for them and raises its ValueError.
    if (PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) || (type != NPY_COMPLEX128 && type != NPY_FLOAT64)) return false;
    // An empty array is accepted without the alignment and contiguity tests.
    return PyArray_SIZE(a) == 0 ||
           (PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)));
}

bool known_model(const specs::MaterialSpec& s) {
    // A linear scan comparing the spec's model text byte for byte with each known model name.
    for (const std::string_view m : specs::MODEL_NAMES)
        if (m == std::string_view(s.model.data(), s.model.size())) return true;
    return false;
}

// A spec dict {"model": str, "params": dict} naming one of the models, or none.
std::optional<specs::MaterialSpec> spec_from_dict(PyObject* value) {
    json::Value v;
    try {
        // The conversion can fail for values JSON cannot hold. An ordinary failure makes this "not
        // a spec", while an interrupt, exit or memory error is rethrown.
        v = py::py_to_json(value);
    } catch (const py::PyErrSet&) {
        if (!clear_ordinary_error()) throw;
        return std::nullopt;
    }
    auto spec = specs::MaterialSpec::from_json(v);
    // A dict that parses but names an unknown model also gives std::nullopt. Having no model,
    // params or nk attribute, it then ends in py_named_entry's ValueError.
    if (!spec.ok() || !known_model(*spec)) return std::nullopt;
    return std::move(spec).value();
}

pv::Grid wavelength_arg(PyObject* o, const char* param) {
    // Converts to a one-dimensional float64 view, then copies it into an owned grid under the
    // TypeError policy for non-contiguous input.
    return py::copy_1d(py::to_array<double>(o, param, 1), py::NonContiguous::TypeError);
}

std::string name_arg(PyObject* o, const char* param) { return py::to_string(o, param); }

// The entries of a dict of materials, in the dict's order (read from a copy
// of its items, so that a value's conversion cannot disturb the walk).
pv::EntryMap entries_of(PyObject* mat_dict, const char* param) {
    // The TypeError names `param`, so each caller's own argument name appears in the message.
    if (!PyDict_Check(mat_dict))
        py::raise_type_error(qv::format("argument '{}': must be dict, not {}", param, py::type_name(mat_dict)));
    // PyDict_Items returns a new list of (key, value) tuples. Converting a value can run Python
    // code that edits the dict, and walking this list is unaffected by such edits, unlike walking
    // the dict itself.
    py::Ref items = py::check_ref(PyDict_Items(mat_dict));
    pv::EntryMap out;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_GetItem and PyTuple_GetItem return borrowed references, which stay valid because
        // `items` holds the list.
        PyObject* pair = PyList_GetItem(items.get(), i);
        // Each key must convert to a string; otherwise the error names "key".
        const std::string name = py::to_string(PyTuple_GetItem(pair, 0), "key");
        out.insert_or_assign(qv::str(name.data(), name.size()), py_named_entry(PyTuple_GetItem(pair, 1), name));
    }
    return out;
}

py::Ref row_array(const specs::IndexRow& row) {
    return py::array_from(std::span<const std::complex<double>>(row.data(), row.size()));
}

py::Ref grid_array(std::optional<std::span<const double>> g) {
    // An unset grid is returned to Python as None rather than as an empty array.
    if (!g) return py::Ref::borrow(Py_None);
    return py::array_from(*g);
}

// ---- DictProvider ---------------------------------------------------------------

struct DictHandle {
    explicit DictHandle(pv::DictProvider p) : cell(std::move(p)) {}
    // Unlike the other two handles there is no ThreadBound here, and dict_cell runs no thread
    // check.
    qv::BorrowCell<pv::DictProvider> cell;
};

// Read by is_dict_provider and new_dict_provider; null until dict_type runs.
PyObject* g_dict_type = nullptr;

qv::BorrowCell<pv::DictProvider>& dict_cell(PyObject* self) { return py::unbox<DictHandle>(self).cell; }

#define QV_DICT_SIGNATURE "DictProvider(mat_dict, wavelength=None)"

py::Ref dict_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_DICT_SIGNATURE);
    auto a = py::bind_tuple<2>(sig, args, kwargs);
    if (!PyDict_Check(a[0])) py::raise_type_error(qv::format("argument 'mat_dict': must be dict, not {}", py::type_name(a[0])));
    std::optional<pv::Grid> grid;
    // A wavelength that is omitted or None leaves the grid unset, which the provider takes as
    // std::nullopt.
    if (a.given(1) && a[1] != Py_None) {
        py::to_array<double>(a[1], "wavelength", 1);  // type first, the copy after the entries
    }
    // Entries convert between the wavelength's type check and its copy.
    pv::EntryMap entries = entries_of(a[0], "mat_dict");
    if (a.given(1) && a[1] != Py_None) grid = wavelength_arg(a[1], "wavelength");
    return py::box<DictHandle>(type, pv::DictProvider(std::move(entries), std::move(grid)));
}

py::Ref dict_get_nk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_nk($self, material_name, wavelengths)");
    // Both arguments are converted before the read borrow is taken.
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::string name = name_arg(a[0], "material_name");
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    auto r = py::borrow_read(dict_cell(self));
    return row_array(py::unwrap(r->nk(name, wl)));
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
    // Here the write borrow is taken first, and it is held while the name and value convert. A
    // failed insert (per the method's doc, an array whose length does not match the known grid) is
    // raised by py::unwrap.
    auto w = py::borrow_write(dict_cell(self));
    const std::string name = name_arg(a[0], "name");
    pv::Entry entry = py_named_entry(a[1], name);
    py::unwrap(w->insert(name, std::move(entry)));
    return py::Ref::borrow(Py_None);
}

py::Ref dict_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("refresh($self, mat_dict, wavelength)");
    // Both parameters are required. Passing None for wavelength replaces the grid with none.
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(dict_cell(self));
    // This repeats the order used in dict_new: type-check the wavelength, convert the entries,
    // then copy the grid.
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
    // Per the method's doc, this establishes a grid when none is set.
    w->set_grid(wavelength_arg(a[0], "wavelength"));
    return py::Ref::borrow(Py_None);
}

py::Ref dict_export_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("export_entry($self, name)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::string name = name_arg(a[0], "name");
    auto r = py::borrow_read(dict_cell(self));
    const auto it = r->entries().find(std::string_view(name));
    // An unknown name raises ValueError with the name quoted.
    if (it == r->entries().end()) py::raise_value_error(qv::format("unknown material '{}'", name));
    // A spec goes back as its JSON form converted to Python objects; any other entry is served as
    // its complex row.
    if (const specs::MaterialSpec* spec = it->second.as_spec()) return py::json_to_py(spec->to_json());
    // Entries are built in this file only as nk rows or specs, so a non-spec entry is taken to
    // have a row.
    return row_array(*it->second.as_nk());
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
    // Per the type's doc string the provider memoizes per material. spec_cell checks this binding
    // on every access.
    py::ThreadBound thread;
};

PyObject* g_spec_type = nullptr;

qv::BorrowCell<pv::SpecProvider>& spec_cell(PyObject* self) {
    SpecHandle& h = py::unbox<SpecHandle>(self);
    h.thread.check("SpecProvider");
    return h.cell;
}

#define QV_SPEC_SIGNATURE "SpecProvider(mat_dict, wavelength)"

py::Ref spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_SPEC_SIGNATURE);
    // The wavelength is required here, unlike for DictProvider. It is type-checked before the
    // entries convert and copied after them.
    auto a = py::bind_tuple<2>(sig, args, kwargs);
    if (!PyDict_Check(a[0])) py::raise_type_error(qv::format("argument 'mat_dict': must be dict, not {}", py::type_name(a[0])));
    py::to_array<double>(a[1], "wavelength", 1);
    pv::EntryMap entries = entries_of(a[0], "mat_dict");
    pv::Grid grid = wavelength_arg(a[1], "wavelength");
    // create returns a result, and py::unwrap raises if the entries and grid are refused.
    return py::box<SpecHandle>(type, py::unwrap(pv::SpecProvider::create(std::move(entries), std::move(grid))));
}

py::Ref spec_get_nk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_nk($self, material_name, wavelengths)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto& c = spec_cell(self);
    const std::string name = name_arg(a[0], "material_name");
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    auto r = py::borrow_read(c);
    return row_array(py::unwrap(r->nk(name, wl)));
}

// Templated on the signature text, so "contains" and "has" are separate functions with their own
// signatures that ask the same query.
template <const char* Sig>
py::Ref spec_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Sig);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto& c = spec_cell(self);
    const std::string name = name_arg(a[0], "material_name");
    return py::from_bool(py::borrow_read(c)->contains(name));
}
// These arrays have static storage and linkage, which lets their addresses serve as template
// arguments of spec_contains.
constexpr char kContainsSig[] = "contains($self, material_name)";
constexpr char kHasSig[] = "has($self, material_name)";

py::Ref spec_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("names($self)");
    // With zero parameters, the bind still refuses any argument passed.
    py::bind<0>(sig, args, nargs, kwnames);
    auto r = py::borrow_read(spec_cell(self));
    py::Ref out = py::check_ref(PyList_New(0));
    // The list follows the order in which the provider's names() yields them.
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
    // An omitted argument and an explicit None both invalidate without a name.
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
    // The Python name is set_wavelength, but it replaces the provider's grid through set_grid.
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
        static PyType_Spec spec = {"quorvel._quorvel._structure.SpecProvider", py::boxed_size<SpecHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_spec_type = t;
        return t;
    });
}

// ---- snapshots ---------------------------------------------------------------

// Every index row holds one value per grid point.
pv::DictProvider finish_snapshot(pv::DictProvider snap) {
    // The check runs only when a grid is known, and spec entries are skipped. For example, a row
    // of 3 values on a 4-point grid raises "DictProvider: 'x' has 3 points, provider grid has 4."
    if (const auto grid = snap.grid()) {
        for (const auto& [name, entry] : snap.entries())
            if (const specs::IndexRow* row = entry.as_nk(); row != nullptr && row->size() != grid->size())
                py::raise_value_error(qv::format("DictProvider: '{}' has {} points, provider grid has {}.", name,
                                                 row->size(), grid->size()));
    }
    return snap;
}

// The duck-typed grid: `grid`, else `wavelength`; none when neither reads.
std::optional<pv::Grid> duck_grid(PyObject* provider) {
    // `found` is a borrowed pointer, while `value` holds the reference that keeps it alive after
    // the loop.
    PyObject* found = nullptr;
    py::Ref value;
    for (const char* attr : {"grid", "wavelength"}) {
        PyObject* v = PyObject_GetAttrString(provider, attr);
        // Any failure to read the attribute is cleared and counts as absent.
        if (v == nullptr) {
            PyErr_Clear();
            continue;
        }
        // Taking ownership here releases the previous iteration's value when `value` is replaced.
        value = py::Ref::steal(v);
        // A grid of None falls through to "wavelength". A wavelength of None is taken as found.
        if (v == Py_None && std::string_view(attr) == "grid") continue;
        found = v;
        break;
    }
    if (found == nullptr) return std::nullopt;
    auto view = py::to_array<double>(found, "grid", 1);
    // An empty array gives an empty grid, which differs from "no grid" (std::nullopt).
    if (view.empty()) return pv::Grid{};
    return py::copy_1d(view, py::NonContiguous::TypeError);
}

bool has_attr(PyObject* o, const char* name) {
    const int r = PyObject_HasAttrString(o, name);  // an error counts as absent
    return r == 1;
}

pv::DictProvider duck_snapshot(PyObject* provider, std::span<const qv::str> names) {
    std::optional<pv::Grid> grid = duck_grid(provider);
    // A `_dict` attribute wins: all its entries are taken and `names` is ignored.
    const bool has_dict = has_attr(provider, "_dict");
    const bool has_contains = has_attr(provider, "contains");
    pv::EntryMap entries;
    if (has_dict) {
        py::Ref d = py::check_ref(PyObject_GetAttrString(provider, "_dict"));
        entries = entries_of(d.get(), "_dict");
    } else {
        for (const qv::str& n : names) {
            const std::string_view name(n.data(), n.size());
            py::Ref name_obj = py::from_string(name);
            if (has_contains) {
                py::Ref fn = py::check_ref(PyObject_GetAttrString(provider, "contains"));
                py::Ref res = py::check_ref(PyObject_CallFunctionObjArgs(fn.get(), name_obj.get(), nullptr));
                // The answer of contains is used only when it is a Python bool or a numpy bool.
                // Any other return value lets the name go on to get_nk.
                if (PyBool_Check(res.get()) || PyArray_IsScalar(res.get(), Bool)) {
                    if (!py::to_bool(res.get(), "contains")) continue;
                }
            }
            // The lack of get_nk is reported only when some name reaches this point. With no
            // names, or all of them refused by contains, the snapshot is simply empty.
            if (!has_attr(provider, "get_nk"))
                py::raise_value_error(qv::format("cannot snapshot provider of type {}: need _dict or get_nk",
                                                 py::type_name(provider)));
            py::Ref fn = py::check_ref(PyObject_GetAttrString(provider, "get_nk"));
            // get_nk is called with the name alone and no wavelengths, so the row is whatever the
            // provider serves by default.
            PyObject* res = PyObject_CallFunctionObjArgs(fn.get(), name_obj.get(), nullptr);
            if (res == nullptr) {
                // A material the provider cannot give is left out; an
                // interrupt, exit or memory error is never swallowed.
                if (clear_ordinary_error()) continue;
                throw py::PyErrSet();
            }
            py::Ref row = py::Ref::steal(res);
            entries.insert_or_assign(n, pv::Entry::nk(py::complex_array(row.get(), name)));
        }
    }
    // The grid may be std::nullopt, in which case finish_snapshot checks nothing.
    return finish_snapshot(pv::DictProvider(std::move(entries), std::move(grid)));
}

}  // namespace

// ---- public face ---------------------------------------------------------------

pv::Entry py_named_entry(PyObject* value, std::string_view name) {
    // The PyArray macros used below need numpy's C API loaded.
    py::ensure_numpy();
    // Forms are tried in this order: plain array, spec dict, object with model and params, object
    // with nk. The first match wins.
    if (is_plain_nk_array(value)) return pv::Entry::nk(py::complex_array(value, name));
    if (PyDict_Check(value)) {
        if (auto spec = spec_from_dict(value)) return pv::Entry::spec(std::move(*spec));
    }
    // Any object carrying both attributes, for example a MaterialSpec object, is read as a spec.
    // Unlike the dict form, its model text is not compared against MODEL_NAMES.
    if (has_attr(value, "model") && has_attr(value, "params")) {
        py::Ref model = py::check_ref(PyObject_GetAttrString(value, "model"));
        specs::MaterialSpec spec;
        const std::string m = py::to_string(model.get(), "model");
        spec.model = qv::str(m.data(), m.size());
        py::Ref params = py::check_ref(PyObject_GetAttrString(value, "params"));
        json::Value p = py::py_to_json(params.get());
        json::Object* members = p.members();
        // The params must convert to a JSON object; any other JSON value raises ValueError.
        if (members == nullptr) py::raise_value_error(json::invalid_type(json::describe(p), "a map"));
        spec.params = std::move(*members);
        return pv::Entry::spec(std::move(spec));
    }
    if (has_attr(value, "nk")) {
        py::Ref nk = py::check_ref(PyObject_GetAttrString(value, "nk"));
        // An nk attribute that is None falls through to the final ValueError, as do lists and
        // arrays that fail is_plain_nk_array.
        if (nk.get() != Py_None) return pv::Entry::nk(py::complex_array(nk.get(), name));
    }
    py::raise_value_error(qv::format("provider value for '{}' must be an nk array, spec, or .nk object", name));
}

pv::DictProvider snapshot_provider(PyObject* provider, std::span<const qv::str> names) {
    py::ensure_numpy();
    // A DictProvider gives back its own value whole (all entries and its grid) whatever names are
    // asked for.
    if (is_dict_provider(provider)) return *py::borrow_read(dict_cell(provider));
    if (is_spec_provider(provider)) {
        auto r = py::borrow_read(spec_cell(provider));
        // The provider's wavelengths serve both as the evaluation grid and as the snapshot's grid,
        // so every row matches the grid's length when finish_snapshot checks it.
        const auto grid = r->wavelengths();
        pv::EntryMap entries;
        for (const qv::str& n : names) {
            const std::string_view name(n.data(), n.size());
            // Names the provider lacks are skipped rather than raising.
            if (!r->contains(name)) continue;
            entries.insert_or_assign(n, pv::Entry::nk(py::unwrap(r->nk(name, grid))));
        }
        return finish_snapshot(pv::DictProvider(std::move(entries), pv::Grid(grid.begin(), grid.end())));
    }
    // A plain dict yields every entry and no grid, so resolve_inputs must later derive indices for
    // it.
    if (PyDict_Check(provider)) return pv::DictProvider(entries_of(provider, "materials"), std::nullopt);
    return duck_snapshot(provider, names);
}

qv::vec<double> resolve_inputs(const pv::DictProvider& snapshot) {
    // A known grid is returned as it is, even when there are no entries.
    if (const auto grid = snapshot.grid()) return qv::vec<double>(grid->begin(), grid->end());
    if (snapshot.entries().empty()) py::raise_value_error("provider is empty; nothing to resolve.");
    std::size_t longest = 0;
    for (const auto& [name, entry] : snapshot.entries()) {
        const specs::IndexRow* row = entry.as_nk();
        if (row == nullptr)
            py::raise_value_error(
                "provider grid unknown and spec entries present: attach the grid (wavelength=) to evaluate specs.");
        // Every entry must be an nk row, because specs cannot be evaluated without a grid. The
        // result counts 0, 1, … up to the longest row; for rows of 3 and 5 points it is [0, 1, 2,
        // 3, 4].
        longest = std::max(longest, row->size());
    }
    qv::vec<double> out(longest);
    for (std::size_t i = 0; i < longest; ++i) out[i] = static_cast<double>(i);
    return out;
}

std::pair<pv::DictProvider, qv::vec<double>> carried_snapshot_of(std::span<const qv::str> layer_names,
                                                                 bool has_provider, PyObject* provider) {
    // Raised before the provider object is touched.
    if (!has_provider) py::raise_value_error("No material provider set.");
    pv::DictProvider snap = snapshot_provider(provider, layer_names);
    qv::vec<double> wl = resolve_inputs(snap);
    return {std::move(snap), std::move(wl)};
}

bool is_dict_provider(PyObject* o) {
    // Returns false before registration has created the type; instances of subclasses count.
    return g_dict_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_dict_type));
}

bool is_spec_provider(PyObject* o) {
    return g_spec_type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_spec_type));
}

py::Ref new_dict_provider(pv::DictProvider provider) {
    // Raises InternalError rather than boxing into a null type.
    if (g_dict_type == nullptr) throw qv::InternalError("DictProvider type used before registration");
    return py::box<DictHandle>(reinterpret_cast<PyTypeObject*>(g_dict_type), std::move(provider));
}

namespace {
// The two registrars are joined by &&, so the SpecProvider registrar runs only when the
// DictProvider one returns true.
const bool providers_registered =
    add_structure_registrar(kSlotDictProvider, [](PyObject* m) { py::add_object(m, dict_type(m)); }) &&
    add_structure_registrar(kSlotSpecProvider, [](PyObject* m) { py::add_object(m, spec_type(m)); });
}  // namespace

}  // namespace quorvel_bind
