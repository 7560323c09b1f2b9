// `_spectralweave` key tuples and the classes
// SpectralDataFrame, OpticalCollection and OpticalWeaver over the core curve
// store. Each object holds one shared handle to its core object and nothing
// else; every change goes through the core's locks, so any member may run
// from any thread while others run on the same object.
#include "bind/classes.hpp"
#include "bind/containers.hpp"
#include "bind/slots.hpp"
#include "core/format.hpp"
#include "spectralweave/spectralweave_bind.hpp"

namespace quorvel_bind {
namespace spectralweave {

using CollectionHandle = std::shared_ptr<sw::OpticalCollection>;

// ---- keys and arrays ---------------------------------------------------------

namespace {

// The view points into the str object's own UTF-8 buffer. It is valid only while that object is
// alive, which the key tuple guarantees for the length of key_value.
std::string_view utf8_view(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw py::PyErrSet();
    return {p, static_cast<std::size_t>(n)};
}

}  // namespace

// Checks run in this order: tuple type, length exactly 3, the angle, then the two text items. The
// angle goes through PyFloat_AsDouble, so anything it accepts works; for example, an int 45
// becomes 45.0. A wrong length raises ValueError, for example "expected tuple of length 3, but got
// tuple of length 2".
sw::OpticalKey key_value(PyObject* o) {
    if (!PyTuple_Check(o))
        py::raise_conversion_error(o, "PyTuple");
    const Py_ssize_t n = PyTuple_Size(o);
    if (n < 0) throw py::PyErrSet();
    if (n != 3) py::raise_value_error(qv::format("expected tuple of length {}, but got tuple of length {}", 3, n));
    PyObject* items[3];
    for (Py_ssize_t i = 0; i < 3; ++i) items[i] = py::check(PyTuple_GetItem(o, i));
    const double angle = PyFloat_AsDouble(items[0]);
    // -1.0 is a valid angle, so it counts as a failure only when an exception is also set.
    if (angle == -1.0 && PyErr_Occurred()) throw py::PyErrSet();
    for (int i = 1; i < 3; ++i)
        if (!PyUnicode_Check(items[i]))
            py::raise_conversion_error(items[i], "PyString");
    return sw::OpticalKey::from(angle, utf8_view(items[1]), utf8_view(items[2]));
}

// Any error from key_value is re-raised with the parameter named by rethrow_conversion_error.
// unweave_collection calls key_value directly, so its key errors do not get this naming.
sw::OpticalKey key_arg(PyObject* o, const char* param) {
    try {
        return key_value(o);
    } catch (const py::PyErrSet&) {
        py::rethrow_conversion_error(param);
    }
}

// This is the reverse of key_value: (angle, type text, polarisation text). PyTuple_SetItem steals
// each reference, so each part is released into the tuple rather than copied.
py::Ref key_tuple(const sw::OpticalKey& key) {
    py::Ref t = py::check_ref(PyTuple_New(3));
    py::Ref parts[3] = {py::from_f64(key.angle), py::from_string(key.type_text()),
                        py::from_string(key.polarisation_text())};
    for (Py_ssize_t i = 0; i < 3; ++i) py::check_status(PyTuple_SetItem(t.get(), i, parts[i].release()));
    return t;
}

// The span borrows the array's memory and is valid only while the array object lives. A
// non-contiguous array raises TypeError.
std::span<const double> array_span(const py::ArrayView<double>& a) { return a.span(py::NonContiguous::TypeError); }

// Returns an owned copy, so the values can be read after the interpreter lock is released. It
// rejects non-contiguous arrays in the same way as array_span.
qv::vec<double> array_copy(const py::ArrayView<double>& a) { return py::copy_1d(a, py::NonContiguous::TypeError); }

namespace {

py::Ref new_list() { return py::check_ref(PyList_New(0)); }
void append(const py::Ref& list, const py::Ref& item) { py::check_status(PyList_Append(list.get(), item.get())); }

// Wraps a core buffer as a new Python array. copy_array first copies the values into a fresh
// buffer, so the returned array never aliases storage held by a frame.
py::Ref adopt(qv::Buffer<double>&& buf) { return py::adopt(std::move(buf)); }
py::Ref copy_array(std::span<const double> values) { return adopt(sw::copy_buffer(values)); }

// ---- SpectralDataFrame ------------------------------------------------------

PyTypeObject* frame_type();

// Returns a reference into the frame shared by the box. It is valid while self is alive.
sw::SpectralDataFrame& frame_of(PyObject* self) { return *py::unbox<sw::FramePtr>(self); }

// SpectralDataFrame objects come into being only here, because the type disallows instantiation
// from Python. Each wrapper shares the frame; it does not copy it.
py::Ref wrap_frame(const sw::FramePtr& frame) { return py::box<sw::FramePtr>(frame_type(), frame); }

py::Ref frame_uid(PyObject* self) { return py::from_u64(frame_of(self).uid()); }
// Each access returns a new copy of the grid, so writing to the returned array never changes the
// frame.
py::Ref frame_wavelength(PyObject* self) { return copy_array(frame_of(self).wavelength()); }

// Returns (wl_min, wl_max) as two floats.
py::Ref frame_wl_bounds(PyObject* self) {
    const auto& f = frame_of(self);
    py::Ref t = py::check_ref(PyTuple_New(2));
    py::check_status(PyTuple_SetItem(t.get(), 0, py::from_f64(f.wl_min()).release()));
    py::check_status(PyTuple_SetItem(t.get(), 1, py::from_f64(f.wl_max()).release()));
    return t;
}

// Keys come out in the order the core returns them, each as an (angle, type, polarisation) tuple.
py::Ref key_list(const qv::vec<sw::OpticalKey>& keys) {
    py::Ref out = new_list();
    for (const auto& k : keys) append(out, key_tuple(k));
    return out;
}

constexpr char kFrameKeysSignature[] = "keys($self)";

// Takes no arguments. bind<0> still refuses any positional or keyword arguments that are passed.
py::Ref frame_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFrameKeysSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return key_list(frame_of(self).keys());
}

constexpr char kFrameSetDataSignature[] = "set_data($self, key, value, wavelength)";

// A wavelength of None passes no grid to the core, and any array passes its span. The value array
// is copied into a SpectralData record before the call. The grid is only borrowed for the call,
// and the call runs with the lock held.
py::Ref frame_set_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFrameSetDataSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    auto value = py::to_array<double>(a[1], "value", 1);
    std::optional<py::ArrayView<double>> grid;
    if (a[2] != Py_None) grid = py::to_array<double>(a[2], "wavelength", 1);
    sw::SpectralData record = sw::SpectralData::copy_of(array_span(value));
    std::optional<std::span<const double>> grid_span;
    if (grid) grid_span = array_span(*grid);
    return py::from_bool(py::unwrap(frame_of(self).set_data(std::move(key), std::move(record), grid_span)));
}

constexpr char kFrameRemoveSignature[] = "remove($self, key)";

// A missing key raises ValueError "Key not found" and leaves the frame unchanged.
py::Ref frame_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFrameRemoveSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    if (!frame_of(self).remove(key)) py::raise_value_error("Key not found");
    return py::Ref::borrow(Py_None);
}

