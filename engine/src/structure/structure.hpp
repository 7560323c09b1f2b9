// `Structure`: one coating, an ordered list of layers (copied in and out) and
// a map from material name to a shared group. A layer belongs to the group
// held under its material name; a material without a group expands with the
// identity group "_default_".
//
// Whole-structure operations: folding group corrections into the layers
// (bake_films) or into new tabulated materials (bake_materials), renaming a
// material, counting solver rows, listing the layers open to optimisation,
// validating against an optional provider, and gating the issues.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "structure/expansion.hpp"
#include "structure/group.hpp"
#include "structure/layer.hpp"
#include "structure/providers.hpp"
#include "structure/validation.hpp"

namespace qv::structure {

struct Structure {
    qv::vec<Layer> layers;  // index 0 the ambient, the last the substrate
    qv::hash_map<std::string, SharedGroup> groups;

    // Folds each grouped layer's thickness factor and summands into the layer
    // (thickness and roughness floored at 0) and resets those group fields;
    // refuses, changing nothing, while a group still scales n or k or holds a
    // non-finite factor or summand. Returns
    // the number of layers folded.
    Result<std::size_t> bake_films();

    // Evaluates every grouped material whose group scales n or k on
    // `wavelength_nm`, scales it, stores it in `shelf` as a Table spec under a
    // new name and moves layers and group to that name. Returns old -> new,
    // ordered by old name.
    Result<qv::ordered_map<std::string, std::string>> bake_materials(std::span<const double> wavelength_nm,
                                                                      const providers::MaterialProvider& source,
                                                                      providers::DictProvider& shelf);

    std::size_t replace_material(std::string_view old_name, std::string_view new_name);
    expansion::GroupMap snapshot_groups() const;
    // Rows of a nominal expansion with `provider` on the grid, or an estimate
    // from the layers alone when there is no provider or the expansion fails.
    std::size_t total_sub_layers(const providers::MaterialProvider* provider,
                                 std::span<const double> wavelength_nm) const;
    qv::vec<std::size_t> optimization_entries() const;
    Issues validate(const providers::MaterialProvider* provider) const;
    // validate, also handing back the rows of the nominal expansion on the
    // provider's grid when it ran and succeeded (they are the rows `expand`
    // gives for these layers and groups on that grid without draws).
    Issues validate(const providers::MaterialProvider* provider,
                    std::optional<expansion::SolverArrays>* nominal) const;
    // The expansion entries: every layer, not inverted.
    qv::vec<expansion::LogicalEntry> entries() const;

    // The warnings of `issues`, or "Quorvel_Structure invalid:\n..." over the
    // blocking ones joined by newlines.
    static Result<qv::vec<std::string>> gate(std::span<const ValidationIssue> issues);
};

// The new name `bake_materials` derives from `name`: "...table{N}" counts on
// (digits read as an unsigned 64-bit counter, 2 when absent or too large),
// anything else gets "_table".
std::string derive_table_name(std::string_view name);

}  // namespace qv::structure
