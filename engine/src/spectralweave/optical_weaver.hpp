// The weaving store: a collection of frames plus the two operations that
// work across frames. Weaving joins a key's fragments into one curve ordered
// by frame start; unweaving writes long curves sampled on one full grid onto
// every frame the grid carries, by exact wavelength match. The mapping of a
// full grid onto the frames (a distribution plan) is cached per grid and
// made stale by any growth of the frame list (the generation counter that
// announced frame additions advance, and the frame count).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "core/result.hpp"
#include "spectralweave/optical_collection.hpp"
#include "spectralweave/plan_cache.hpp"

namespace qv::spectralweave {

struct WeavedCurve {
    qv::Buffer<double> wavelength_nm;
    qv::Buffer<double> values;
};

// Curves of one unweave batch, one per distinct key, with their values on the
// full grid (read in place).
using UnweaveBatch = qv::vec<std::pair<OpticalKey, std::span<const double>>>;

// One group of get_weaved_collections: keys whose woven grids are identical.
struct WeavedGroup {
    qv::Buffer<double> wavelength_nm;
    qv::vec<std::pair<OpticalKey, qv::Buffer<double>>> curves;
};

// The half-open range of full-grid indices that the plan's slices span.
using SharedSpan = std::optional<std::pair<std::size_t, std::size_t>>;

class OpticalWeaver {
public:
    // Batches smaller than this many curve-by-frame writes stay on the
    // calling thread: below it the pool's hand-off costs more than the copies.
    static constexpr std::size_t kParallelEntries = 8192;

    explicit OpticalWeaver(std::size_t cache_size);

    OpticalCollection& collection() noexcept { return collection_; }
    const OpticalCollection& collection() const noexcept { return collection_; }
    std::size_t generation() const noexcept { return generation_.load(); }
    void bump_generation() noexcept { generation_.fetch_add(1); }
    std::size_t plan_cache_capacity() const noexcept { return plans_.capacity(); }
    void invalidate_cache() { plans_.clear(); }

    // Stores one curve through the collection; a created frame advances the
    // generation. Returns whether a frame was created.
    Result<bool> set_data(const OpticalKey& key, std::span<const double> values, std::span<const double> grid_nm);

    // The key's fragments joined in order of frame start; "Key not found."
    // when the key was never listed, two empty arrays when its frames no
    // longer hold it.
    Result<WeavedCurve> get_weaved(const OpticalKey& key) const;

    // Every key woven and grouped by identical woven grid (hash, then bytes).
    qv::vec<WeavedGroup> get_weaved_collections() const;

    // The plan of a strictly increasing full grid, cached or built.
    PlanPtr resolve_plan(std::span<const double> full_grid_nm);

    // Writes one curve along a plan; returns the number of entries written.
    Result<std::size_t> unweave_one(const DistributionPlan& plan, const SharedSpan& span, const OpticalKey& key,
                                    std::span<const double> values);

    // One curve on a full grid: grid test, plan, coverage, length, write.
    Result<std::size_t> unweave(const OpticalKey& key, std::span<const double> full_grid_nm,
                                std::span<const double> values);

    // Many curves on one full grid, in parallel for large batches; every curve
    // is written even when another fails, and the first failure in batch
    // order is returned.
    Result<std::size_t> unweave_collection(std::span<const double> full_grid_nm, const UnweaveBatch& batch);

private:
    OpticalCollection collection_;
    PlanCache plans_;
    std::atomic<std::size_t> generation_{0};
};

}  // namespace qv::spectralweave
