// The version tag of the versioned state maps (structure, layer, group): this
// build writes version 2 and reads versions 1 and 2.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv::structure {

inline constexpr std::uint64_t STATE_SCHEMA_VERSION = 2;

// Success for a map whose "schema_version" is 1 or 2; otherwise, with the
// map's prefix ("Layer", "Group", "Quorvel_Structure"), the missing-tag text,
// the stale-state text (0) or the newer-build text (3 and above, the whole
// version printed: a version beyond 32 bits is not narrowed into range).
Status check_state_version(std::string_view prefix, const json::Value& state);

}  // namespace qv::structure
