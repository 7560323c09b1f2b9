// The key of a stored curve: incidence angle, type label and polarisation
// label. Angles are compared by bit pattern, never as numbers, so 0.0 and
// -0.0 are two keys and a NaN angle finds the curve stored under the same NaN.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/alloc.hpp"

namespace qv::spectralweave {

// An immutable text shared between copies of a key.
using SharedText = std::shared_ptr<const qv::str>;

SharedText make_text(std::string_view s);

struct OpticalKey {
    double angle = 0.0;       // degrees, exactly as the caller gave it
    SharedText type;          // curve type label (a material name, "s", ...)
    SharedText polarisation;  // polarisation or quantity label

    static OpticalKey from(double angle, std::string_view type, std::string_view polarisation);

    std::uint64_t angle_bits() const noexcept { return std::bit_cast<std::uint64_t>(angle); }
    std::string_view type_text() const noexcept { return type ? std::string_view(*type) : std::string_view(); }
    std::string_view polarisation_text() const noexcept {
        return polarisation ? std::string_view(*polarisation) : std::string_view();
    }

    friend bool operator==(const OpticalKey& a, const OpticalKey& b) noexcept {
        return a.angle_bits() == b.angle_bits() && a.type_text() == b.type_text() &&
               a.polarisation_text() == b.polarisation_text();
    }
};

// Deliberately not noexcept: the standard hash maps then keep each node's
// hash beside it, so rehashing and bucket walks compare stored hashes instead
// of re-hashing keys and chasing their shared texts.
struct OpticalKeyHash {
    std::size_t operator()(const OpticalKey& k) const;
};

template <class V>
using KeyMap = qv::hash_map<OpticalKey, V, OpticalKeyHash>;

}  // namespace qv::spectralweave
