/*
 * Converts between Python containers and core values: fixed-length tuples, dict lookups and
 * snapshots, float sequences, and new lists and tuples. Each failed C-API call becomes PyErrSet
 * through check, check_ref or check_status, so the entry point's guard reports the Python error
 * already set, while refusals of a wrong type go through the raise helpers with the parameter's
 * name.
 */
#include "bind/containers.hpp"

#include "bind/module.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"

namespace py {

namespace detail {

void tuple_items(PyObject* o, const char* param, std::size_t n, PyObject** out) {
    if (!PyTuple_Check(o))
        raise_conversion_error(o, "PyTuple", param);
    const Py_ssize_t len = PyTuple_Size(o);
    if (len < 0) throw PyErrSet();
    // A (1.0, 2.0) passed where n is 3 gives "expected tuple of length 3, but got tuple of length
    // 2".
    if (static_cast<std::size_t>(len) != n)
        raise_type_error(qv::format("argument '{}': expected tuple of length {}, but got tuple of length {}", param,
                                    n, static_cast<std::size_t>(len)));
    // The items are borrowed from the tuple and stay valid only while the caller holds the tuple.
    for (std::size_t i = 0; i < n; ++i) out[i] = check(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)));
}

}  // namespace detail

Ref dict_item(PyObject* dict, const char* key) {
    Ref k = from_string(key);
    PyObject* v = PyDict_GetItemWithError(dict, k.get());  // borrowed
    // Only a null with an error set is a failed lookup, which is raised; a plain null means the
    // key is absent and becomes an empty Ref.
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet();
    return Ref::borrow(v);
}

qv::vec<DictEntry> dict_entries(PyObject* dict) {
    qv::vec<DictEntry> out;
    const Py_ssize_t n = PyDict_Size(dict);
    if (n < 0) throw PyErrSet();
    out.reserve(static_cast<std::size_t>(n));
    // Nothing runs Python code inside this walk: each pair is held before the
    // next step.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) out.push_back({Ref::borrow(key), Ref::borrow(value)});
    return out;
}

namespace {

OnceCell<PyObject*> abc_sequence;

bool is_sequence(PyObject* o) {
    if (PyList_Check(o) || PyTuple_Check(o)) return true;
    // The collections.abc.Sequence class is imported once and its reference kept for the process
    // through release; lists and tuples skip both the import and the isinstance call.
    PyObject* seq = abc_sequence.get_or_init([] {
        Ref abc = check_ref(PyImport_ImportModule("collections.abc"));
        return check_ref(PyObject_GetAttrString(abc.get(), "Sequence")).release();
    });
    const int rc = PyObject_IsInstance(o, seq);
    if (rc < 0) throw PyErrSet();
    return rc == 1;
}

}  // namespace

qv::vec<double> to_f64_seq(PyObject* o, const char* param) {
    // str is refused first because it counts as a collections.abc.Sequence and would otherwise be
    // read item by item.
    if (PyUnicode_Check(o)) raise_type_error(qv::format("argument '{}': Can't extract `str` to `Vec`", param));
    if (!is_sequence(o))
        raise_conversion_error(o, "Sequence", param);
    const Py_ssize_t len = PySequence_Size(o);
    if (len < 0) rethrow_conversion_error(param);
    qv::vec<double> out;
    out.reserve(static_cast<std::size_t>(len));
    for (Py_ssize_t i = 0; i < len; ++i) {
        // PySequence_GetItem returns a new reference, owned by item; a failed size or item read
        // becomes the conversion error for param.
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item) rethrow_conversion_error(param);
        out.push_back(to_f64(item.get(), param));
    }
    return out;
}

Ref list_from_f64(std::span<const double> values) {
    // Memory is admitted before the list is built, at kFloatListItemBytes per item: on a 64-bit
    // build 1000 floats ask for 1000 × 40 = 40000 bytes, with the product taken by size_mul.
    qv::admit("", [&] { return qv::size_mul(values.size(), kFloatListItemBytes); },
              [&] { return qv::format("for a list of {} floats", values.size()); });
    Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* v = check(PyFloat_FromDouble(values[i]));
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v));  // steals v
    }
    return list;
}

Ref list_from_complex(std::span<const qv::Complex> values) {
    Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), from_complex(values[i]).release()));
    return list;
}

Ref tuple_of(std::initializer_list<Ref> items) {
    Ref t = check_ref(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // Ref(item) copies the reference, so the caller's Refs keep theirs while the tuple takes the
    // copy through release.
    for (const Ref& item : items) check_status(PyTuple_SetItem(t.get(), i++, Ref(item).release()));
    return t;
}

}  // namespace py
