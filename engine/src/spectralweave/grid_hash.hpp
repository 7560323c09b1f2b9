// The 128-bit identity of a wavelength grid: XXH3-128 (seed 0, default
// secret) of the grid's float64 values in memory order. It finds a grid's
// frame or plan in one lookup; every hit is then confirmed by comparing the
// bytes, since distinct grids may share a hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::spectralweave {

struct GridHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const GridHash&, const GridHash&) = default;
};

GridHash grid_hash(std::span<const double> grid_nm) noexcept;

struct GridHashHasher {
    std::size_t operator()(const GridHash& h) const noexcept {
        return static_cast<std::size_t>(h.low ^ (h.high * 0x9e3779b97f4a7c15ULL));
    }
};

}  // namespace qv::spectralweave
