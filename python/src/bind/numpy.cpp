#define QV_NUMPY_IMPORT_HERE
#include "bind/numpy.hpp"

#include "core/format.hpp"

namespace py {

void ensure_numpy() {
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) throw PyErrSet();
}

namespace detail {

PyArrayObject* check_array(PyObject* o, const char* param, int dtype_num, const char* dtype_name, int ndim) {
    ensure_numpy();
    // A null parameter name gives the bare reason, for values that are not
    // arguments themselves (the items of a dictionary argument).
    if (!PyArray_Check(o)) {
        if (ndim == kAnyDims) raise_conversion_error(o, qv::format("PyArray<{}, IxDyn>", dtype_name), param);
        raise_conversion_error(o, qv::format("PyArray<{}, {}D>", dtype_name, ndim), param);
    }
    const std::string frame = param != nullptr ? qv::format("argument '{}': ", param) : std::string();
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // A byte-swapped array has the right type number but would be read as
    // garbage: it is refused like any other dtype.
    if (PyArray_TYPE(a) != dtype_num || !PyArray_ISNOTSWAPPED(a)) {
        Ref descr_name = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        std::string from = "?";
        if (descr_name) {
            if (const char* s = PyUnicode_AsUTF8AndSize(descr_name.get(), nullptr)) from = s;
        } else {
            PyErr_Clear();
        }
        raise_type_error(qv::format("{}type mismatch:\n from={}, to={}", frame, from, dtype_name));
    }
    if (ndim != kAnyDims && PyArray_NDIM(a) != ndim)
        raise_type_error(qv::format("{}dimensionality mismatch:\n from={}, to={}", frame, PyArray_NDIM(a), ndim));
    return a;
}

namespace {

std::vector<npy_intp> shape_of(std::initializer_list<std::size_t> dims) {
    std::vector<npy_intp> shape;
    for (std::size_t d : dims) {
        if (d > static_cast<std::size_t>(NPY_MAX_INTP)) throw qv::InternalError("array dimension too large");
        shape.push_back(static_cast<npy_intp>(d));
    }
    return shape;
}

void free_capsule(PyObject* capsule) {
    void* p = PyCapsule_GetPointer(capsule, "quorvel.buffer");
    if (p != nullptr) qv::raw_free(p);
    else PyErr_Clear();
}

}  // namespace

Ref new_array(int dtype_num, std::initializer_list<std::size_t> dims, void** data) {
    ensure_numpy();
    auto shape = shape_of(dims);
    PyArray_Descr* descr = PyArray_DescrFromType(dtype_num);
    if (descr == nullptr) throw PyErrSet();
    Ref arr = check_ref(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()), shape.data(),
                                             nullptr, nullptr, 0, nullptr));
    *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()));
    return arr;
}

Ref adopt_buffer(int dtype_num, std::initializer_list<std::size_t> dims, void* data, std::size_t n_elements) {
    ensure_numpy();
    auto shape = shape_of(dims);
    std::size_t total = 1;
    for (auto d : shape) total *= static_cast<std::size_t>(d);
    if (total != n_elements) throw qv::InternalError("adopt: shape does not match the buffer");
    if (data == nullptr) {  // an empty buffer: nothing to adopt
        void* ignored = nullptr;
        return new_array(dtype_num, dims, &ignored);
    }
    // The capsule gets its destructor only once the array owns it, so that on
    // any failure before that the caller's buffer still owns the memory.
    Ref capsule = check_ref(PyCapsule_New(data, "quorvel.buffer", nullptr));
    PyArray_Descr* descr = PyArray_DescrFromType(dtype_num);
    if (descr == nullptr) throw PyErrSet();
    Ref result = check_ref(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()), shape.data(),
                                                nullptr, data, NPY_ARRAY_CARRAY, nullptr));
    PyObject* cap = capsule.release();
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(result.get()), cap) < 0) throw PyErrSet();
    if (PyCapsule_SetDestructor(cap, free_capsule) < 0) throw PyErrSet();
    return result;
}

}  // namespace detail

}  // namespace py