// A missing key raises KeyError. The result is a copy of the record's window, not a view into the
// frame.
py::Ref frame_getitem(PyObject* self, PyObject* key_obj) {
    sw::OpticalKey key = key_arg(key_obj, "key");
    auto record = frame_of(self).get_data(key);
    if (!record) py::raise(PyExc_KeyError, "Key not found");
    return copy_array(record->window());
}

// A malformed key raises a conversion error rather than answering False.
bool frame_contains(PyObject* self, PyObject* key_obj) { return frame_of(self).contains(key_arg(key_obj, "key")); }
std::size_t frame_len(PyObject* self) { return frame_of(self).size(); }

// The numbers come from several separate reads of the frame, not from one snapshot.
py::Ref frame_repr(PyObject* self) {
    const auto& f = frame_of(self);
    return py::from_string(qv::format("SpectralDataFrame(uid={}, keys={}, wl_points={}, range=[{:.2}, {:.2}])",
                                      f.uid(), f.size(), f.grid_len(), f.wl_min(), f.wl_max()));
}

// The type is built once per process. The static getset, method and slot arrays must outlive it,
// since the type keeps pointers into them.
PyTypeObject* frame_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        static PyGetSetDef getset[] = {
            {"uid", py::getter_slot<frame_uid>, nullptr, "Process-unique frame id.", nullptr},
            {"wavelength", py::getter_slot<frame_wavelength>, nullptr, nullptr, nullptr},
            {"wl_bounds", py::getter_slot<frame_wl_bounds>, nullptr, "`(min, max)` grid endpoints.", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMethodDef methods[] = {
            py::method<frame_keys>("keys", kFrameKeysSignature, "All stored keys as `(angle, type, polarisation)` triples."),
            py::method<frame_set_data>("set_data", kFrameSetDataSignature,
                                       "Ingest one curve under `key`; returns whether the key is new."),
            py::method<frame_remove>("remove", kFrameRemoveSignature,
                                     "Drop the curve under `key`; raises KeyError when absent."),
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<sw::FramePtr>)},
            {Py_tp_doc, const_cast<char*>("One wavelength grid plus the curves sampled on it (see core "
                                          "`SpectralDataFrame`).")},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_tp_repr, reinterpret_cast<void*>(&py::unary_slot<frame_repr>)},
            {Py_mp_subscript, reinterpret_cast<void*>(&py::binary_slot<frame_getitem>)},
            {Py_mp_length, reinterpret_cast<void*>(&py::length_slot<frame_len>)},
            {Py_sq_contains, reinterpret_cast<void*>(&py::contains_slot<frame_contains>)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._spectralweave.SpectralDataFrame",
                                   py::boxed_size<sw::FramePtr>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// ---- the collection surface shared by OpticalCollection and OpticalWeaver ---

// How each class reaches its core collection, and how it stores a curve (the
// weaver also advances its generation when a frame is created).
template <class Handle>
struct Store;

// set_data copies the shared handle before releasing the lock. The collection then stays alive for
// the whole call even if self is dropped meanwhile.
template <>
struct Store<CollectionHandle> {
    static sw::OpticalCollection& collection(PyObject* self) { return *py::unbox<CollectionHandle>(self); }
    static qv::Result<bool> set_data(PyObject* self, const sw::OpticalKey& key, std::span<const double> values,
                                     std::span<const double> grid) {
        CollectionHandle h = py::unbox<CollectionHandle>(self);
        return py::without_gil([&] { return h->set_data(key, values, grid); });
    }
};

template <>
struct Store<WeaverHandle> {
    // Reads go to the collection inside the weaver. Writes go through the weaver's own set_data,
    // not the collection's.
    static sw::OpticalCollection& collection(PyObject* self) { return py::unbox<WeaverHandle>(self)->collection(); }
    static qv::Result<bool> set_data(PyObject* self, const sw::OpticalKey& key, std::span<const double> values,
                                     std::span<const double> grid) {
        WeaverHandle h = py::unbox<WeaverHandle>(self);
        return py::without_gil([&] { return h->set_data(key, values, grid); });
    }
};

// Any unit other than NM reads as "RAW".
py::Ref unit_label(sw::DisplayUnit u) { return py::from_string(u == sw::DisplayUnit::NM ? "NM" : "RAW"); }

template <class H>
py::Ref get_display_spectral(PyObject* self) {
    return unit_label(Store<H>::collection(self).display_spectral());
}
template <class H>
py::Ref get_display_intensity(PyObject* self) {
    return unit_label(Store<H>::collection(self).display_intensity());
}
// Only the label "NM" is accepted. Any other string raises ValueError, and a non-str fails
// conversion under the name unit_str. A successful set only re-stores NM.
template <class H>
void set_display_spectral(PyObject* self, PyObject* value) {
    if (py::to_string(value, "unit_str") != "NM") py::raise_value_error("Invalid spectral unit");
    Store<H>::collection(self).set_display_spectral(sw::DisplayUnit::NM);
}
// Only "RAW" is accepted, following the same rules as the spectral setter.
template <class H>
void set_display_intensity(PyObject* self, PyObject* value) {
    if (py::to_string(value, "unit_str") != "RAW") py::raise_value_error("Invalid intensity unit");
    Store<H>::collection(self).set_display_intensity(sw::DisplayUnit::RAW);
}

template <class H>
py::Ref frame_count(PyObject* self) {
    return py::from_u64(Store<H>::collection(self).frame_count());
}

py::Ref frame_list(const sw::FrameList& frames) {
    py::Ref out = new_list();
    for (const auto& f : frames) append(out, wrap_frame(f));
    return out;
}

template <class H>
py::Ref frames(PyObject* self) {
    // The list reflects the frames at the moment of the call. Frames created afterwards do not
    // appear in it.
    return frame_list(Store<H>::collection(self).frames_snapshot());
}

// Reuses the frame's keys signature, so both classes show the same "keys($self)" text.
template <class H>
py::Ref coll_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kFrameKeysSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    return key_list(Store<H>::collection(self).keys());
}

