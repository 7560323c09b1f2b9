// A thread-safe set of data frames: one frame per distinct wavelength grid
// stored through it, a grid index (XXH3-128 hash, confirmed by the grid's
// bytes), a key index listing the frames that hold fragments of each key, and
// two display-unit settings. It only grows.
//
// Locks: the frame list, the two display units, the grid index and the key
// index are guarded separately. The only nesting is frame creation, which
// appends to the frame list while holding the grid index: always grid index
// first, frame list second.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>

#include "core/result.hpp"
#include "spectralweave/grid_hash.hpp"
#include "spectralweave/spectral_data_frame.hpp"

namespace qv::spectralweave {

// How values are presented: wavelengths in nanometres (the stored unit) and
// intensities exactly as stored. Converting to either is the identity.
enum class DisplayUnit : std::uint8_t { NM = 0, RAW = 1 };

using FrameList = qv::vec<FramePtr>;

// One list entry per frame of a key, in the key's frame order.
struct ConvertedCurves {
    qv::vec<qv::Buffer<double>> values;
    qv::vec<qv::Buffer<double>> wavelengths_nm;
};

class OpticalCollection {
public:
    OpticalCollection() = default;
    OpticalCollection(const OpticalCollection&) = delete;
    OpticalCollection& operator=(const OpticalCollection&) = delete;

    // Stores a copy of `values` under `key` on the frame of `grid_nm`,
    // creating that frame when the grid is new. Returns whether a frame was
    // created (not whether the key was new).
    Result<bool> set_data(const OpticalKey& key, std::span<const double> values, std::span<const double> grid_nm);

    bool contains_key(const OpticalKey& key) const;
    std::size_t key_count() const;
    qv::vec<OpticalKey> keys() const;
    std::optional<FrameList> frames_for_key(const OpticalKey& key) const;
    FrameList frames_snapshot() const;
    std::size_t frame_count() const;
    FramePtr frame_at(std::size_t index) const;  // null when out of range

    // Lists each given frame for the key unless it is already listed;
    // returns how many were added.
    std::size_t map_frames_to_key(const OpticalKey& key, std::span<const FramePtr> frames);

    // Appends a frame that the grid index does not know (a target store's
    // dedicated frame).
    void append_frame(FramePtr frame);

    std::optional<ConvertedCurves> get_converted(const OpticalKey& key) const;

    DisplayUnit display_spectral() const noexcept { return display_spectral_.load(); }
    DisplayUnit display_intensity() const noexcept { return display_intensity_.load(); }
    void set_display_spectral(DisplayUnit u) noexcept { display_spectral_.store(u); }
    void set_display_intensity(DisplayUnit u) noexcept { display_intensity_.store(u); }

private:
    FramePtr find_by_grid(const GridHash& h, std::span<const double> grid_nm) const;  // by_grid_mu_ held

    mutable std::shared_mutex frames_mu_;
    FrameList frames_;
    std::atomic<DisplayUnit> display_spectral_{DisplayUnit::NM};
    std::atomic<DisplayUnit> display_intensity_{DisplayUnit::RAW};
    mutable std::shared_mutex by_grid_mu_;
    qv::hash_map<GridHash, FramePtr, GridHashHasher> by_grid_;
    mutable std::shared_mutex by_key_mu_;
    KeyMap<FrameList> by_key_;
};

}  // namespace qv::spectralweave
