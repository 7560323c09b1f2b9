/*
 * Builds an Architect from a section's "blocks" array. Each block's structure label is resolved
 * against the labelled structures, and the block is appended as a shared entry. The first failing
 * block stops the load with an error naming that block's index.
 */
#include "config/program.hpp"

#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace st = qv::structure;

Result<st::Architect> load_architect_shared(const json::Value& section, const LabelledStructures& structures,
                                            Prefix prefix) {
    const json::Value* blocks = section.is_object() ? section.find("blocks") : nullptr;
    if (blocks == nullptr || !blocks->is_array()) return Error("architect section needs 'blocks'.");
    st::Architect out;
    std::size_t i = 0;
    for (const json::Value& item : *blocks->array_items()) {
        auto block = BlockCfg::from_json(item);
        // A parse error carries no block index, unlike the checks that follow.
        if (!block.ok()) return Error(qv::format("{}: invalid section: {}", "block", block.error().message));
        const BlockCfg& b = block.value();
        // When a prefix is given, it goes before the lookup label and before any non-empty block
        // label; prefix "a/" with structure "s" looks up "a/s".
        std::string key(prefix ? *prefix : std::string_view());
        key.append(b.structure.data(), b.structure.size());
        const auto it = structures.find(key);
        if (it == structures.end())
            return Error(qv::format("architect block {}: unknown structure label '{}'.", i, key));
        // The count is checked before the cast to uint64, so zero or negative counts never wrap.
        if (b.repeat_count < 1) return Error(qv::format("architect block {}: repeat_count must be >= 1.", i));
        auto kind = st::block_kind_from_i32(b.kind);
        if (!kind.ok()) return Error(qv::format("architect block {}: {}", i, kind.error().message));
        std::string label(b.label.data(), b.label.size());
        if (!label.empty() && prefix) label = std::string(*prefix) + label;
        if (Status st = out.push_shared(it->second, b.inverted, static_cast<std::uint64_t>(b.repeat_count),
                                        std::move(label), kind.value());
            !st.ok())
            return Error(qv::format("architect block {}: {}", i, st.error().message));
        ++i;
    }
    return out;
}

}  // namespace qv::config