constexpr char kCollFrameSignature[] = "frame($self, index)";

// The index is unsigned, so a negative index fails in conversion. An index past the end yields a
// null frame, which raises ValueError "Index out of range".
template <class H>
py::Ref coll_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCollFrameSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    const std::size_t index = py::to_usize(a[0], "index");
    sw::FramePtr f = Store<H>::collection(self).frame_at(index);
    if (!f) py::raise_value_error("Index out of range");
    return wrap_frame(f);
}

constexpr char kCollFramesForKeySignature[] = "frames_for_key($self, key)";

// An absent result raises KeyError. An empty list is returned as it is.
template <class H>
py::Ref coll_frames_for_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCollFramesForKeySignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    auto listed = Store<H>::collection(self).frames_for_key(key);
    if (!listed) py::raise(PyExc_KeyError, "Key not found");
    return frame_list(*listed);
}

constexpr char kCollGetConvertedSignature[] = "get_converted($self, key)";

// Returns (list of value arrays, list of grid arrays). Each core buffer is handed to a new array
// without copying, after the conversion has run with the lock released.
template <class H>
py::Ref coll_get_converted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCollGetConvertedSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    sw::OpticalCollection& coll = Store<H>::collection(self);  // kept alive by self for the call
    auto converted = py::without_gil([&] { return coll.get_converted(key); });
    if (!converted) py::raise(PyExc_KeyError, "Key not found");
    py::Ref values = new_list();
    py::Ref grids = new_list();
    for (auto& v : converted->values) append(values, adopt(std::move(v)));
    for (auto& g : converted->wavelengths_nm) append(grids, adopt(std::move(g)));
    py::Ref t = py::check_ref(PyTuple_New(2));
    py::check_status(PyTuple_SetItem(t.get(), 0, values.release()));
    py::check_status(PyTuple_SetItem(t.get(), 1, grids.release()));
    return t;
}

