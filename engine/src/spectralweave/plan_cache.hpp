// A least-recently-used cache of distribution plans keyed by the full grid's
// hash. An entry is valid only for the state of the weaver's frame list it
// was built at (generation and frame count) and for a grid with the same
// bytes; a stale or colliding entry found on lookup is dropped.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <span>

#include "spectralweave/distribution_plan.hpp"
#include "spectralweave/grid_hash.hpp"

namespace qv::spectralweave {

// The state of a weaver's frame list that a plan depends on. The generation
// counts the frames the weaver announced; the frame count also sees a frame
// that a refused store left behind without announcing it. Both only grow.
struct PlanVersion {
    std::size_t generation = 0;
    std::size_t frames = 0;
    friend bool operator==(const PlanVersion&, const PlanVersion&) = default;
};

class PlanCache {
public:
    // Holds at most max(capacity, 1) plans. Memory is taken per entry as
    // plans arrive, so a huge capacity costs nothing up front.
    explicit PlanCache(std::size_t capacity);

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const;

    // The cached plan of the grid, marked most recently used; null when there
    // is none valid for this version and grid.
    PlanPtr lookup(const GridHash& h, const PlanVersion& version, std::span<const double> grid_nm);
    // Stores a plan, replacing one under the same hash and evicting the least
    // recently used entry when full.
    void store(const GridHash& h, const PlanVersion& version, std::span<const double> grid_nm, PlanPtr plan);
    void clear();

private:
    struct Entry {
        GridHash hash;
        PlanVersion version;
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
