#include "spectralweave/grid_hash.hpp"

#include <xxhash.h>

namespace qv::spectralweave {

GridHash grid_hash(std::span<const double> grid_nm) noexcept {
    // x86-64 stores doubles little-endian, so the bytes in memory are the
    // grid's canonical byte form.
    static const double empty = 0.0;
    const void* data = grid_nm.empty() ? static_cast<const void*>(&empty) : grid_nm.data();
    XXH128_hash_t h = XXH3_128bits(data, grid_nm.size() * sizeof(double));
    return GridHash{h.low64, h.high64};
}

}  // namespace qv::spectralweave