// Only the type is checked: None or a missing argument passes, and any str passes whatever its
// text.
void check_unit_text(PyObject* o, const char* param) {
    if (o != nullptr && o != Py_None) (void)py::to_string(o, param);
}

constexpr char kCollSetDataSignature[] = "set_data($self, key, value, wavelength, input_spectral=None, input_intensity=None)";

// Unlike SpectralDataFrame.set_data, the wavelength is required and None is refused. Both arrays
// are copied before Store::set_data releases the lock. The Result is unwrapped only so that its
// error is raised, and None is returned.
template <class H>
py::Ref coll_set_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kCollSetDataSignature);
    auto a = py::bind<5>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    auto value = py::to_array<double>(a[1], "value", 1);
    auto grid = py::to_array<double>(a[2], "wavelength", 1);
    // Both unit labels are accepted for compatibility and change nothing: the
    // store holds nanometres and raw values.
    check_unit_text(a[3], "input_spectral");
    check_unit_text(a[4], "input_intensity");
    const qv::vec<double> values = array_copy(value);
    const qv::vec<double> grid_nm = array_copy(grid);
    py::unwrap(Store<H>::set_data(self, key, values, grid_nm));
    return py::Ref::borrow(Py_None);
}

template <class H>
bool coll_contains(PyObject* self, PyObject* key_obj) {
    return Store<H>::collection(self).contains_key(key_arg(key_obj, "key"));
}

template <class H>
std::size_t coll_len(PyObject* self) {
    return Store<H>::collection(self).key_count();
}

