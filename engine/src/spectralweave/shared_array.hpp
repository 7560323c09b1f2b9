// Immutable arrays of 64-bit floats shared by reference counting: wavelength
// grids, stored curves and target values are copied once and then handed
// around by handle.
#pragma once

#include <cstring>
#include <memory>
#include <span>

#include "core/alloc.hpp"

namespace qv::spectralweave {

using SharedArray = std::shared_ptr<const qv::Buffer<double>>;

// A new shared array holding a copy of `values`.
inline SharedArray make_shared_array(std::span<const double> values) {
    auto buf = std::allocate_shared<qv::Buffer<double>>(qv::MiAllocator<qv::Buffer<double>>{}, values.size());
    if (!values.empty()) std::memcpy(buf->data(), values.data(), values.size() * sizeof(double));
    return buf;
}

// Takes over a filled buffer.
inline SharedArray share(qv::Buffer<double>&& values) {
    return std::allocate_shared<qv::Buffer<double>>(qv::MiAllocator<qv::Buffer<double>>{}, std::move(values));
}

// A row to write `n` values into that is then shared: `row` itself where
// nothing else holds it and it has n entries, else a new row in its place
// (those who hold the old one keep it as it is).
inline qv::Buffer<double>& writable_row(std::shared_ptr<qv::Buffer<double>>& row, std::size_t n) {
    if (!row || row.use_count() != 1 || row->size() != n)
        row = std::allocate_shared<qv::Buffer<double>>(qv::MiAllocator<qv::Buffer<double>>{}, n);
    return *row;
}

inline std::span<const double> view(const SharedArray& a) {
    return a ? a->span() : std::span<const double>();
}

// An owned copy of `values` in a fresh buffer.
inline qv::Buffer<double> copy_buffer(std::span<const double> values) {
    qv::Buffer<double> out(values.size());
    if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * sizeof(double));
    return out;
}

}  // namespace qv::spectralweave
