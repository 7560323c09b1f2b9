/*
 * Converts a `Group` to and from its JSON state object. `group_to_state` walks the same key tables
 * that `read_key` searches, so adding an entry to `kNumbers` or `kTypes` changes writing and
 * reading together. `group_from_state` checks the schema version first. It then starts from a
 * `Group` named "default" and lets `read_key` fill in each member that is present, so absent keys
 * keep the new group's values and unknown keys are passed over. The first failing key stops the
 * read, with its message wrapped in the group prefix.
 */
#include "structure/group_state.hpp"

#include <array>
#include <string_view>

#include "core/format.hpp"
#include "core/json/input.hpp"
#include "structure/state_version.hpp"

namespace qv::structure {

namespace {

// Binds a JSON key to a double member of `Group` through a pointer-to-member, so one entry serves
// both writing (reading `g.*field`) and reading (assigning `g.*field`).
struct NumberField {
    std::string_view key;
    double Group::*field;
};
// Seven number keys; when writing, they are set in this order.
constexpr NumberField kNumbers[] = {
    {"thick_factor", &Group::thick_factor},           {"thick_summand", &Group::thick_summand},
    {"n_factor", &Group::n_factor},                   {"k_factor", &Group::k_factor},
    {"inh_delta_summand", &Group::inh_delta_summand}, {"roughness_summand", &Group::roughness_summand},
    {"interface_summand", &Group::interface_summand},
};

// Pairs a channel's type key and parameter-set key with the `Channel` that indexes
// `Group::error_type` and `Group::error_params`.
struct ChannelKeys {
    std::string_view type_key;
    std::string_view params_key;
    Channel channel;
};
// Error types in the record's order of types; parameter sets follow their own
// order (thickness, inh_delta, roughness, interface, n, k) when written.
constexpr ChannelKeys kTypes[] = {
    {"thickness_error_type", "thickness_error_params", Channel::Thickness},
    {"n_error_type", "n_error_params", Channel::N},
    {"k_error_type", "k_error_params", Channel::K},
    {"inh_delta_error_type", "inh_delta_error_params", Channel::InhDelta},
    {"roughness_error_type", "roughness_error_params", Channel::Roughness},
    {"interface_error_type", "interface_error_params", Channel::Interface},
};

// Writes a fixed-size mask as a JSON array of integers in index order.
template <std::size_t N>
json::Value int_array(const std::array<std::int32_t, N>& xs) {
    json::Value out = json::Value::array();
    for (std::int32_t x : xs) out.push(x);
    return out;
}

// Reads a JSON array of exactly N 32-bit integers into `out`; `in.tuple` enforces the length and
// names the expected form, e.g. "an array of length 6". An element that is not an i32 fails the
// whole read.
template <std::size_t N>
Status read_mask(json::Input& in, std::array<std::int32_t, N>& out) {
    return in.tuple(N, format("an array of length {}", N), [&](std::size_t i, json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(out[i], e.i32());
        return {};
    });
}

// One present key of the map into the group; success for a key outside the record.
Status read_key(std::string_view key, const json::Value& v, Group& g) {
    json::Input in(v);
    if (key == "group_name") {
        QV_ASSIGN_OR_RETURN(const qv::str name, in.string());
        g.group_name.assign(name.data(), name.size());
        return {};
    }
    // Linear scan of the number table; a matching key must hold a value readable as f64.
    for (const NumberField& f : kNumbers) {
        if (key == f.key) {
            QV_ASSIGN_OR_RETURN(g.*f.field, in.f64());
            return {};
        }
    }
    if (key == "error_mask") return read_mask(in, g.error_mask);
    if (key == "optimization_mask") return read_mask(in, g.optimization_mask);
    // Each channel owns two keys. A type key is read as a 64-bit integer and then checked by
    // `error_type_from_i64`, so an unknown code fails instead of being stored.
    for (const ChannelKeys& c : kTypes) {
        if (key == c.type_key) {
            QV_ASSIGN_OR_RETURN(const std::int64_t code, in.i64());
            QV_ASSIGN_OR_RETURN(g.error_type(c.channel), error_type_from_i64(code));
            return {};
        }
        if (key == c.params_key) {
            // The parsed parameter set replaces the channel's current one only when
            // `ErrorParams::read` succeeds.
            QV_ASSIGN_OR_RETURN(g.error_params(c.channel), ErrorParams::read(in));
            return {};
        }
    }
    // A key that matches nothing lands here and is skipped without error; this includes
    // "schema_version", which `check_state_version` has already handled.
    return {};
}

}  // namespace

// Every key is always written, so a state produced here holds all group fields; "schema_version"
// is set last.
json::Value group_to_state(const Group& g) {
    json::Value m = json::Value::object();
    m.set("group_name", g.group_name);
    for (const NumberField& f : kNumbers) m.set(f.key, g.*f.field);
    m.set("error_mask", int_array(g.error_mask));
    m.set("optimization_mask", int_array(g.optimization_mask));
    for (const ChannelKeys& c : kTypes) {
        m.set(c.type_key, code_of(g.error_type(c.channel)));
        m.set(c.params_key, g.error_params(c.channel).to_json());
    }
    m.set("schema_version", STATE_SCHEMA_VERSION);
    return m;
}

Result<Group> group_from_state(const json::Value& state) {
    QV_TRY(check_state_version("Group", state));
    // Any key that the state lacks keeps the value of a group constructed with the name "default".
    Group g("default");
    // An object's members come in ascending key order: with several bad keys
    // the first in that order is reported.
    for (const auto& [key, value] : *state.members()) {
        const Status s = read_key(std::string_view(key.data(), key.size()), value, g);
        // The reader's text is wrapped in parentheses, e.g. a five-element "error_mask" gives
        // "Group: malformed state (...)" with the tuple reader's message inside.
        if (!s.ok()) return Error(format("Group: malformed state ({}).", s.error().message));
    }
    return g;
}

}  // namespace qv::structure
