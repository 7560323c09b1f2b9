// `Architect`: a coating as a chain of blocks, each block one shared structure
// repeated `repeat_count` times, read bottom-up when `inverted`. Blocks that
// hold the same structure cell share it: an edit through one is seen by all.
//
// Logical layer sequence (global order): the blocks in chain order; within a
// block its structure's layers (last to first when inverted), the whole list
// repeated `repeat_count` times, each paired with the block's inverted flag.
// Every row takes its place, half-space rows included; `kind` only matters to
// validation. A global index is a position in that sequence.
//
// Nothing is cached: every operation recomputes the unique structures, the
// merged groups and the sequence from the current blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/alloc.hpp"
#include "core/borrow_cell.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "structure/enums.hpp"
#include "structure/expansion.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"

namespace qv::structure {

// A structure shared by architect blocks and Python shells on one thread.
using StructureCell = BorrowCell<Structure>;
using SharedStructure = std::shared_ptr<StructureCell>;

inline SharedStructure make_shared_structure(Structure s) {
    return std::allocate_shared<StructureCell>(MiAllocator<StructureCell>{}, std::move(s));
}

// The largest repeat count of one block: each repeat of a layer becomes at
// least one solver row, so a larger count could never expand.
inline constexpr std::uint64_t MAX_REPEAT_COUNT = expansion::MAX_SOLVER_ROWS;

struct Block {
    std::string label;            // free text, used in messages
    SharedStructure structure;
    std::uint64_t repeat_count = 1;
    BlockKind kind = BlockKind::Stack;
    bool inverted = false;
};

// The stored layer behind a global index.
struct GlobalPosition {
    std::size_t block = 0;
    std::size_t local = 0;
};

class Architect {
public:
    qv::vec<Block> blocks;  // chain order, front (toward the ambient) first

    // Appends a block; "repeat_count must be >= 1" for 0, and a count above
    // MAX_REPEAT_COUNT is refused; nothing is appended on failure.
    Status push_shared(SharedStructure structure, bool inverted, std::uint64_t repeat_count, std::string label,
                       BlockKind kind);

    // Distinct structure cells in order of first appearance (by identity).
    qv::vec<SharedStructure> unique_structures() const;
    // Index of the first block holding each unique structure, same order.
    qv::vec<std::size_t> first_blocks() const;

    // The distinct material names of the unique structures' stored layers,
    // structures in first-appearance order, layers in stored order.
    qv::vec<qv::str> material_names() const;

    // Material name -> group over all structures; equal groups (IEEE
    // equality field by field) merge, a difference is an error.
    Result<expansion::GroupMap> merged_groups() const;

    // Sum over blocks of layers x repeats, saturating at SIZE_MAX.
    std::size_t global_layer_count() const;
    // The logical sequence; refused when it holds more than
    // expansion::MAX_SOLVER_ROWS entries (each entry is at least one row).
    Result<qv::vec<expansion::LogicalEntry>> iter_entries() const;

    // Block and local index of global index g, or
    // "Global index {} out of bounds (total logical layers: {})".
    Result<GlobalPosition> locate(std::size_t g) const;
    // Inserts `layer` into the owning structure at the local index of g.
    // (Edits go to the shared structure cells; the chain itself is unchanged.)
    Status insert_at_global(std::size_t g, Layer layer) const;

    // Merge conflict, chain and block rules, then each unique structure's own
    // issues without repeats (same message and flag).
    Issues validate(const providers::MaterialProvider* provider) const;
    // Rows of the expansion when the chain validates, merges and expands on
    // `wavelength_nm`; otherwise an estimate from the logical sequence.
    std::size_t total_sub_layers(const providers::MaterialProvider* provider,
                                 std::span<const double> wavelength_nm) const;
    // (first block holding the structure, local index) of every optimisable
    // layer; groups that do not merge count as no groups.
    qv::vec<std::pair<std::size_t, std::size_t>> optimization_entries() const;

    // Both bakes work on every unique structure and are all or nothing: each
    // structure is baked on a private copy against the groups as they were,
    // and only when every structure succeeded are layers, groups (and the
    // target) replaced. A group cell that someone outside the baked structures
    // also holds keeps its values: the baked structures get a baked copy.
    Result<std::size_t> bake_films() const;
    Result<qv::ordered_map<std::string, std::string>> bake_materials(std::span<const double> wavelength_nm,
                                                                      const providers::MaterialProvider& provider,
                                                                      providers::DictProvider& target) const;

    // Removes, from every unique structure, the films whose thickness is not
    // >= min_thickness (NaN counts as thin); ambient and substrate rows stay.
    // Returns the number removed, once per structure.
    std::size_t prune_thin_layers(double min_thickness) const;

    // The warnings of `issues`, or "Quorvel_Architect invalid:\n..." over
    // the blocking messages joined by newlines.
    static Result<qv::vec<std::string>> gate(std::span<const ValidationIssue> issues);
    // The block and local index of the layer that solver row `row` of an
    // expansion of this chain (with spans `spans`) belongs to; every repeat
    // maps to the same local index. "Solver index {} out of bounds." when no
    // span holds the row.
    Result<GlobalPosition> locate_row(std::span<const expansion::Span> spans, std::size_t row) const;

    // The architect state map: {"schema_version": 2, "structures": [...],
    // "blocks": [{"structure_ref", "inverted", "repeat_count", "label", "kind"}]};
    // each distinct structure written once, blocks refer to it by position.
    Result<json::Value> to_state() const;
    // Reads that map into new structures (blocks with equal structure_ref
    // share one); lenient on block fields of another type (defaults).
    static Result<Architect> from_state(const json::Value& state);
};

// The bakes over an explicit list of structure cells (each once).
Result<std::size_t> bake_films_of(std::span<const SharedStructure> structures);
Result<qv::ordered_map<std::string, std::string>> bake_materials_of(std::span<const SharedStructure> structures,
                                                                     std::span<const double> wavelength_nm,
                                                                     const providers::MaterialProvider& provider,
                                                                     providers::DictProvider& target);

// A JSON list of structure state maps into fresh shared structures; the
// first failure's text unchanged.
Result<qv::vec<SharedStructure>> read_structure_states(const json::Value& list);

}  // namespace qv::structure
