/*
 * Implements the two table-backed material providers. Both look up named entries that hold either
 * a `MaterialSpec` to evaluate or a stored index row, and both refuse wavelengths that are not
 * bit-identical to their own grid. `DictProvider` may have no grid; it then evaluates specs on the
 * requested wavelengths and requires stored rows to match the request's length. `SpecProvider`
 * always has a grid and keeps a per-name cache of delivered rows, which `insert`, `invalidate` and
 * `set_grid` clear. Every `nk` result is returned by value.
 */
#include "structure/providers.hpp"

#include <cstdint>

#include "core/format.hpp"

namespace qv::structure::providers {

namespace {

// Names come in the hash map's iteration order.
qv::vec<qv::str> names_of(const EntryMap& entries) {
    qv::vec<qv::str> out;
    out.reserve(entries.size());
    for (const auto& kv : entries) out.push_back(kv.first);
    return out;
}

// Returns a copy so that callers never hold a reference into a table or cache.
IndexRow copy_row(const IndexRow& row) { return row; }

}  // namespace


// ---- DictProvider -------------------------------------------------------------

Result<IndexRow> DictProvider::nk(std::string_view name, std::span<const double> wavelength_nm) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return Error(format("DictProvider: unknown material '{}'.", name));
    const Entry& entry = it->second;
    // With a grid, the request must match it exactly before any entry is evaluated; a spec is then
    // evaluated on the provider's grid, which equals the request bit for bit.
    if (grid_) {
        if (!same_bits(*grid_, wavelength_nm))
            return Error(format("DictProvider: '{}' lives on a {}-point grid, requested {} points; resample first "
                                "(exact-grid providers never interpolate silently).",
                                name, grid_->size(), wavelength_nm.size()));
        if (const MaterialSpec* spec = entry.as_spec()) return spec->evaluate(*grid_);
        const IndexRow& row = *entry.as_nk();
        // A stored row can disagree with the grid, because `refresh` and `set_grid` do not test
        // entries. For example, a 3-point row under a 4-point grid fails here.
        if (row.size() != wavelength_nm.size())
            return Error(format("DictProvider: '{}' has {} points, provider grid has {}.", name, row.size(),
                                wavelength_nm.size()));
        return copy_row(row);
    }
    // Without a grid, a spec is evaluated on whatever wavelengths the caller sends.
    if (const MaterialSpec* spec = entry.as_spec()) return spec->evaluate(wavelength_nm);
    // Without a grid the row is not tied to any wavelengths: one of another
    // length than the request would misalign every consumer's rows.
    const IndexRow& row = *entry.as_nk();
    if (row.size() != wavelength_nm.size())
        return Error(format("DictProvider: '{}' has {} points, requested {} points; store one value per "
                            "requested wavelength or give the provider a grid.",
                            name, row.size(), wavelength_nm.size()));
    return copy_row(row);
}

bool DictProvider::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<std::span<const double>> DictProvider::grid() const {
    if (!grid_) return std::nullopt;
    return std::span<const double>(grid_->data(), grid_->size());
}

qv::vec<qv::str> DictProvider::names() const { return names_of(entries_); }

qv::vec<std::pair<qv::str, Entry>> DictProvider::entries_snapshot() const {
    qv::vec<std::pair<qv::str, Entry>> out;
    out.reserve(entries_.size());
    // Each entry is copied, so later inserts do not change a snapshot already taken.
    for (const auto& kv : entries_) out.emplace_back(kv.first, kv.second);
    return out;
}

void DictProvider::refresh(EntryMap entries, std::optional<Grid> grid) {
    entries_ = std::move(entries);
    grid_ = std::move(grid);
}

Status DictProvider::insert(std::string_view name, Entry entry) {
    // Only array entries are checked, and only when a grid is present; specs are accepted as
    // given.
    if (const IndexRow* row = entry.as_nk(); row != nullptr && grid_ && row->size() != grid_->size())
        return Error(format("DictProvider: '{}' has {} points, grid has {}.", name, row->size(), grid_->size()));
    // Replaces any entry already stored under that name.
    entries_.insert_or_assign(qv::str(name.data(), name.size()), std::move(entry));
    return {};
}

// ---- SpecProvider -------------------------------------------------------------

Result<SpecProvider> SpecProvider::create(EntryMap entries, Grid grid) {
    // Stops at the first mismatching array entry in map iteration order.
    for (const auto& [name, entry] : entries)
        if (const IndexRow* row = entry.as_nk(); row != nullptr && row->size() != grid.size())
            return Error(format("SpecProvider: '{}' has {} points, grid has {}.", name, row->size(), grid.size()));
    return SpecProvider(std::move(entries), std::move(grid));
}

Result<IndexRow> SpecProvider::nk(std::string_view name, std::span<const double> wavelength_nm) const {
    // The grid check comes before the cache lookup, so a cached row is never returned for another
    // grid.
    if (!same_bits(grid_, wavelength_nm))
        return Error(format("SpecProvider: solve grid ({} points) != provider grid ({} points); point the provider "
                            "at the solve grid.",
                            wavelength_nm.size(), grid_.size()));
    // A hit returns a copy without consulting the entries; stale rows cannot remain because
    // `insert` drops the name's cached row.
    if (const auto hit = cache_.find(name); hit != cache_.end()) return copy_row(hit->second);
    const auto it = entries_.find(name);
    if (it == entries_.end()) return Error(format("SpecProvider: unknown material '{}'.", name));
    IndexRow row;
    if (const MaterialSpec* spec = it->second.as_spec()) {
        // A failed evaluation returns before the cache is written, so it is tried again on the
        // next call.
        QV_ASSIGN_OR_RETURN(row, spec->evaluate(grid_));
    } else {
        const IndexRow& stored = *it->second.as_nk();
        if (stored.size() != wavelength_nm.size())
            return Error(format("SpecProvider: '{}' has {} points, grid has {}.", name, stored.size(),
                                wavelength_nm.size()));
        row = stored;
    }
    // Keyed by the entry's stored name; spec rows and stored rows are both cached.
    cache_.insert_or_assign(it->first, row);
    return row;
}

bool SpecProvider::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::optional<std::span<const double>> SpecProvider::grid() const { return wavelengths(); }

qv::vec<qv::str> SpecProvider::names() const { return names_of(entries_); }

void SpecProvider::insert(std::string_view name, Entry entry) {
    // Drops the cached row before replacing the entry, so the next `nk` evaluates the new entry.
    if (const auto hit = cache_.find(name); hit != cache_.end()) cache_.erase(hit);
    entries_.insert_or_assign(qv::str(name.data(), name.size()), std::move(entry));
}

// Without a name every cached row is dropped; a name with no cached row is ignored.
void SpecProvider::invalidate(std::optional<std::string_view> name) {
    if (!name) {
        cache_.clear();
        return;
    }
    if (const auto hit = cache_.find(*name); hit != cache_.end()) cache_.erase(hit);
}

void SpecProvider::set_grid(Grid grid) {
    // A bit-identical grid keeps the cache; any other grid empties it.
    if (same_bits(grid_, grid)) return;
    grid_ = std::move(grid);
    cache_.clear();
}

}  // namespace qv::structure::providers
