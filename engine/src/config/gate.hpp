// The program-document gate: the one judge of a document's top level. Typed
// documents ("kind" + "schema_version" 1) are held to their kind's keys;
// legacy documents (no "kind") are recognised by "materials" or "layers".
#pragma once

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::config {

struct GatedDocument {
    std::string kind;                 // materials, groups, structure, architect, program
    std::optional<std::string> name;  // a typed document's textual "name"
    json::Value body;                 // what the section loaders read
};

Result<GatedDocument> gate_document(const json::Value& document);

// A text as a quoted literal in the gate's messages (\0 for NUL, \u{..} for
// other control characters).
std::string literal(std::string_view s);

}  // namespace qv::config
