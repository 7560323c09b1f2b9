// 2-D inputs of any memory layout (C, Fortran, strided views, misaligned
// data), copied into a row-major matrix in logical index order.
#pragma once

#include <cstring>

#include "bind/numpy.hpp"

namespace py {

template <class T>
Matrix<T> copy_2d_any(const ArrayView<T>& a) {
    Matrix<T> m;
    m.rows = a.dim(0);
    m.cols = a.dim(1);
    if (a.empty()) return m;
    m.values.resize(m.rows * m.cols);
    const char* base = static_cast<const char*>(PyArray_DATA(a.array()));
    const npy_intp* strides = PyArray_STRIDES(a.array());
    for (std::size_t i = 0; i < m.rows; ++i) {
        const char* row = base + static_cast<npy_intp>(i) * strides[0];
        for (std::size_t j = 0; j < m.cols; ++j)
            std::memcpy(&m.values[i * m.cols + j], row + static_cast<npy_intp>(j) * strides[1], sizeof(T));
    }
    return m;
}

}  // namespace py
