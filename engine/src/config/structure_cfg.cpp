/*
 * Reads, writes and checks the structure and block records of the configuration. Each read hands a
 * field table to the JSON input's record reader, which calls back with the position of each field
 * it finds in that table, and a switch maps that position to a member. from_json wraps a value in
 * an input and reads it, while to_json writes the same field names back. validate is a separate
 * step, so a record can read without error and still fail validation.
 */
#include "config/structure_cfg.hpp"

#include <string_view>

#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace {

// The read callback's index f is a position in this array, so reordering these names without
// reordering the switch cases would assign values to the wrong members.
constexpr std::string_view kFields[] = {"label", "layers", "groups"};
constexpr json::Record kRecord{"StructureCfg", kFields, 2};
constexpr std::string_view kBlockFields[] = {"structure", "inverted", "repeat_count", "label", "kind"};
constexpr json::Record kBlockRecord{"BlockCfg", kBlockFields, 1};

}  // namespace

Result<StructureCfg> StructureCfg::read(json::Input& in) {
    StructureCfg cfg;
    QV_TRY(in.record(kRecord, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(cfg.label, v.string()); break; }
            case 1: { QV_ASSIGN_OR_RETURN(cfg.layers, LayerRow::read_list(v)); break; }
            // The default case takes index 2, "groups", the last field, so a new field needs its
            // own case before this one.
            default: { QV_ASSIGN_OR_RETURN(cfg.groups, GroupRow::read_list(v)); break; }
        }
        return Status::success();
    }));
    return cfg;
}

Result<StructureCfg> StructureCfg::from_json(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<json::Value> StructureCfg::to_json() const {
    json::Value layer_list = json::Value::array();
    for (const LayerRow& row : layers) {
        // A layer row's writer can fail, and its failure returns at once with no partial object;
        // group rows always write.
        QV_ASSIGN_OR_RETURN(json::Value v, row.to_json());
        layer_list.push(std::move(v));
    }
    json::Value group_list = json::Value::array();
    for (const GroupRow& row : groups) group_list.push(row.to_json());
    json::Value out = json::Value::object();
    out.set("label", label);
    out.set("layers", std::move(layer_list));
    out.set("groups", std::move(group_list));
    return out;
}

Status StructureCfg::validate() const {
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // Layer errors name their position: a failure in the fourth layer reads "layers[3]: ...".
        // Group errors pass through without an index.
        if (Status st = layers[i].validate(); !st.ok())
            return Error(qv::format("layers[{}]: {}", i, st.error().message));
    }
    for (const GroupRow& g : groups) QV_TRY(g.validate());
    return Status::success();
}

Result<BlockCfg> BlockCfg::read(json::Input& in) {
    BlockCfg b;
    QV_TRY(in.record(kBlockRecord, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(b.structure, v.string()); break; }
            case 1: { QV_ASSIGN_OR_RETURN(b.inverted, v.boolean()); break; }
            case 2: { QV_ASSIGN_OR_RETURN(b.repeat_count, v.i64()); break; }
            case 3: { QV_ASSIGN_OR_RETURN(b.label, v.string()); break; }
            // Index 4, "kind", is read as a 32-bit integer, and its range is checked only in
            // validate.
            default: { QV_ASSIGN_OR_RETURN(b.kind, v.i32()); break; }
        }
        return Status::success();
    }));
    return b;
}

Result<BlockCfg> BlockCfg::from_json(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

json::Value BlockCfg::to_json() const {
    json::Value out = json::Value::object();
    out.set("structure", structure);
    out.set("inverted", inverted);
    out.set("repeat_count", repeat_count);
    out.set("label", label);
    out.set("kind", kind);
    return out;
}

Status BlockCfg::validate() const {
    // The checks run in order, so a block with repeat_count 0 and a bad kind reports only the
    // repeat_count error.
    if (repeat_count < 1) return Error("repeat_count must be >= 1.");
    if (auto k = structure::block_kind_from_i32(kind); !k.ok()) return Error("kind: " + k.error().message);
    return Status::success();
}

}  // namespace qv::config
