// A least-recently-used cache of distribution plans keyed by the full grid's
// hash. An entry is valid only for the generation of the weaver it was built
// at and for a grid with the same bytes; a stale or colliding entry found on
// lookup is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <span>

#include "spectralweave/distribution_plan.hpp"
#include "spectralweave/grid_hash.hpp"

namespace qv::spectralweave {

class PlanCache {
public:
    // Holds at most max(capacity, 1) plans. Memory is taken per entry as
    // plans arrive, so a huge capacity costs nothing up front.
    explicit PlanCache(std::size_t capacity);

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const;

    // The cached plan of the grid, marked most recently used; null when there
    // is none valid for this generation and grid.
    PlanPtr lookup(const GridHash& h, std::size_t generation, std::span<const double> grid_nm);
    // Stores a plan, replacing one under the same hash and evicting the least
    // recently used entry when full.
    void store(const GridHash& h, std::size_t generation, std::span<const double> grid_nm, PlanPtr plan);
    void clear();

private:
    struct Entry {
        GridHash hash;
        std::size_t generation;
        SharedArray grid;
        PlanPtr plan;
    };
    using Order = std::list<Entry, qv::MiAllocator<Entry>>;

    std::size_t capacity_;
    // Every access reorders the list, so the cache has one exclusive lock.
    mutable std::mutex mu_;
    Order order_;  // most recently used first
    qv::hash_map<GridHash, Order::iterator, GridHashHasher> index_;
};

}  // namespace qv::spectralweave