// These are the getset entries shared by both classes. Each doc string holds the getter text and
// the setter text, separated by a newline.
#define QV_COLLECTION_GETSET(H)                                                                                     \
    {"display_spectral", py::getter_slot<get_display_spectral<H>>, py::setter_slot<set_display_spectral<H>>,      \
     "Wavelength display unit, label `NM` (nanometres).\nSet the wavelength display unit; raises on unknown "     \
     "labels.",                                                                                                    \
     nullptr},                                                                                                     \
        {"display_intensity", py::getter_slot<get_display_intensity<H>>, py::setter_slot<set_display_intensity<H>>, \
         "Data display unit, label `RAW` (values as stored).\nSet the data display unit; raises on unknown "        \
         "labels.",                                                                                                \
         nullptr},                                                                                                 \
        {"frame_count", py::getter_slot<frame_count<H>>, nullptr, "Number of frames (distinct grids) held.", nullptr}, \
        {"frames", py::getter_slot<frames<H>>, nullptr, "Snapshot list of all frames.", nullptr}

// These are the method entries shared by both classes, with names, signatures and docs identical
// in each.
#define QV_COLLECTION_METHODS(H)                                                                                   \
    py::method<coll_keys<H>>("keys", kFrameKeysSignature, "All stored keys as `(angle, type, polarisation)` triples."), \
        py::method<coll_frame<H>>("frame", kCollFrameSignature, "Frame by insertion index; raises on out-of-range."), \
        py::method<coll_frames_for_key<H>>("frames_for_key", kCollFramesForKeySignature,                          \
                                           "Frames holding fragments of `key`; raises KeyError when unknown."),     \
        py::method<coll_get_converted<H>>("get_converted", kCollGetConvertedSignature, nullptr),                  \
        py::method<coll_set_data<H>>(                                                                              \
            "set_data", kCollSetDataSignature,     \
            "Ingest one curve under `key`; returns whether the key is new.")

// ---- OpticalCollection ------------------------------------------------------

constexpr char kCollectionNewSignature[] = "OpticalCollection()";

// Takes no arguments. The collection is allocated with the MiAllocator and held by a shared handle
// in the box.
py::Ref collection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kCollectionNewSignature);
    py::bind_tuple<0>(sig, args, kwargs);
    return py::box<CollectionHandle>(
        type, std::allocate_shared<sw::OpticalCollection>(qv::MiAllocator<sw::OpticalCollection>{}));
}

// The type is built once. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
PyTypeObject* collection_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        using H = CollectionHandle;
        static PyGetSetDef getset[] = {QV_COLLECTION_GETSET(H), {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMethodDef methods[] = {QV_COLLECTION_METHODS(H), {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<collection_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<H>)},
            {Py_tp_doc, const_cast<char*>("OpticalCollection()\n--\n\n"
                                          "A set of frames indexed by grid, with display-unit settings.")},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_mp_length, reinterpret_cast<void*>(&py::length_slot<coll_len<H>>)},
            {Py_sq_contains, reinterpret_cast<void*>(&py::contains_slot<coll_contains<H>>)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._spectralweave.OpticalCollection", py::boxed_size<H>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// ---- OpticalWeaver ----------------------------------------------------------

sw::OpticalWeaver& weaver(PyObject* self) { return *py::unbox<WeaverHandle>(self); }

constexpr char kWeaverNewSignature[] = "OpticalWeaver(cache_size=128)";

// cache_size is 128 only when it is not given. An explicit None fails conversion, because given(0)
// is true for it.
py::Ref weaver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const py::Signature sig(kWeaverNewSignature);
    auto a = py::bind_tuple<1>(sig, args, kwargs);
    const std::size_t cache_size = a.given(0) ? py::to_usize(a[0], "cache_size") : 128;
    return py::box<WeaverHandle>(type,
                                 std::allocate_shared<sw::OpticalWeaver>(qv::MiAllocator<sw::OpticalWeaver>{}, cache_size));
}

py::Ref weaver_generation(PyObject* self) { return py::from_u64(weaver(self).generation()); }

// Returns (wavelength, values), each core buffer taken over by a new array.
py::Ref weaved_pair(sw::WeavedCurve&& curve) {
    py::Ref wl = adopt(std::move(curve.wavelength_nm));
    py::Ref values = adopt(std::move(curve.values));
    py::Ref t = py::check_ref(PyTuple_New(2));
    py::check_status(PyTuple_SetItem(t.get(), 0, wl.release()));
    py::check_status(PyTuple_SetItem(t.get(), 1, values.release()));
    return t;
}

constexpr char kWeaverGetWeavedSignature[] = "get_weaved($self, key)";

// The handle is copied so the weaver outlives the call, which runs without the lock. A core error
// is raised through py::unwrap.
py::Ref weaver_get_weaved(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWeaverGetWeavedSignature);
    auto a = py::bind<1>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    WeaverHandle h = py::unbox<WeaverHandle>(self);
    return weaved_pair(py::unwrap(py::without_gil([&] { return h->get_weaved(key); })));
}

