/*
 * Stores curves per key on a frame whose grid is copied once and validated in create. Each record
 * is a window over a shared buffer, bounds-checked with overflow-safe arithmetic. Reads take the
 * frame's lock shared and writes take it exclusively. Both writers validate every record before
 * locking. A replaced record is moved out and destroyed only after the lock is released.
 */
#include "spectralweave/spectral_data_frame.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/same_bits.hpp"

namespace qv::spectralweave {

namespace {

// Frame numbers: unique in the process, never reused; a refused grid still
// consumes its number.
std::atomic<std::uint64_t> uid_gen{0};

}  // namespace

SpectralData SpectralData::copy_of(std::span<const double> curve) {
    return SpectralData{make_shared_array(curve), 0, curve.size()};
}

// A null buffer yields an empty record of length 0, which is still in bounds.
SpectralData SpectralData::whole(SharedArray buffer) {
    std::size_t n = buffer ? buffer->size() : 0;
    return SpectralData{std::move(buffer), 0, n};
}

bool SpectralData::window_in_bounds() const noexcept {
    std::size_t cap = values ? values->size() : 0;
    // checked_add yields nothing on overflow, so start = SIZE_MAX with len = 1 is out of bounds
    // instead of wrapping to 0.
    const auto end = checked_add(start, len);
    return end && *end <= cap;
}

std::span<const double> SpectralData::window() const {
    if (!window_in_bounds())
        throw InternalError(qv::format("SpectralData: window [{}, {}+{}) lies outside its buffer of {} values",
                                       start, start, len, values ? values->size() : 0));
    // An empty window returns before touching values, which may be null.
    if (len == 0) return {};
    return values->span().subspan(start, len);
}

// front() and back() need a non-empty grid; create refuses an empty one before it constructs the
// frame.
SpectralDataFrame::SpectralDataFrame(Token, std::uint64_t uid, SharedArray grid_nm)
    : uid_(uid), grid_(std::move(grid_nm)), wl_min_(grid_->span().front()), wl_max_(grid_->span().back()) {}

Result<FramePtr> SpectralDataFrame::create(std::span<const double> grid_nm) {
    // The number is drawn before validation, so a refused grid consumes it. Relaxed order is
    // enough because only uniqueness is needed.
    std::uint64_t uid = uid_gen.fetch_add(1, std::memory_order_relaxed);
    if (grid_nm.empty()) return Error("SpectralDataFrame: wavelength array must be non-empty.");
    // `!(b > a)` also refuses a NaN on either side of a pair.
    for (std::size_t i = 1; i < grid_nm.size(); ++i)
        if (!(grid_nm[i] > grid_nm[i - 1]))
            return Error("SpectralDataFrame: wavelength array must be strictly monotonically increasing.");
    return FramePtr(std::allocate_shared<SpectralDataFrame>(qv::MiAllocator<SpectralDataFrame>{}, Token{}, uid,
                                                            make_shared_array(grid_nm)));
}

qv::vec<OpticalKey> SpectralDataFrame::keys() const {
    std::shared_lock lk(data_mu_);
    qv::vec<OpticalKey> out;
    out.reserve(data_.size());
    data_.for_each([&](const OpticalKey& key, const SpectralData&) { out.push_back(key); });
    return out;
}

std::optional<SpectralData> SpectralDataFrame::get_data(const OpticalKey& key) const {
    std::shared_lock lk(data_mu_);
    const SpectralData* record = data_.find(key);
    if (record == nullptr) return std::nullopt;
    // Returns a copy of the record that shares the stored buffer.
    return *record;
}

bool SpectralDataFrame::contains(const OpticalKey& key) const {
    std::shared_lock lk(data_mu_);
    return data_.find(key) != nullptr;
}

std::size_t SpectralDataFrame::size() const {
    std::shared_lock lk(data_mu_);
    return data_.size();
}

Result<bool> SpectralDataFrame::set_data(OpticalKey key, SpectralData record,
                                         std::optional<std::span<const double>> grid_nm) {
    if (grid_nm && !same_bits(*grid_nm, wavelength()))
        return Error(qv::format("SpectralDataFrame(uid={}): wavelength grid conflict.", uid_));
    // An out-of-bounds window is an internal error, so window() is called here only to throw. A
    // length mismatch, such as 3 values for a 4-point grid, is an ordinary Error.
    if (!record.window_in_bounds()) (void)record.window();  // throws the internal error
    if (record.len != grid_len())
        return Error(qv::format("SpectralDataFrame(uid={}): {} value(s) for a {}-point grid.", uid_, record.len,
                                grid_len()));
    // The tag is computed before the lock to keep the exclusive section short.
    const KeyTag tag = key_tag(key);
    std::unique_lock lk(data_mu_);
    auto [present, inserted] = data_.try_emplace_tagged(key, tag, std::move(record));
    if (inserted) return true;
    // The key object already in the table stays; only the record changes
    // (try_emplace leaves `record` as it was). The earlier record is released
    // after the lock.
    SpectralData earlier = std::exchange(*present, std::move(record));
    // earlier was declared after the lock guard and would otherwise be destroyed before it. The
    // explicit unlock puts its release outside the lock.
    lk.unlock();
    return false;
}

void SpectralDataFrame::set_batch(std::span<const OpticalKey> keys, std::span<const KeyTag> tags,
                                  std::span<SpectralData> records, std::span<std::uint8_t> is_new) {
    check(keys.size() == records.size() && keys.size() == is_new.size() && keys.size() == tags.size(),
          "set_batch: length mismatch");
    // Every record is checked before the lock is taken and before any insertion.
    for (const SpectralData& r : records)
        check(r.window_in_bounds() && r.len == grid_len(), "set_batch: record does not fit the frame grid");
    qv::vec<SpectralData> earlier;  // released after the lock
    earlier.reserve(records.size());
    std::unique_lock lk(data_mu_);
    // Reserves for the case where every key is new, so the table does not grow inside the loop.
    data_.reserve(data_.size() + keys.size());
    constexpr std::size_t kAhead = 16;
    // Primes the first 16 slots; the loop then prefetches the slot 16 keys ahead of the one it
    // inserts.
    for (std::size_t i = 0; i < keys.size() && i < kAhead; ++i) data_.prefetch(tags[i]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + kAhead < keys.size()) data_.prefetch(tags[i + kAhead]);
        auto [present, inserted] = data_.try_emplace_tagged(keys[i], tags[i], std::move(records[i]));
        // Replaced records collect in earlier, which is declared before the lock and so freed
        // after it.
        if (!inserted) earlier.push_back(std::exchange(*present, std::move(records[i])));
        is_new[i] = inserted ? 1 : 0;
    }
    lk.unlock();
}

bool SpectralDataFrame::remove(const OpticalKey& key) {
    std::unique_lock lk(data_mu_);
    return data_.erase(key);
}

}  // namespace qv::spectralweave
