#include "bind/json.hpp"

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/numpy.hpp"
#include "core/format.hpp"

namespace py {

namespace {

using qv::json::Value;

// The lowest address of the calling thread's stack, or null when the
// system does not say.
const char* stack_floor() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? static_cast<const char*>(low) : nullptr;
}

// Stack kept free below a conversion level: the interpreter calls a level
// makes (a __float__ or __index__ written in Python, an error being raised)
// and the handling of the RecursionError itself.
constexpr std::size_t kStackReserveBytes = 64 * 1024;

// Nested containers recurse. The interpreter's recursion limit bounds the
// depth, so a list that contains itself ends in RecursionError; but that limit
// counts levels, and a thread may have a small stack (threading.stack_size):
// the depth is also bounded by the stack left, which raises the same error.
struct RecursionGuard {
    explicit RecursionGuard(const char* where) {
        thread_local const char* const floor = stack_floor();
        const char here = 0;
        if (floor != nullptr && &here - floor < static_cast<std::ptrdiff_t>(kStackReserveBytes)) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s (thread stack nearly full)", where);
            throw PyErrSet();
        }
        if (Py_EnterRecursiveCall(where) != 0) throw PyErrSet();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

std::string utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) throw PyErrSet();
    return std::string(p, static_cast<std::size_t>(n));
}

// numpy.bool_ (named "bool" from NumPy 2 on) is a boolean, not an integer.
bool is_numpy_bool(PyObject* o) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(module.get())) return false;
    const bool bool_name = PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
    return bool_name && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Every nesting level pays for py_to_json's frame, into which the container
// readers inline: what only the leaves or the errors need (iterator set-up,
// key text, string copies, the refusal) stays out of line.

// A one-dimensional float64 array (native byte order) whose iteration failed
// to start, as for a subclass whose __iter__ raises: still a row of floats,
// read from its buffer (NaN and the infinities as null). Any other object,
// and an error that is no ordinary exception (KeyboardInterrupt), keeps the
// iteration's error.
[[gnu::noinline]] Value float_row_not_iterated(PyObject* o) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrSet();
    Ref refused = Ref::steal(PyErr_GetRaisedException());
    ensure_numpy();
    auto* a = PyArray_Check(o) ? reinterpret_cast<PyArrayObject*>(o) : nullptr;
    if (a == nullptr || PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(a)) {
        PyErr_SetRaisedException(refused.release());
        throw PyErrSet();
    }
    const ArrayView<double> row(a);
    qv::json::Array items;
    if (row.empty()) return Value(std::move(items));
    if (!row.contiguous()) raise_type_error(kNotContiguous);
    items.reserve(row.size());
    for (const double d : std::span<const double>(row.data(), row.size())) items.emplace_back(d);
    return Value(std::move(items));
}

// The elements of an iterable, each converted, in order.
Value array_from_iter(PyObject* o) {
    PyObject* iter = PyObject_GetIter(o);
    if (iter == nullptr) return float_row_not_iterated(o);
    Ref it = Ref::steal(iter);
    qv::json::Array items;
    const Py_ssize_t n = PyObject_Length(o);  // only to size the array
    if (n < 0) PyErr_Clear();
    else items.reserve(static_cast<std::size_t>(n));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw PyErrSet();
            break;
        }
        items.push_back(py_to_json(item.get()));
    }
    return Value(std::move(items));
}

// A dict's entries in its own order (a subclass's __iter__ is not consulted);
// the interpreter's dict iterator refuses a dict changed while it is read.
// An iterator over dict.items(d), bypassing a subclass's own items().
[[gnu::noinline]] Ref dict_items_iter(PyObject* d) {
    Ref dict_items = check_ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "items"));
    Ref view = check_ref(PyObject_CallFunctionObjArgs(dict_items.get(), d, nullptr));
    return check_ref(PyObject_GetIter(view.get()));
}

// The next (key, value) pair, or null at the end.
[[gnu::noinline]] Ref next_pair(PyObject* it) {
    Ref pair = Ref::steal(PyIter_Next(it));
    if (!pair && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            // "dictionary changed size during iteration" and the like.
            std::string what = take_error_description();
            const auto colon = what.find(": ");
            throw qv::InternalError(colon == std::string::npos ? what : what.substr(colon + 2));
        }
        throw PyErrSet();
    }
    return pair;
}

