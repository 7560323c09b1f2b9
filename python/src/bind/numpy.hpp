// NumPy arrays across the boundary. Inputs are taken only as ndarrays (or
// subclasses) of the exact dtype and number of dimensions, never converted;
// a mismatch raises TypeError "argument '{}': ..." before any work. Outputs
// are new arrays owned by the caller: allocated by NumPy and filled, or built
// around a core buffer without a copy and freed through the core allocator.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>

#include "bind/args.hpp"
#include "core/alloc.hpp"

namespace py {

// Fetches NumPy's C-API table once per process; every exec step that can run
// alone calls it before touching an array.
void ensure_numpy();

template <class T> struct dtype_of;
template <> struct dtype_of<double> { static constexpr int num = NPY_FLOAT64; static constexpr const char* name = "float64"; };
template <> struct dtype_of<std::complex<double>> { static constexpr int num = NPY_COMPLEX128; static constexpr const char* name = "complex128"; };
// NumPy complex128 is two float64, real first: the layout of the engine's Complex.
template <> struct dtype_of<qv::Complex> { static constexpr int num = NPY_COMPLEX128; static constexpr const char* name = "complex128"; };
template <> struct dtype_of<std::int32_t> { static constexpr int num = NPY_INT32; static constexpr const char* name = "int32"; };
template <> struct dtype_of<std::int64_t> { static constexpr int num = NPY_INT64; static constexpr const char* name = "int64"; };
template <> struct dtype_of<std::uint8_t> { static constexpr int num = NPY_UINT8; static constexpr const char* name = "uint8"; };
template <> struct dtype_of<bool> { static constexpr int num = NPY_BOOL; static constexpr const char* name = "bool"; };

// What a non-contiguous (or misaligned) input raises; each submodule has its
// own rule.
enum class NonContiguous {
    Internal,   // the internal-error exception, "array must be contiguous"
    TypeError,  // TypeError "The given array is not contiguous or is misaligned."
};

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// A borrowed, read-only view of an input array of element type T.
template <class T>
class ArrayView {
public:
    ArrayView() = default;
    explicit ArrayView(PyArrayObject* a) : a_(a) {}

    PyArrayObject* array() const { return a_; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(a_); }
    int ndim() const { return PyArray_NDIM(a_); }
    std::size_t dim(int i) const { return static_cast<std::size_t>(PyArray_DIM(a_, i)); }
    std::size_t size() const { return static_cast<std::size_t>(PyArray_SIZE(a_)); }
    bool empty() const { return size() == 0; }
    bool aligned() const { return PyArray_ISALIGNED(a_); }
    bool c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(a_) && aligned() && PyArray_DATA(a_) != nullptr; }
    bool f_contiguous() const { return PyArray_IS_F_CONTIGUOUS(a_) && aligned() && PyArray_DATA(a_) != nullptr; }
    // C- or Fortran-contiguous and aligned: the elements lie packed in memory.
    bool contiguous() const { return c_contiguous() || f_contiguous(); }
    const T* data() const { return static_cast<const T*>(PyArray_DATA(a_)); }

    // Elements in C order of a C-contiguous array (empty arrays pass).
    std::span<const T> span(NonContiguous rule) const {
        if (empty()) return {};
        if (!c_contiguous()) refuse(rule);
        return {data(), size()};
    }

    [[noreturn]] static void refuse(NonContiguous rule) {
        if (rule == NonContiguous::Internal) throw qv::InternalError("array must be contiguous");
        raise_type_error(kNotContiguous);
    }

private:
    PyArrayObject* a_ = nullptr;
};

// `ndim` for an input whose number of dimensions the entry point checks itself.
inline constexpr int kAnyDims = -1;

namespace detail {
PyArrayObject* check_array(PyObject* o, const char* param, int dtype_num, const char* dtype_name, int ndim);
}

// The argument as an array of dtype T with exactly `ndim` dimensions. With a
// null `param` the TypeError carries the bare reason, without the
// "argument '{}': " frame.
template <class T>
ArrayView<T> to_array(PyObject* o, const char* param, int ndim) {
    return ArrayView<T>(detail::check_array(o, param, dtype_of<T>::num, dtype_of<T>::name, ndim));
}

// An owned copy of a 1-D input, in index order. Empty arrays give an empty
// copy; a non-empty array must be contiguous (C or Fortran).
// An optional 1-D array argument: absent (not given or None) or the array.
template <class T>
std::optional<ArrayView<T>> optional_array(PyObject* o, const char* param) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return to_array<T>(o, param, 1);
}

template <class T>
qv::vec<T> copy_1d(const ArrayView<T>& a, NonContiguous rule) {
    qv::vec<T> out;
    if (a.empty()) return out;
    if (!a.contiguous()) ArrayView<T>::refuse(rule);
    out.assign(a.data(), a.data() + a.size());
    return out;
}

