// Expansion of a logical layer sequence into the flat rows the S-matrix
// solver consumes. Each logical layer (a Layer with an inverted flag, set for
// layers of an inverted architect block) becomes one row or several:
//   [interface row]  Looyenga mixture (f = 0.5) of the layer and its neighbour,
//                    coherent, no roughness, its thickness taken from the film
//   body             one row; or N inhomogeneous sub-layers scaled 1 - b .. 1 + b;
//                    or graded sub-layers mixing material_a and material_b
// Group factors and summands act here, and random manufacturing errors are
// drawn when asked for, from one generator per expansion in a fixed order
// (layer by layer: thickness, n, k, roughness, interface, then the graded
// endpoints or the inhomogeneity strength), so a seed reproduces an expansion.
//
// Every provider row is checked against the grid length, and row counts are
// computed with checked arithmetic and capped (MAX_SOLVER_ROWS,
// MAX_INDEX_VALUES), so no input reaches the solver with rows of the wrong
// length or asks for more memory than the caps allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "structure/error_draws.hpp"
#include "structure/group.hpp"
#include "structure/layer.hpp"
#include "structure/providers.hpp"

namespace qv::structure::expansion {

using providers::MaterialProvider;
using IndexRow = qv::vec<Nk>;

// Rows of one expansion at most.
inline constexpr std::size_t MAX_SOLVER_ROWS = std::size_t{1} << 22;
// Index values (rows x wavelengths) of one expansion at most: 2^27 complex
// values are 2 GiB.
inline constexpr std::size_t MAX_INDEX_VALUES = std::size_t{1} << 27;

struct LogicalEntry {
    Layer layer;
    bool inverted = false;
};

struct DrawChoice {
    std::optional<std::uint64_t> seed;
    bool apply_errors = false;
};

// Groups of an expansion by material name (value copies).
using GroupMap = qv::hash_map<std::string, Group>;

struct SolverArrays {
    qv::vec<double> thicknesses;        // nm, one per row
    qv::vec<Nk> indices;                // row-major: row r, wavelength j at r * n_wavelengths + j
    qv::vec<std::uint8_t> incoherent_flags;  // 1: the row is incoherent
    qv::vec<std::int32_t> rough_types;  // RoughnessType codes
    qv::vec<double> rough_vals;         // nm
    std::size_t n_wavelengths = 0;

    std::size_t n_rows() const noexcept { return thicknesses.size(); }
};

struct Span {
    std::size_t start = 0;       // first row (the interface row when there is one)
    std::size_t end = 0;         // one past the last row
    std::size_t logical = 0;     // position in the logical sequence
    bool slice = false;          // rows begin with an interface row
    std::size_t bulk_start = 0;  // first row after the interface row

    bool operator==(const Span&) const = default;
    // "Span { start: 4, end: 7, logical: 2, slice: true, bulk_start: 5 }"
    std::string debug() const;
};

struct NeighbourPair {
    bool has = false;
    std::size_t index = 0;
};

// The row buffers emit_entry appends to.
struct Emission {
    qv::vec<double> thicknesses;
    qv::vec<Nk> indices;
    qv::vec<std::uint8_t> coherent;
    qv::vec<double> rough_vals;
    qv::vec<std::int32_t> rough_types;
    qv::vec<Span> spans;
    qv::vec<std::pair<std::size_t, std::size_t>> bodies;  // (bulk_start, end) per logical layer
    qv::vec<IndexRow> layer_rows;                        // per logical layer, after its draws
    qv::vec<double> film_thicknesses;                    // per logical layer, after its draws

    static Emission with_capacity(std::size_t n);
    std::size_t n_rows() const noexcept { return thicknesses.size(); }
};

// The rows of one logical layer apart from the flat buffers (the design stack
// keeps one per design layer and refills it when it re-emits that layer).
struct EntryBlock {
    qv::vec<double> thicknesses;
    qv::vec<IndexRow> rows;
    qv::vec<std::uint8_t> coherent;
    qv::vec<double> rough_vals;
    qv::vec<std::int32_t> rough_types;

    // The rows of a one-layer emission.
    static EntryBlock from_emission(const Emission& em);
};

struct Expansion {
    SolverArrays arrays;
    qv::vec<Span> spans;
    qv::vec<IndexRow> base_rows;
    qv::vec<NeighbourPair> neighbours;
};

// Appends the rows of logical layer `index`.
Status emit_entry(Emission& em, std::span<const LogicalEntry> entries, std::size_t index, const GroupMap& groups,
                  double nominal_thickness, const IndexRow& base_row, NeighbourPair neighbour,
                  const DrawChoice& draw, WordSource& gen, std::optional<IndexRow>& previous_row,
                  const MaterialProvider& provider, std::span<const double> wavelength_nm);

Result<Expansion> expand_with_recipe_inputs(std::span<const LogicalEntry> entries, const MaterialProvider& provider,
                                            std::span<const double> wavelength_nm, const GroupMap& groups,
                                            const DrawChoice& draw);

Result<std::pair<SolverArrays, qv::vec<Span>>> expand(std::span<const LogicalEntry> entries,
                                                      const MaterialProvider& provider,
                                                      std::span<const double> wavelength_nm, const GroupMap& groups,
                                                      const DrawChoice& draw);

// Looyenga mixture at f = 0.5 (symmetric in A and B); the shorter length.
IndexRow looyenga_mix(std::span<const Nk> a, std::span<const Nk> b);

}  // namespace qv::structure::expansion
