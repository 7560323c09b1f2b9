/*
 * Keeps plans in least-recently-used order: a list holds the entries most recent first, and a hash
 * map points each grid hash at its list node. Every method holds the one mutex. Entries that leave
 * the cache are spliced into a local list declared before the lock guard, so they are destroyed
 * after the mutex is released.
 */
#include "spectralweave/plan_cache.hpp"

#include <algorithm>

#include "core/same_bits.hpp"

namespace qv::spectralweave {

namespace {
// Buckets reserved at construction: enough for typical use, independent of
// the requested capacity.
constexpr std::size_t kReservedEntries = 64;
}  // namespace

// A capacity of 0 becomes 1.
PlanCache::PlanCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    index_.reserve(std::min(capacity_, kReservedEntries));
}

std::size_t PlanCache::size() const {
    std::lock_guard lk(mu_);
    return order_.size();
}

PlanPtr PlanCache::lookup(const GridHash& h, const PlanVersion& version, std::span<const double> grid_nm) {
    Order dropped;  // released after the lock
    std::lock_guard lk(mu_);
    auto it = index_.find(h);
    if (it == index_.end()) return nullptr;
    Order::iterator e = it->second;
    // The entry moves to the front before it is validated, so a stale or colliding entry is then
    // spliced out from the front.
    order_.splice(order_.begin(), order_, e);
    if (e->version == version && same_bits(view(e->grid), grid_nm)) return e->plan;
    dropped.splice(dropped.begin(), order_, e);
    index_.erase(it);
    return nullptr;
}

void PlanCache::store(const GridHash& h, const PlanVersion& version, std::span<const double> grid_nm,
                      PlanPtr plan) {
    SharedArray grid = make_shared_array(grid_nm);
    Order dropped;
    std::lock_guard lk(mu_);
    auto it = index_.find(h);
    if (it != index_.end()) {
        dropped.splice(dropped.begin(), order_, it->second);
        index_.erase(it);
    }
    // Evicts from the back until one slot is free: with capacity 2 and two entries, the oldest
    // goes.
    while (order_.size() >= capacity_) {
        index_.erase(order_.back().hash);
        dropped.splice(dropped.begin(), order_, std::prev(order_.end()));
    }
    order_.push_front(Entry{h, version, std::move(grid), std::move(plan)});
    index_[h] = order_.begin();
}

void PlanCache::clear() {
    Order dropped;
    std::lock_guard lk(mu_);
    dropped.swap(order_);
    index_.clear();
}

}  // namespace qv::spectralweave