// A dict key as member name: a str, in UTF-8.
[[gnu::noinline]] qv::str key_text(PyObject* key) {
    if (!PyUnicode_Check(key))
        raise_conversion_error(key, "str");
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (p == nullptr) throw PyErrSet();
    return qv::str(p, static_cast<std::size_t>(n));
}

Value object_from_dict(PyObject* d) {
    Ref it = dict_items_iter(d);
    qv::json::Object members;
    while (Ref pair = next_pair(it.get())) {
        Ref key = check_ref(PySequence_GetItem(pair.get(), 0));
        Ref val = check_ref(PySequence_GetItem(pair.get(), 1));
        qv::str k = key_text(key.get());
        Value v = py_to_json(val.get());
        members.insert_or_assign(std::move(k), std::move(v));
    }
    return Value(std::move(members));
}

[[gnu::noinline, noreturn]] void refuse(PyObject* o) {
    Ref repr = check_ref(PyObject_Repr(o));
    raise_value_error(qv::format("cannot convert {} to a material param", utf8_of(repr.get())));
}

[[gnu::noinline]] Value string_value(PyObject* s) { return Value(utf8_of(s)); }

// An integer beyond the signed 64-bit range as an unsigned 64-bit value, or
// none (a negative one, one of 2^64 or more; the error is cleared).
[[gnu::noinline]] std::optional<std::uint64_t> unsigned_value(PyObject* o) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(u);
}

}  // namespace

Ref json_to_py(const Value& v) {
    RecursionGuard guard(" while converting a JSON value to Python");
    switch (v.kind()) {
        case Value::Kind::Null: return Ref::borrow(Py_None);
        case Value::Kind::Bool: return from_bool(*v.boolean());
        // Every integer stays an int: a count of 2^63 or more read back from
        // a float would be rounded, and 2^64 - 1 would become 2^64, which no
        // unsigned field accepts.
        case Value::Kind::UInt: return from_u64(*v.uint());
        case Value::Kind::Int: return from_i64(*v.neg_int());
        case Value::Kind::Float: return from_f64(*v.float_value());
        case Value::Kind::String: return from_string(std::string_view(v.string()->data(), v.string()->size()));
        case Value::Kind::Array: {
            const auto& items = *v.array_items();
            Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(items.size())));
            for (std::size_t i = 0; i < items.size(); ++i) {
                Ref e = json_to_py(items[i]);
                check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), e.release()));
            }
            return list;
        }
        case Value::Kind::Object: {
            Ref dict = check_ref(PyDict_New());
            for (const auto& [k, e] : *v.members()) {
                Ref val = json_to_py(e);
                Ref key = from_string(std::string_view(k.data(), k.size()));
                check_status(PyDict_SetItem(dict.get(), key.get(), val.get()));
            }
            return dict;
        }
    }
    throw qv::InternalError("json_to_py: unknown kind");
}

Value py_to_json(PyObject* o) {
    RecursionGuard guard(" while converting a Python object to JSON");
    if (o == Py_None) return Value();
    if (PyBool_Check(o)) return Value(o == Py_True);
    // Exact floats and strings take the same road as below, without the
    // failed integer conversion first.
    if (PyFloat_CheckExact(o)) return Value(PyFloat_AsDouble(o));
    if (PyUnicode_CheckExact(o)) return string_value(o);
    const bool builtin = PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
                         PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o);
    if (!builtin && is_numpy_bool(o)) {
        const int t = PyObject_IsTrue(o);
        if (t < 0) throw PyErrSet();
        return Value(t == 1);
    }
    // The integer protocol (int, NumPy integers, __index__): signed 64-bit,
    // then unsigned 64-bit for the integers from 2^63 on.
    const long long i = PyLong_AsLongLong(o);
    if (!(i == -1 && PyErr_Occurred())) return Value(static_cast<std::int64_t>(i));
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        if (const auto u = unsigned_value(o)) return Value(*u);
    }
    PyErr_Clear();
    // The float protocol (float, NumPy floats, __float__, large ints);
    // NaN and the infinities become null.
    const double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return Value(d);
    PyErr_Clear();
    if (PyUnicode_Check(o)) return string_value(o);
    if (PyDict_Check(o)) return object_from_dict(o);
    if (PyList_Check(o) || PySequence_Check(o)) return array_from_iter(o);
    refuse(o);
}

}  // namespace py