constexpr char kWeaverGetWeavedCollectionsSignature[] = "get_weaved_collections($self)";

// Returns a list of (grid, dict) pairs. Each dict maps key tuples to value arrays.
py::Ref weaver_get_weaved_collections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWeaverGetWeavedCollectionsSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    WeaverHandle h = py::unbox<WeaverHandle>(self);
    auto groups = py::without_gil([&] { return h->get_weaved_collections(); });
    py::Ref out = new_list();
    for (auto& g : groups) {
        py::Ref curves = py::check_ref(PyDict_New());
        for (auto& [key, values] : g.curves) {
            py::Ref k = key_tuple(key);
            py::Ref v = adopt(std::move(values));
            py::check_status(PyDict_SetItem(curves.get(), k.get(), v.get()));
        }
        py::Ref grid = adopt(std::move(g.wavelength_nm));
        py::Ref t = py::check_ref(PyTuple_New(2));
        py::check_status(PyTuple_SetItem(t.get(), 0, grid.release()));
        py::check_status(PyTuple_SetItem(t.get(), 1, curves.release()));
        append(out, t);
    }
    return out;
}

constexpr char kWeaverUnweaveSignature[] = "unweave($self, key, full_wavelength, full_data)";

// Both arrays are copied before the lock is released. Returns the fragment count reported by the
// core.
py::Ref weaver_unweave(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWeaverUnweaveSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    sw::OpticalKey key = key_arg(a[0], "key");
    auto grid = py::to_array<double>(a[1], "full_wavelength", 1);
    auto data = py::to_array<double>(a[2], "full_data", 1);
    const qv::vec<double> grid_nm = array_copy(grid);
    const qv::vec<double> values = array_copy(data);
    WeaverHandle h = py::unbox<WeaverHandle>(self);
    return py::from_u64(py::unwrap(py::without_gil([&] { return h->unweave(key, grid_nm, values); })));
}

constexpr char kWeaverUnweaveCollectionSignature[] = "unweave_collection($self, common_wavelength, data_batch)";

// The work runs in five steps: convert the grid, take a snapshot of the dict, convert every key
// and array, copy every curve, then build the batch and call the core without the lock.
py::Ref weaver_unweave_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWeaverUnweaveCollectionSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    auto grid = py::to_array<double>(a[0], "common_wavelength", 1);
    if (!PyDict_Check(a[1])) py::raise_conversion_error(a[1], "PyDict", "data_batch");
    // The entries held: every array object stays alive and the dict free to
    // change.
    const qv::vec<py::DictEntry> entries = py::dict_entries(a[1]);
    // Every key is converted (which may run Python code that resizes any of
    // the arrays) before any array's memory is read.
    qv::vec<sw::OpticalKey> keys;
    // key_value is used here instead of key_arg, and the array is converted with no parameter
    // name, so errors from the entries are not named after data_batch.
    qv::vec<py::ArrayView<double>> arrays;
    keys.reserve(entries.size());
    arrays.reserve(entries.size());
    for (const py::DictEntry& e : entries) {
        keys.push_back(key_value(e.key.get()));
        arrays.push_back(py::to_array<double>(e.value.get(), nullptr, 1));
    }
    // Owned copies: the curves are read without the interpreter lock.
    const qv::vec<double> grid_nm = array_copy(grid);
    qv::vec<qv::vec<double>> curves;
    curves.reserve(arrays.size());
    for (const auto& arr : arrays) curves.push_back(array_copy(arr));
    sw::UnweaveBatch batch;
    batch.reserve(keys.size());
    // An earlier comment states the duplicate rule. For example, entries k1→c0, k2→c1 and k1→c2
    // (where the first and third convert to the same OpticalKey) give position {k1:0, k2:1} and
    // the batch [(k1, c2), (k2, c1)].
    sw::KeyMap<std::size_t> position;  // a repeated key keeps its first slot and its last values
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The batch holds spans into curves, so curves must stay alive until the core call
        // returns, which it does because both are locals.
        std::span<const double> curve = curves[i];
        auto [it, fresh] = position.emplace(keys[i], batch.size());
        if (fresh)
            batch.emplace_back(std::move(keys[i]), curve);
        else
            batch[it->second].second = curve;
    }
    WeaverHandle h = py::unbox<WeaverHandle>(self);
    return py::from_u64(py::unwrap(py::without_gil([&] { return h->unweave_collection(grid_nm, batch); })));
}

