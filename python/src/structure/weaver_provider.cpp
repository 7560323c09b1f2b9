// `WeaverProvider`: the material provider of `_structure` whose n and k
// curves live in a native OpticalWeaver store, served on its target grid.
#include <string>

#include "bind/args.hpp"
#include "bind/borrow.hpp"
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/numpy.hpp"
#include "bind/slots.hpp"
#include "spectralweave/spectralweave_bind.hpp"
#include "structure/weaver.hpp"
#include "structure/structure_bind.hpp"
#include "structure/material_providers.hpp"

namespace quorvel_bind {

namespace pv = qv::structure::providers;
namespace wv = qv::structure::weaver;

namespace {

// Payload of a WeaverProvider object: the core provider inside a borrow cell, plus a thread
// binding. Every access in this file goes through weaver_cell, so the binding is checked before
// the provider's memo is touched.
struct WeaverHandle {
    explicit WeaverHandle(wv::WeaverProvider p) : cell(std::move(p)) {}
    qv::BorrowCell<wv::WeaverProvider> cell;
    py::ThreadBound thread;
};

// Set once, inside weaver_type, when the type object is created. It stays null until registration
// runs, and weaver_snapshot reads a null as "no object can be a WeaverProvider".
PyObject* g_weaver_type = nullptr;

// Unboxes self and runs the thread check named "WeaverProvider" before handing out the cell.
// Callers take their borrow only after this check.
qv::BorrowCell<wv::WeaverProvider>& weaver_cell(PyObject* self) {
    WeaverHandle& h = py::unbox<WeaverHandle>(self);
    h.thread.check("WeaverProvider");
    return h.cell;
}

// One string serves both the argument binder in weaver_new and the head of the type's doc string.
// In the doc string it is followed by "\n--\n\n", so Python's text signature and the doc text
// cannot drift apart.
#define QV_WEAVER_SIGNATURE                                                                               \
    "WeaverProvider(weaver, target_wavelength, key_prefix=0.0, n_label='n', k_label='k', method='linear', " \
    "robust=False, fh_d=3, strict=False)"

py::Ref weaver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(QV_WEAVER_SIGNATURE);
    // Maps positional and keyword arguments onto the nine parameters. a.given(i) then tells which
    // optional ones were passed, so any setting not given keeps the initial value WeaverSettings
    // itself holds.
    auto a = py::bind_tuple<9>(sig, args, kwargs);
    // Only a native OpticalWeaver is accepted. Any other object is reported as the wrong type for
    // the parameter "weaver".
    if (!PyObject_TypeCheck(a[0], spectralweave::optical_weaver_type()))
        py::raise_wrong_type(a[0], "OpticalWeaver", "weaver");
    // The target is type-checked here as a one-dimensional float64 array, but it is copied into a
    // grid only after every setting has converted.
    auto target_view = py::to_array<double>(a[1], "target_wavelength", 1);
    wv::WeaverSettings s;
    if (a.given(2)) s.key_prefix = py::to_f64(a[2], "key_prefix");
    if (a.given(3)) s.n_label = qv::str(py::to_string(a[3], "n_label"));
    if (a.given(4)) s.k_label = qv::str(py::to_string(a[4], "k_label"));
    if (a.given(5)) s.method = qv::str(py::to_string(a[5], "method"));
    if (a.given(6)) s.robust = py::to_bool(a[6], "robust");
    if (a.given(7)) s.fh_d = py::to_u64(a[7], "fh_d");
    if (a.given(8)) s.strict = py::to_bool(a[8], "strict");
    // The provider owns its target as a pv::Grid, built under the NonContiguous::TypeError policy.
    pv::Grid target = py::copy_1d(target_view, py::NonContiguous::TypeError);
    // The store is put behind a shared, const StoreBackend, through which the provider reads its
    // curves.
    auto backend = std::make_shared<const wv::StoreBackend>(spectralweave::weaver_of(a[0]));
    // Builds the handle inside an instance of `type`. Because the spec sets Py_TPFLAGS_BASETYPE,
    // this may be a subclass.
    return py::box<WeaverHandle>(type, wv::WeaverProvider(std::move(backend), std::move(target), std::move(s)));
}

// Both arguments are converted while no borrow is held. The read borrow covers only the nk call, a
// failed result is raised by py::unwrap, and the row comes back as an array through
// index_row_array.
py::Ref weaver_get_nk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("get_nk($self, material_name, wavelengths)");
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto& c = weaver_cell(self);
    const std::string name = py::to_string(a[0], "material_name");
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    return index_row_array(py::unwrap(py::borrow_read(c)->nk(name, wl)));
}

// One body serves both contains and is_exact. Exact picks, at compile time, both the signature
// text and which provider query answers.
template <bool Exact>
py::Ref weaver_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(Exact ? "is_exact($self, material_name)" : "contains($self, material_name)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto& c = weaver_cell(self);
    const std::string name = py::to_string(a[0], "material_name");
    auto r = py::borrow_read(c);
    return py::from_bool(Exact ? r->is_exact(name) : r->contains(name));
}

