// Compilation of a target-set document into a MeritSpec. Spectral
// and angular targets pass through a private target store, which normalises
// their values, floors their tolerances and scales their bands; its entries
// become the MeritSpec's target frames, keyed by (angle, curve) in order
// of first use. Colour entries are checked and built into colour demands.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "merit/merit_spec.hpp"
#include "merit/target_set.hpp"

namespace qv::synthesis {

// The band of a count-point target as one half-width per point (empty for
// none); refuses negative half-widths and a list of another length.
Result<qv::vec<double>> resolve_band(const std::optional<Band>& band, std::size_t count, std::string_view label);

Result<MeritSpec> compile_merit_spec(const TargetSet& set);

}  // namespace qv::synthesis
