// Material providers: the one interface through which the structure model
// asks for the index row n + ik of a named material on a wavelength grid, and
// its two table-backed implementations (the curve-store-backed one is in
// weaver.hpp).
//   DictProvider  named entries with an optional exact grid; evaluates on
//                 every call, caches nothing.
//   SpecProvider  named entries on one mandatory grid; caches each evaluated
//                 row by name until an insert, invalidation or grid change.
// Providers never interpolate: a request on any grid but their own is refused
// with a text telling the caller to resample first. "The same grid" is the
// exact-grid test (`qv::same_bits`): equal lengths and equal 64-bit patterns,
// so 0.0 and -0.0 differ and a NaN equals a NaN of the same bits.
//
// Providers are single-threaded objects (the Python objects owning a
// SpecProvider are bound to their creating thread); every `nk` result is a
// fresh row owned by the caller, never a reference into a table or cache.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "core/same_bits.hpp"
#include "structure/specs.hpp"

namespace qv::structure::providers {

using specs::IndexRow;
using specs::MaterialSpec;
using specs::Nk;
using Grid = qv::vec<double>;

// Hashing and equality on names that accept std::string_view lookups.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = qv::hash_map<qv::str, V, NameHash, std::equal_to<>>;

// One named material of a table-backed provider: a spec evaluated on request,
// or a precomputed index row (one value per wavelength of the grid it was
// made for).
struct Entry {
    std::variant<MaterialSpec, IndexRow> value;

    static Entry spec(MaterialSpec s) { return Entry{std::move(s)}; }
    static Entry nk(IndexRow row) { return Entry{std::move(row)}; }

    const MaterialSpec* as_spec() const noexcept { return std::get_if<MaterialSpec>(&value); }
    const IndexRow* as_nk() const noexcept { return std::get_if<IndexRow>(&value); }

    bool operator==(const Entry&) const = default;
};
using EntryMap = NameMap<Entry>;

class MaterialProvider {
public:
    virtual ~MaterialProvider() = default;

    // The index row of `name` on `wavelength_nm` (one value per wavelength),
    // or an error text. The provider's content is unchanged by a failure.
    virtual Result<IndexRow> nk(std::string_view name, std::span<const double> wavelength_nm) const = 0;
    // Whether the provider holds `name` (exact name; no evaluation).
    virtual bool contains(std::string_view name) const = 0;
    // The provider's own grid, or none when it answers on any grid. The span
    // stays valid until the provider's grid is next changed.
    virtual std::optional<std::span<const double>> grid() const = 0;
    // The names held, in unspecified order.
    virtual qv::vec<qv::str> names() const = 0;
};

class DictProvider final : public MaterialProvider {
public:
    DictProvider() = default;
    DictProvider(EntryMap entries, std::optional<Grid> grid)
        : entries_(std::move(entries)), grid_(std::move(grid)) {}

    // Unknown name first; with a grid, the exact-grid rule, then the row
    // length of an array entry; without a grid, a spec is evaluated on the
    // request and an array entry must hold one value per requested
    // wavelength. Nothing is cached.
    Result<IndexRow> nk(std::string_view name, std::span<const double> wavelength_nm) const override;
    bool contains(std::string_view name) const override;
    std::optional<std::span<const double>> grid() const override;
    qv::vec<qv::str> names() const override;

    const EntryMap& entries() const noexcept { return entries_; }
    // Deep copies of every (name, entry) pair, in the map's order.
    qv::vec<std::pair<qv::str, Entry>> entries_snapshot() const;
    // Replaces entries and grid wholesale; no test of the new content.
    void refresh(EntryMap entries, std::optional<Grid> grid);
    // Stores `entry` under `name` (replacing one of that name); an array entry
    // whose length differs from a present grid is refused.
    Status insert(std::string_view name, Entry entry);
    // Replaces the grid; the entries are not tested against it.
    void set_grid(std::optional<Grid> grid) { grid_ = std::move(grid); }

private:
    EntryMap entries_;
    std::optional<Grid> grid_;
};

class SpecProvider final : public MaterialProvider {
public:
    // Every array entry must hold one value per grid point (the first one met
    // that does not is named in the error); specs are not evaluated here.
    static Result<SpecProvider> create(EntryMap entries, Grid grid);

    // Grid first, then the cache, the name and the row length; a spec is
    // evaluated once per name and grid and its row cached (failures never
    // are).
    Result<IndexRow> nk(std::string_view name, std::span<const double> wavelength_nm) const override;
    bool contains(std::string_view name) const override;
    std::optional<std::span<const double>> grid() const override;
    qv::vec<qv::str> names() const override;

    std::span<const double> wavelengths() const noexcept { return {grid_.data(), grid_.size()}; }
    const EntryMap& entries() const noexcept { return entries_; }
    // Stores `entry` under `name` and drops that name's cached row.
    void insert(std::string_view name, Entry entry);
    // Drops the cached row of `name`, or every cached row without a name.
    void invalidate(std::optional<std::string_view> name);
    // A bit-identical grid changes nothing; any other replaces the grid and
    // empties the cache. The entries are not tested against it.
    void set_grid(Grid grid);
    // Number of cached rows (for tests of the caching rule).
    std::size_t cached() const noexcept { return cache_.size(); }

private:
    SpecProvider(EntryMap entries, Grid grid) : entries_(std::move(entries)), grid_(std::move(grid)) {}

    EntryMap entries_;
    Grid grid_;
    // Rows already delivered on grid_. Filled by the const `nk`: a provider
    // is used from one thread at a time and `nk` never re-enters itself.
    mutable NameMap<IndexRow> cache_;
};

}  // namespace qv::structure::providers
