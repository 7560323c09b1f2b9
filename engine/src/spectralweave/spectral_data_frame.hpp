// A data frame: one wavelength grid (nm, strictly increasing, fixed for the
// frame's life) and the curves sampled on it, at most one per key. Frames are
// shared between collections, plans, target stores and Python objects, and
// numbered once per process from an atomic counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "core/result.hpp"
#include "spectralweave/key_table.hpp"
#include "spectralweave/optical_key.hpp"
#include "spectralweave/shared_array.hpp"

namespace qv::spectralweave {

// One stored curve: the window values[start, start + len) of a buffer that
// several records may share (an unweave stores all frames' windows of one
// curve in one buffer).
struct SpectralData {
    SharedArray values;
    std::size_t start = 0;
    std::size_t len = 0;

    // A record owning a fresh copy of `curve`.
    static SpectralData copy_of(std::span<const double> curve);
    // A record over the whole of `buffer`.
    static SpectralData whole(SharedArray buffer);

    bool window_in_bounds() const noexcept;
    // The curve; a window outside its buffer is an internal error.
    std::span<const double> window() const;
};

class SpectralDataFrame;
using FramePtr = std::shared_ptr<SpectralDataFrame>;

class SpectralDataFrame {
    struct Token {};

public:
    SpectralDataFrame(Token, std::uint64_t uid, SharedArray grid_nm);

    // Draws a frame number (also for a grid that is then refused) and builds
    // a frame on a copy of the grid.
    static Result<FramePtr> create(std::span<const double> grid_nm);

    std::uint64_t uid() const noexcept { return uid_; }
    std::span<const double> wavelength() const noexcept { return grid_->span(); }
    const SharedArray& wavelength_handle() const noexcept { return grid_; }
    std::size_t grid_len() const noexcept { return grid_->size(); }
    double wl_min() const noexcept { return wl_min_; }
    double wl_max() const noexcept { return wl_max_; }

    qv::vec<OpticalKey> keys() const;
    std::optional<SpectralData> get_data(const OpticalKey& key) const;
    bool contains(const OpticalKey& key) const;
    std::size_t size() const;

    // Stores `record` under `key`: true when the key was new, false when it
    // replaced a curve. A given grid must equal the frame's grid byte for
    // byte; the window must hold one value per grid point.
    Result<bool> set_data(OpticalKey key, SpectralData record,
                          std::optional<std::span<const double>> grid_nm = std::nullopt);

    // Stores records[i] under keys[i] for every i under one acquisition of
    // the lock; is_new[i] becomes 1 where the key was new. tags[i] is
    // key_tag(keys[i]) (a caller storing the same keys in many frames tags
    // each once). Every record must hold one value per grid point (an
    // internal error otherwise).
    void set_batch(std::span<const OpticalKey> keys, std::span<const KeyTag> tags,
                   std::span<SpectralData> records, std::span<std::uint8_t> is_new);

    // Drops the curve under `key`; false when there was none.
    bool remove(const OpticalKey& key);

private:
    std::uint64_t uid_;
    SharedArray grid_;
    double wl_min_;
    double wl_max_;
    mutable std::shared_mutex data_mu_;
    KeyTable<SpectralData> data_;
};

}  // namespace qv::spectralweave
