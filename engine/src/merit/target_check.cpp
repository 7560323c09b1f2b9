/*
 * Applies the cheap shape, weight, kind and band checks to one target and returns the first
 * failure it meets, or success when every check passes.
 */
#include "merit/target_check.hpp"

#include <cmath>

#include "core/format.hpp"
#include "spectralweave/target_weaver.hpp"

namespace qv::synthesis {

Status check_target(std::size_t grid_len, std::size_t values_len, std::size_t tolerances_len, bool integral,
                    bool normalize_count, double weight, std::optional<std::span<const double>> band,
                    std::string_view kind) {
    if (values_len != grid_len || tolerances_len != grid_len) return Error("target shape mismatch.");
    if (!std::isfinite(weight) || weight < 0.0)
        return Error(qv::format("weight must be finite and >= 0 (got {}).", weight));
    // Both flags set is refused whatever the weight or lengths, as long as the shape and weight
    // checks before it passed.
    if (integral && normalize_count) return Error("integral targets reject normalize_count (the mean already is one).");
    if (!spectralweave::kind_from_text(kind)) return Error("Invalid kind (use 'e', 'a', 'b', 'r', or 'c').");
    if (band) {
        // With grid_len 3, a band of 1 or 3 entries passes and one of 2 fails; an empty band
        // passes only when grid_len is 0.
        if (band->size() != 1 && band->size() != grid_len) return Error("band shape mismatch.");
        for (double h : *band)
            if (h < 0.0) return Error("band must be >= 0.");
    }
    return Status::success();
}

}  // namespace qv::synthesis
