// `StructureCfg`: the configuration record of one named structure, a label
// with its layer rows and its own group rows; `BlockCfg`: one block of an
// architect section (a structure label repeated, maybe inverted).
#pragma once

#include <cstdint>

#include "config/group_row.hpp"
#include "config/layer_row.hpp"
#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::config {

struct StructureCfg {
    qv::str label;
    qv::vec<LayerRow> layers;
    qv::vec<GroupRow> groups;

    bool operator==(const StructureCfg&) const = default;

    static Result<StructureCfg> read(json::Input& in);
    static Result<StructureCfg> from_json(const json::Value& v);
    // {"label", "layers", "groups"}; a layer that cannot be written fails it.
    Result<json::Value> to_json() const;
    // Layer failures as "layers[{}]: {}", group failures unchanged.
    Status validate() const;
};

struct BlockCfg {
    qv::str structure;
    bool inverted = false;
    std::int64_t repeat_count = 1;
    qv::str label;
    std::int32_t kind = 1;  // BlockKind code: 0 STACK, 1 FILMS

    bool operator==(const BlockCfg&) const = default;

    static Result<BlockCfg> read(json::Input& in);
    static Result<BlockCfg> from_json(const json::Value& v);
    json::Value to_json() const;
    Status validate() const;
};

}  // namespace qv::config