// Builds the array from the provider's current target on each read, so the getter reflects the
// latest set_target.
py::Ref weaver_grid(PyObject* self) { return py::array_from(py::borrow_read(weaver_cell(self))->target()); }

// Replacing the target needs the write borrow, unlike the queries, which take read borrows. The
// wavelength converts while that borrow is held.
py::Ref weaver_set_target(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("set_target($self, wavelength)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto w = py::borrow_write(weaver_cell(self));
    w->set_target(wavelength_arg(a[0], "wavelength"));
    return py::Ref::borrow(Py_None);
}

py::Ref weaver_invalidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig("invalidate($self, material_name=None)");
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    auto& c = weaver_cell(self);
    std::optional<std::string> name;
    // An omitted argument and an explicit None both leave `name` empty, which reaches the provider
    // as std::nullopt.
    if (a.given(0) && a[0] != Py_None) name = py::to_string(a[0], "material_name");
    // The memo sits behind the shared borrow: invalidation changes no setting.
    auto r = py::borrow_read(c);
    // The string_view handed to invalidate points into `name`, which lives until the end of this
    // function.
    const_cast<wv::WeaverProvider&>(*r).invalidate(name ? std::optional<std::string_view>(*name) : std::nullopt);
    return py::Ref::borrow(Py_None);
}

py::Ref weaver_strict(PyObject* self) { return py::from_bool(py::borrow_read(weaver_cell(self))->strict()); }

void weaver_set_strict(PyObject* self, PyObject* value) {
    auto& c = weaver_cell(self);
    // The value converts before the write borrow is taken, so a bad value fails without borrowing.
    const bool strict = py::to_bool(value, "strict");
    py::borrow_write(c)->set_strict(strict);
}

// The table is a function-local static, built on the first call. It outlives the type, as
// tp_methods requires, and ends with the null sentinel.
PyMethodDef* weaver_methods() {
    static PyMethodDef methods[] = {
        *py::method_def("get_nk", py::entry<weaver_get_nk>, "get_nk($self, material_name, wavelengths)", nullptr),
        *py::method_def("contains", py::entry<weaver_query<false>>, "contains($self, material_name)", nullptr),
        *py::method_def("is_exact", py::entry<weaver_query<true>>, "is_exact($self, material_name)", nullptr),
        *py::method_def("set_target", py::entry<weaver_set_target>, "set_target($self, wavelength)", nullptr),
        *py::method_def("invalidate", py::entry<weaver_invalidate>, "invalidate($self, material_name=None)", nullptr),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// "grid" has no setter, so it is read-only from Python. "strict" can be both read and set.
PyGetSetDef weaver_getset[] = {
    {"grid", py::getter_slot<weaver_grid>, nullptr, nullptr, nullptr},
    {"strict", py::getter_slot<weaver_strict>, py::property_setter<weaver_set_strict>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* weaver_type(PyObject* module) {
    // get_or_init stores the first type it creates. Later calls return that same object whatever
    // module is passed.
    static py::OnceCell<PyObject*> type;
    return type.get_or_init([&] {
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<weaver_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<WeaverHandle>)},
            {Py_tp_methods, weaver_methods()},
            {Py_tp_getset, weaver_getset},
            {Py_tp_doc, const_cast<char*>(QV_WEAVER_SIGNATURE "\n--\n\n"
                                          "Live n/k curves woven from a native OpticalWeaver store; mirrors the\n"
                                          "package's Python WeaverMaterialProvider on the native path.\n"
                                          "Memoized, so bound to the thread that created it. Stores that are not\n"
                                          "native objects stay with the package's Python adapter.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._structure.WeaverProvider", py::boxed_size<WeaverHandle>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        // check_ref raises if type creation fails. release hands the owned reference to the cell
        // and to g_weaver_type, which keep it from then on.
        PyObject* t = py::check_ref(PyType_FromModuleAndSpec(module, &spec, nullptr)).release();
        g_weaver_type = t;
        return t;
    });
}

// A namespace-scope initializer, so the registrar call runs when this file's statics initialize.
// The bool exists only to hold the call.
const bool weaver_registered =
    add_structure_registrar(kSlotWeaverProvider, [](PyObject* m) { py::add_object(m, weaver_type(m)); });

}  // namespace

// Returns std::nullopt when the type does not yet exist or `provider` is not a WeaverProvider
// (subclasses count). Otherwise it snapshots the requested names on the provider's target grid
// under one read borrow.
std::optional<pv::DictProvider> weaver_snapshot(PyObject* provider, std::span<const qv::str> names) {
    if (g_weaver_type == nullptr || !PyObject_TypeCheck(provider, reinterpret_cast<PyTypeObject*>(g_weaver_type)))
        return std::nullopt;
    auto r = py::borrow_read(weaver_cell(provider));
    return snapshot_by_names(*r, r->target(), names);
}

}  // namespace quorvel_bind