// copy_1d of an optional array (TypeError for a non-contiguous one), and a
// view of the copy.
template <class T>
std::optional<qv::vec<T>> copy_optional(const std::optional<ArrayView<T>>& a) {
    if (!a) return std::nullopt;
    return copy_1d(*a, NonContiguous::TypeError);
}
template <class T>
std::optional<std::span<const T>> span_of(const std::optional<qv::vec<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

// An owned copy of a 1-D NumPy bool array. NumPy stores one byte per
// element and does not promise 0 or 1 in it, so each byte is read as a byte
// (nonzero is true) rather than as a C++ bool. Same layout rule as copy_1d.
inline qv::Buffer<bool> copy_mask_1d(const ArrayView<bool>& a, NonContiguous rule) {
    qv::Buffer<bool> out(a.size());
    if (a.empty()) return out;
    if (!a.contiguous()) ArrayView<bool>::refuse(rule);
    const auto* bytes = static_cast<const unsigned char*>(PyArray_DATA(a.array()));
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = bytes[i] != 0;
    return out;
}

// A row-major copy of a 2-D input in logical order (element (i, j) of the copy
// is element (i, j) of the array, for C- and Fortran-ordered inputs alike).
template <class T>
struct Matrix {
    std::size_t rows = 0, cols = 0;
    qv::vec<T> values;  // rows * cols, row-major
    std::span<const T> row(std::size_t i) const { return {values.data() + i * cols, cols}; }
};

template <class T>
Matrix<T> copy_2d(const ArrayView<T>& a, NonContiguous rule) {
    Matrix<T> m;
    m.rows = a.dim(0);
    m.cols = a.dim(1);
    if (a.empty()) return m;
    if (!a.contiguous()) ArrayView<T>::refuse(rule);
    m.values.resize(m.rows * m.cols);
    const T* src = a.data();
    if (a.c_contiguous()) {
        for (std::size_t k = 0; k < m.values.size(); ++k) m.values[k] = src[k];
    } else {
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = 0; j < m.cols; ++j) m.values[i * m.cols + j] = src[j * m.rows + i];
    }
    return m;
}

// Owned copies of inputs in any memory layout (strided views, reversed or
// transposed arrays, unaligned data), in logical order: for parameters whose
// values are copied once and kept, where no layout is refused.
template <class T>
qv::vec<T> copy_1d_any_layout(const ArrayView<T>& a) {
    qv::vec<T> out(a.size());
    if (out.empty()) return out;
    const char* base = PyArray_BYTES(a.array());
    const npy_intp stride = PyArray_STRIDE(a.array(), 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        std::memcpy(&out[i], base + static_cast<npy_intp>(i) * stride, sizeof(T));
    return out;
}

template <class T>
Matrix<T> copy_2d_any_layout(const ArrayView<T>& a) {
    Matrix<T> m;
    m.rows = a.dim(0);
    m.cols = a.dim(1);
    if (a.empty()) return m;
    m.values.resize(a.size());
    const char* base = PyArray_BYTES(a.array());
    const npy_intp s0 = PyArray_STRIDE(a.array(), 0), s1 = PyArray_STRIDE(a.array(), 1);
    for (std::size_t i = 0; i < m.rows; ++i)
        for (std::size_t j = 0; j < m.cols; ++j)
            std::memcpy(&m.values[i * m.cols + j],
                        base + static_cast<npy_intp>(i) * s0 + static_cast<npy_intp>(j) * s1, sizeof(T));
    return m;
}

// A new, C-contiguous array of dtype T and the given shape, owned by the
// caller; `data` points at its uninitialised elements.
template <class T>
struct NewArray {
    Ref obj;
    T* data = nullptr;
};

namespace detail {
Ref new_array(int dtype_num, std::initializer_list<std::size_t> dims, void** data);
Ref adopt_buffer(int dtype_num, std::initializer_list<std::size_t> dims, void* data, std::size_t n_elements);
}

template <class T>
NewArray<T> new_array(std::initializer_list<std::size_t> dims) {
    void* data = nullptr;
    Ref obj = detail::new_array(dtype_of<T>::num, dims, &data);
    return {std::move(obj), static_cast<T*>(data)};
}

// A new array holding a copy of `values` with the given shape.
template <class T>
Ref array_from(std::span<const T> values, std::initializer_list<std::size_t> dims) {
    auto out = new_array<T>(dims);
    for (std::size_t i = 0; i < values.size(); ++i) out.data[i] = values[i];
    return std::move(out.obj);
}
template <class T>
Ref array_from(std::span<const T> values) { return array_from(values, {values.size()}); }
template <class T, class A>
Ref array_from(const std::vector<T, A>& v) { return array_from(std::span<const T>(v.data(), v.size())); }

// A new array over a core buffer, without a copy: the array owns the memory
// and releases it through the core allocator.
template <class T>
Ref adopt(qv::Buffer<T>&& buf, std::initializer_list<std::size_t> dims) {
    std::size_t n = buf.size();
    Ref obj = detail::adopt_buffer(dtype_of<T>::num, dims, buf.data(), n);
    buf.release();  // owned by the array now
    return obj;
}
template <class T>
Ref adopt(qv::Buffer<T>&& buf) {
    std::size_t n = buf.size();
    return adopt(std::move(buf), {n});
}

}  // namespace py
