// The group state map: the persisted form of one `Group` as a JSON object of
// its 22 fields under their own names plus "schema_version" 2,
//   {"group_name", "thick_factor", ..., "error_mask": [6 ints],
//    "optimization_mask": [7 ints], "<channel>_error_type": code,
//    "<channel>_error_params": {eight numbers}, "schema_version": 2}
// Read leniently: keys outside the record are passed over and absent keys
// take the values of a new group (the name "default"). Every fault of the
// content is "Group: malformed state ({reader's text})."; the version check
// comes first, with the prefix "Group".
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "structure/group.hpp"

namespace qv::structure {

json::Value group_to_state(const Group& group);
Result<Group> group_from_state(const json::Value& state);

}  // namespace qv::structure
