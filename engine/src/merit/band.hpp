// The tolerance band of a target: one half-width for every point, or one
// per point. Absent (JSON null or no key) means no band.
#pragma once

#include <variant>

#include "core/alloc.hpp"
#include "core/json/input.hpp"

namespace qv::synthesis {

using Band = std::variant<double, qv::vec<double>>;

// Reads an optional band: null gives none; otherwise the value is tried as a
// number, then as an array of numbers.
Status read_band(json::Input& in, std::optional<Band>& out);

}  // namespace qv::synthesis