constexpr char kWeaverInvalidateCacheSignature[] = "invalidate_cache($self)";

// Runs with the lock held, with no without_gil.
py::Ref weaver_invalidate_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kWeaverInvalidateCacheSignature);
    py::bind<0>(sig, args, nargs, kwnames);
    weaver(self).invalidate_cache();
    return py::Ref::borrow(Py_None);
}

}  // namespace

// Extends the shared collection surface with generation and the weaver-only methods. Like
// OpticalCollection, it cannot be subclassed.
PyTypeObject* optical_weaver_type() {
    static py::OnceCell<PyObject*> cell;
    return reinterpret_cast<PyTypeObject*>(cell.get_or_init([] {
        using H = WeaverHandle;
        static PyGetSetDef getset[] = {
            QV_COLLECTION_GETSET(H),
            {"generation", py::getter_slot<weaver_generation>, nullptr,
             "Structural-change counter for staleness checks.", nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        static PyMethodDef methods[] = {
            QV_COLLECTION_METHODS(H),
            py::method<weaver_get_weaved>("get_weaved", kWeaverGetWeavedSignature, nullptr),
            py::method<weaver_get_weaved_collections>("get_weaved_collections", kWeaverGetWeavedCollectionsSignature,
                                                      nullptr),
            py::method<weaver_unweave>("unweave", kWeaverUnweaveSignature,
                                       "Distribute one long curve across frames; returns fragments written."),
            py::method<weaver_unweave_collection>("unweave_collection",
                                                  kWeaverUnweaveCollectionSignature,
                                                  "Distribute many curves sharing one grid; returns fragments written."),
            py::method<weaver_invalidate_cache>("invalidate_cache", kWeaverInvalidateCacheSignature,
                                                "Drop cached distribution plans."),
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(&py::new_slot<weaver_new>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc_boxed<H>)},
            {Py_tp_doc, const_cast<char*>("OpticalWeaver(cache_size=128)\n--\n\n"
                                          "Top-level weaving store: ingest curves, re-assemble continuous spectra.")},
            {Py_tp_getset, getset},
            {Py_tp_methods, methods},
            {Py_mp_length, reinterpret_cast<void*>(&py::length_slot<coll_len<H>>)},
            {Py_sq_contains, reinterpret_cast<void*>(&py::contains_slot<coll_contains<H>>)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"quorvel._quorvel._spectralweave.OpticalWeaver", py::boxed_size<H>(), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return py::check(PyType_FromSpec(&spec));
    }));
}

// Lets other code take a shared handle to the weaver. A wrong type raises an internal error rather
// than a TypeError, so callers must check the type first.
WeaverHandle weaver_of(PyObject* o) {
    if (!PyObject_TypeCheck(o, optical_weaver_type())) throw qv::InternalError("weaver_of: not an OpticalWeaver");
    return py::unbox<WeaverHandle>(o);
}

namespace {

// Adds the class's type object to the module. The type is created on first use, if that has not
// already happened.
template <PyTypeObject* (*Type)()>
void add_class(PyObject* module) {
    py::add_object(module, reinterpret_cast<PyObject*>(Type()));
}

// These run during static initialisation. The slot constant decides where each class is added, not
// the order in which these lines run.
const bool frame_registered = module_slots().add(kSlotSpectralDataFrame, add_class<frame_type>);
const bool collection_registered = module_slots().add(kSlotOpticalCollection, add_class<collection_type>);
const bool weaver_registered = module_slots().add(kSlotOpticalWeaver, add_class<optical_weaver_type>);

}  // namespace

}  // namespace spectralweave
}  // namespace quorvel_bind
