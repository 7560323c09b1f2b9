// Bit-for-bit equality of values and arrays, the test of every cache and grid
// check that must not take one value for another: equal lengths and equal
// 64-bit patterns, so -0.0 differs from 0.0 and a NaN matches only a NaN of
// the same pattern.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/complex.hpp"

namespace qv {

inline bool same_bits(double x, double y) noexcept {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

namespace detail {
template <class T>
bool same_array_bits(std::span<const T> a, std::span<const T> b) noexcept {
    // Doubles and pairs of doubles have no padding: their bytes are their bits.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
}  // namespace detail

inline bool same_bits(std::span<const double> a, std::span<const double> b) noexcept {
    return detail::same_array_bits(a, b);
}

inline bool same_bits(std::span<const StdComplex> a, std::span<const StdComplex> b) noexcept {
    return detail::same_array_bits(a, b);
}

}  // namespace qv
