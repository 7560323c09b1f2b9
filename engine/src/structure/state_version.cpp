/*
 * Checks the schema_version tag of a saved state map against STATE_SCHEMA_VERSION. A missing, zero
 * or newer tag becomes an error text that begins with the caller's prefix.
 */
#include "structure/state_version.hpp"

#include "core/format.hpp"

namespace qv::structure {

Status check_state_version(std::string_view prefix, const json::Value& state) {
    const json::Value* tag = state.is_object() ? state.find("schema_version") : nullptr;
    // A state that is not an object, or a tag for which uint() yields nothing, takes the
    // missing-tag error below.
    const std::optional<std::uint64_t> version = tag ? tag->uint() : std::nullopt;
    if (!version) return Error(format("{}: missing schema_version tag (malformed state).", prefix));
    if (*version == 0) {
        return Error(format("{}: schema_version {} unsupported (this code reads up to {}); refusing a stale state.",
                            prefix, *version, STATE_SCHEMA_VERSION));
    }
    if (*version > STATE_SCHEMA_VERSION) {
        return Error(format(
            "{}: schema_version {} unsupported (this code reads up to {}); refusing a state written by a newer "
            "build - upgrade quorvel to read it.",
            prefix, *version, STATE_SCHEMA_VERSION));
    }
    return {};
}

}  // namespace qv::structure
