// The light check of a spectral or angular target that validation runs
// before compilation (which stays the authority and refuses more).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace qv::synthesis {

// Checks, in order: equal lengths of grid, values and tolerances; the weight;
// integral with normalize_count; the kind letter; the band (none, one entry
// or one per grid point, none below zero).
Status check_target(std::size_t grid_len, std::size_t values_len, std::size_t tolerances_len, bool integral,
                    bool normalize_count, double weight, std::optional<std::span<const double>> band,
                    std::string_view kind);

}  // namespace qv::synthesis
