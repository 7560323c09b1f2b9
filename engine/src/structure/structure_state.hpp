// The structure state map: the persisted form of one `Structure`,
//   {"schema_version": 2, "layers": [layer state maps], "groups": {key: group state map}}
// (layer maps: layer_state.hpp; group maps: group_state.hpp). Read
// leniently: unknown keys are passed over, absent "layers" gives no layers and
// an absent, non-map or empty "groups" no groups. Every group read becomes a
// new cell shared with nothing.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "structure/structure.hpp"

namespace qv::structure {

// Fails only where a layer's state fails (layer_to_state).
Result<json::Value> structure_to_state(const Structure& structure);
// The version (prefix "Quorvel_Structure"), then the layers in list order
// ("Quorvel_Structure: malformed layers ({})" around any layer fault), then
// the groups in ascending key order (the group reader's text unchanged).
Result<Structure> structure_from_state(const json::Value& state);

}  // namespace qv::structure
