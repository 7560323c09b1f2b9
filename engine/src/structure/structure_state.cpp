/*
 * Converts a Structure to and from its persisted state map. structure_to_state writes the schema
 * version, each layer's state in list order and each group's state under its key.
 * structure_from_state checks the version first, then reads the layers through read_layers, then
 * reads each group and wraps it in a new shared cell.
 */
#include "structure/structure_state.hpp"

#include "core/format.hpp"
#include "core/json/schema.hpp"
#include "structure/group_state.hpp"
#include "structure/layer_state.hpp"
#include "structure/state_version.hpp"

namespace qv::structure {

namespace {

// Fails on a non-sequence, or on the first item that is not a map or whose layer state fails. No
// partial list is ever returned.
Result<qv::vec<Layer>> read_layers(const json::Value& list) {
    const json::Array* items = list.array_items();
    if (items == nullptr) return Error(json::invalid_type(json::describe(list), "a sequence"));
    qv::vec<Layer> out;
    out.reserve(items->size());
    for (const json::Value& item : *items) {
        if (!item.is_object()) return Error(json::invalid_type(json::describe(item), "a map"));
        QV_ASSIGN_OR_RETURN(Layer l, layer_from_state(item));
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

Result<json::Value> structure_to_state(const Structure& s) {
    json::Value layers = json::Value::array();
    for (const Layer& l : s.layers) {
        QV_ASSIGN_OR_RETURN(json::Value m, layer_to_state(l));
        layers.push(std::move(m));
    }
    json::Value groups = json::Value::object();
    // Each group's state is taken from a read of its shared cell, so it holds the group's values
    // at the time of the call.
    for (const auto& [key, cell] : s.groups) groups.set(key, group_to_state(*cell->read()));
    json::Value out = json::Value::object();
    out.set("schema_version", STATE_SCHEMA_VERSION);
    out.set("layers", std::move(layers));
    out.set("groups", std::move(groups));
    return out;
}

Result<Structure> structure_from_state(const json::Value& state) {
    QV_TRY(check_state_version("Quorvel_Structure", state));
    Structure s;
    if (const json::Value* layers = state.find("layers")) {
        auto read = read_layers(*layers);
        // A layer fault is rewrapped with the structure prefix. A group fault below passes on with
        // its own text.
        if (!read.ok()) return Error(format("Quorvel_Structure: malformed layers ({})", read.error().message));
        s.layers = std::move(read).value();
    }
    // A "groups" value that is not a map is skipped rather than rejected.
    if (const json::Value* groups = state.find("groups"); groups != nullptr && groups->is_object()) {
        for (const auto& [key, value] : *groups->members()) {
            QV_ASSIGN_OR_RETURN(Group g, group_from_state(value));
            // If a key repeats, insert_or_assign keeps the last group read for it.
            s.groups.insert_or_assign(std::string(key.data(), key.size()), make_shared_group(std::move(g)));
        }
    }
    return s;
}

}  // namespace qv::structure
