/*
 * Stores curves into one frame per wavelength grid and keeps, for each key, the list of frames
 * holding it. set_data first looks the grid up under a shared lock, then looks again under the
 * exclusive grid lock before creating a frame, appending it to the frame list while still holding
 * that lock. The record is then written to the frame with no collection lock held. The key index
 * changes only when that write returns true. Readers take shared locks and return copies, so
 * callers iterate without holding any lock.
 */
#include "spectralweave/optical_collection.hpp"

#include <mutex>

#include "core/same_bits.hpp"

namespace qv::spectralweave {

// The caller must hold by_grid_mu_, shared or exclusive. Null comes back both for an unknown hash
// and for a hash whose frame has other grid bytes.
FramePtr OpticalCollection::find_by_grid(const GridHash& h, std::span<const double> grid_nm) const {
    auto it = by_grid_.find(h);
    // A hash hit on a different grid is a miss.
    if (it == by_grid_.end() || !same_bits(it->second->wavelength(), grid_nm)) return nullptr;
    return it->second;
}

Result<bool> OpticalCollection::set_data(const OpticalKey& key, std::span<const double> values,
                                         std::span<const double> grid_nm) {
    // The hash is computed once, outside the locks, and serves both lookups.
    const GridHash h = grid_hash(grid_nm);
    FramePtr frame;
    bool created = false;
    {
        std::shared_lock lk(by_grid_mu_);
        frame = find_by_grid(h, grid_nm);
    }
    if (!frame) {
        std::unique_lock grid_lk(by_grid_mu_);
        // Another thread may have created the frame since the shared lookup.
        frame = find_by_grid(h, grid_nm);
        if (!frame) {
            auto made = SpectralDataFrame::create(grid_nm);
            // A failed creation adds nothing to either list; the grid lock is released as the
            // error returns.
            if (!made.ok()) return std::move(made).error();
            frame = std::move(made).value();
            {
                std::unique_lock frames_lk(frames_mu_);
                frames_.push_back(frame);
            }
            // A colliding hash displaces the earlier frame from the index only;
            // it stays in the frame list and in key lists.
            by_grid_[h] = frame;
            created = true;
        }
    }
    // If this write fails after a frame was just created, that frame stays listed and indexed,
    // with no key mapped to it.
    auto stored = frame->set_data(key, SpectralData::copy_of(values));
    if (!stored.ok()) return std::move(stored).error();
    // A false result from the frame leaves the key index untouched.
    if (stored.value()) map_frames_to_key(key, std::span<const FramePtr>(&frame, 1));
    return created;
}

std::size_t OpticalCollection::map_frames_to_key(const OpticalKey& key, std::span<const FramePtr> frames) {
    // An empty list lists nothing and does not enter the key into the index.
    if (frames.empty()) return 0;
    std::unique_lock lk(by_key_mu_);
    // The first use creates the key's list. Frames are matched by pointer, in linear time, so a
    // frame is listed at most once per key.
    FrameList& listed = by_key_[key];
    std::size_t added = 0;
    for (const FramePtr& f : frames) {
        bool present = false;
        for (const FramePtr& g : listed)
            if (g.get() == f.get()) { present = true; break; }
        if (!present) {
            listed.push_back(f);
            ++added;
        }
    }
    return added;
}

bool OpticalCollection::contains_key(const OpticalKey& key) const {
    std::shared_lock lk(by_key_mu_);
    return by_key_.find(key) != by_key_.end();
}

std::size_t OpticalCollection::key_count() const {
    std::shared_lock lk(by_key_mu_);
    return by_key_.size();
}

qv::vec<OpticalKey> OpticalCollection::keys() const {
    std::shared_lock lk(by_key_mu_);
    qv::vec<OpticalKey> out;
    out.reserve(by_key_.size());
    for (const auto& [key, frames] : by_key_) out.push_back(key);
    return out;
}

std::optional<FrameList> OpticalCollection::frames_for_key(const OpticalKey& key) const {
    std::shared_lock lk(by_key_mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

FrameList OpticalCollection::frames_snapshot() const {
    std::shared_lock lk(frames_mu_);
    return frames_;
}

std::size_t OpticalCollection::frame_count() const {
    std::shared_lock lk(frames_mu_);
    return frames_.size();
}

FramePtr OpticalCollection::frame_at(std::size_t index) const {
    std::shared_lock lk(frames_mu_);
    return index < frames_.size() ? frames_[index] : nullptr;
}

void OpticalCollection::append_frame(FramePtr frame) {
    std::unique_lock lk(frames_mu_);
    frames_.push_back(std::move(frame));
}

std::optional<ConvertedCurves> OpticalCollection::get_converted(const OpticalKey& key) const {
    // This works on a copy of the key's list. A frame without the key yields an empty buffer, so
    // values and wavelengths stay aligned slot by slot.
    auto frames = frames_for_key(key);
    if (!frames) return std::nullopt;
    // Both display units present the stored numbers unchanged; the settings
    // are read for completeness of the conversion step.
    (void)display_intensity();
    (void)display_spectral();
    ConvertedCurves out;
    out.values.reserve(frames->size());
    out.wavelengths_nm.reserve(frames->size());
    for (const FramePtr& f : *frames) {
        auto record = f->get_data(key);
        out.values.push_back(record ? copy_buffer(record->window()) : qv::Buffer<double>(0));
        out.wavelengths_nm.push_back(copy_buffer(f->wavelength()));
    }
    return out;
}

}  // namespace qv::spectralweave
