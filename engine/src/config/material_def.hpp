// `MaterialDef`: the configuration record of one library material (name,
// optional code, dispersion-model name, free parameter map, optional n and k
// tables), and `TabData`, one tabulated quantity. `validate` knows six models
// and judges only their parameters; `spec_from_def` (builders.hpp) makes the
// core spec.
#pragma once

#include <optional>

#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::config {

struct TabData {
    qv::vec<double> wavelengths;  // nm
    qv::vec<double> values;

    bool operator==(const TabData&) const = default;

    static Result<TabData> read(json::Input& in);
    // null for absent.
    static Result<std::optional<TabData>> read_optional(json::Input& in);
    json::Value to_json() const;  // {"wavelengths": [...], "values": [...]}, non-finite as null
};

struct MaterialDef {
    qv::str name;
    std::optional<qv::str> code;
    qv::str model;
    json::Object params;
    std::optional<TabData> n_data;
    std::optional<TabData> k_data;

    bool operator==(const MaterialDef&) const = default;

    // The key under which loaders file the material: the code, else the name.
    const qv::str& key() const { return code ? *code : name; }

    static Result<MaterialDef> read(json::Input& in);
    static Result<MaterialDef> from_json(const json::Value& v);
    static Result<qv::vec<MaterialDef>> read_list(json::Input& in);

    json::Value to_json() const;  // all six keys, absent ones as null
    Status validate() const;
};

// An optional table written under `key` of `out` (null when absent).
void write_tab(std::string_view key, const std::optional<TabData>& tab, json::Value& out);

}  // namespace qv::config
