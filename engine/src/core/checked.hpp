// Size arithmetic that cannot wrap around. One family with two faces:
//   checked_mul / checked_add give nothing when the exact value does not fit
//   in a size_t, for lengths that are compared with something (a product that
//   overflows simply matches no array length);
//   size_mul / size_add throw std::bad_alloc instead, for sizes about to be
//   allocated: a request too large for any machine fails as an allocation
//   would (the bindings turn it into MemoryError) before any work is done.
#pragma once

#include <cstddef>
#include <new>
#include <optional>

namespace qv {

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// a * b * ..., throwing std::bad_alloc when the product does not fit.
template <class... Rest>
std::size_t size_mul(std::size_t a, std::size_t b, Rest... rest) {
    std::size_t out;
    if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
    if constexpr (sizeof...(Rest) == 0) {
        return out;
    } else {
        return size_mul(out, static_cast<std::size_t>(rest)...);
    }
}

inline std::size_t size_add(std::size_t a, std::size_t b) {
    std::size_t out;
    if (__builtin_add_overflow(a, b, &out)) throw std::bad_alloc();
    return out;
}

}  // namespace qv
