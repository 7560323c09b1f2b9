#include "spectralweave/optical_weaver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/pool.hpp"
#include "core/same_bits.hpp"

namespace qv::spectralweave {

namespace {

// IEEE-754 total order key: -0.0 before 0.0, NaNs at the ends by sign.
std::int64_t total_order_key(double v) noexcept {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

Status check_full_grid(std::span<const double> grid) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (std::isnan(grid[i]))
            return Error(qv::format("unweave: the supplied grid holds NaN at point {}; a full grid must be strictly "
                                    "increasing.",
                                    i));
        if (i > 0 && !(grid[i] > grid[i - 1]))
            return Error(qv::format("unweave: the supplied grid is not strictly increasing: point {} ({}) follows "
                                    "point {} ({}). Sort the grid and its values together, without repeats, first.",
                                    i, grid[i], i - 1, grid[i - 1]));
    }
    return Status::success();
}

Status check_coverage(const DistributionPlan& plan) {
    for (const PlanEntry& e : plan) {
        if (!e.covers_frame())
            return Error(qv::format(
                "unweave: the supplied grid carries {} of the {} wavelengths in the frame spanning [{}, {}] nm. A "
                "target curve is distributed by exact wavelength match (1e-12), not by interpolation, so it must "
                "contain every point of each frame it overlaps -- take the grid from get_weaved() rather than "
                "building a fresh linspace over the same range.",
                e.count(), e.frame->grid_len(), e.frame->wl_min(), e.frame->wl_max()));
    }
    return Status::success();
}

Status check_length(const OpticalKey& key, std::size_t n_values, std::size_t n_grid) {
    if (n_values == n_grid) return Status::success();
    return Error(qv::format("unweave: the curve for key ({}, {}, {}) has {} value(s) for a {}-point grid; a target "
                            "curve must carry one value per wavelength.",
                            key.angle, key.type_text(), key.polarisation_text(), n_values, n_grid));
}

SharedSpan shared_span(const DistributionPlan& plan) {
    bool any = false;
    std::size_t lo = 0, hi = 0;
    for (const PlanEntry& e : plan) {
        if (const Slice* s = std::get_if<Slice>(&e.part)) {
            lo = any ? std::min(lo, s->start) : s->start;
            hi = any ? std::max(hi, s->end) : s->end;
            any = true;
        }
    }
    if (any && lo < hi) return std::make_pair(lo, hi);
    return std::nullopt;
}

}  // namespace

OpticalWeaver::OpticalWeaver(std::size_t cache_size) : plans_(cache_size) {}

Result<bool> OpticalWeaver::set_data(const OpticalKey& key, std::span<const double> values,
                                     std::span<const double> grid_nm) {
    auto created = collection_.set_data(key, values, grid_nm);
    if (created.ok() && created.value()) bump_generation();
    return created;
}

Result<WeavedCurve> OpticalWeaver::get_weaved(const OpticalKey& key) const {
    auto frames = collection_.frames_for_key(key);
    if (!frames) return Error("Key not found.");
    struct Fragment {
        double wl_min;
        SharedArray grid;
        SpectralData record;
    };
    qv::vec<Fragment> parts;
    parts.reserve(frames->size());
    std::size_t total = 0;
    for (const FramePtr& f : *frames) {
        auto record = f->get_data(key);
        if (!record) continue;
        // Each record holds one value per point of its frame's grid.
        check(record->window().size() == f->grid_len(), "get_weaved: record length differs from its frame grid");
        const auto grown = checked_add(total, f->grid_len());
        if (!grown) throw InternalError("get_weaved: size overflow");
        total = *grown;
        parts.push_back(Fragment{f->wl_min(), f->wavelength_handle(), std::move(*record)});
    }
    std::stable_sort(parts.begin(), parts.end(), [](const Fragment& a, const Fragment& b) {
        return total_order_key(a.wl_min) < total_order_key(b.wl_min);
    });
    WeavedCurve out{qv::Buffer<double>(total), qv::Buffer<double>(total)};
    std::size_t at = 0;
    for (const Fragment& p : parts) {
        auto wl = view(p.grid);
        auto v = p.record.window();
        std::memcpy(out.wavelength_nm.data() + at, wl.data(), wl.size() * sizeof(double));
        std::memcpy(out.values.data() + at, v.data(), v.size() * sizeof(double));
        at += wl.size();
    }
    return out;
}

qv::vec<WeavedGroup> OpticalWeaver::get_weaved_collections() const {
    qv::vec<WeavedGroup> groups;
    // Grid hash -> the groups under that hash (more than one only when two
    // different grids collide).
    qv::hash_map<GridHash, qv::vec<std::size_t>, GridHashHasher> by_hash;
    for (const OpticalKey& key : collection_.keys()) {
        auto woven = get_weaved(key);
        if (!woven.ok()) continue;  // the key left the store meanwhile
        WeavedCurve curve = std::move(woven).value();
        if (curve.wavelength_nm.size() == 0) continue;
        const GridHash h = grid_hash(curve.wavelength_nm.span());
        qv::vec<std::size_t>& candidates = by_hash[h];
        WeavedGroup* group = nullptr;
        for (std::size_t g : candidates)
            if (same_bits(groups[g].wavelength_nm.span(), curve.wavelength_nm.span())) { group = &groups[g]; break; }
        if (group == nullptr) {
            candidates.push_back(groups.size());
            groups.push_back(WeavedGroup{std::move(curve.wavelength_nm), {}});
            group = &groups.back();
        }
        group->curves.emplace_back(key, std::move(curve.values));
    }
    return groups;
}

PlanPtr OpticalWeaver::resolve_plan(std::span<const double> full_grid_nm) {
    const GridHash h = grid_hash(full_grid_nm);
    // The version is read before the frames: a plan built while a frame is
    // being added is stored under the older version and found stale later.
    // The frame count catches a frame that a refused store created without
    // advancing the generation; without it a plan cached earlier would
    // silently leave that frame out once it holds curves.
    const PlanVersion version{generation_.load(), collection_.frame_count()};
    if (PlanPtr cached = plans_.lookup(h, version, full_grid_nm)) return cached;
    FrameList frames = collection_.frames_snapshot();
    auto plan = std::allocate_shared<const DistributionPlan>(qv::MiAllocator<DistributionPlan>{},
                                                             build_plan(full_grid_nm, frames));
    plans_.store(h, version, full_grid_nm, plan);
    return plan;
}

namespace {

// The copy of values[lo, hi) that every slice record of one curve shares, or
// none without a span.
SharedArray span_copy(const SharedSpan& span, std::span<const double> values) {
    if (!span) return nullptr;
    check(span->first <= span->second && span->second <= values.size(), "unweave: shared span outside the curve");
    return make_shared_array(values.subspan(span->first, span->second - span->first));
}

// The record of one plan entry for one curve: a window into the shared copy
// for a slice inside the span, else a buffer of its own.
SpectralData entry_record(const PlanEntry& e, const SharedSpan& span, const SharedArray& shared,
                          std::span<const double> values) {
    if (const Slice* s = std::get_if<Slice>(&e.part)) {
        check(s->start <= s->end && s->end <= values.size(), "unweave: plan slice outside the curve");
        if (shared && s->start >= span->first && s->end <= span->second)
            return SpectralData{shared, s->start - span->first, s->end - s->start};
        return SpectralData::copy_of(values.subspan(s->start, s->end - s->start));
    }
    const Indices& idx = std::get<Indices>(e.part);
    qv::Buffer<double> buf(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) buf[i] = qv::at(values, idx[i]);
    return SpectralData::whole(share(std::move(buf)));
}

}  // namespace

Result<std::size_t> OpticalWeaver::unweave_one(const DistributionPlan& plan, const SharedSpan& span,
                                               const OpticalKey& key, std::span<const double> values) {
    if (plan.empty()) return std::size_t{0};
    const SharedArray shared = span_copy(span, values);
    FrameList fresh;
    for (const PlanEntry& e : plan) {
        auto stored = e.frame->set_data(key, entry_record(e, span, shared, values));
        if (!stored.ok()) {
            // What was written stays written, and stays findable by key.
            if (!fresh.empty()) collection_.map_frames_to_key(key, fresh);
            return std::move(stored).error();
        }
        if (stored.value()) fresh.push_back(e.frame);
    }
    if (!fresh.empty()) collection_.map_frames_to_key(key, fresh);
    return plan.size();
}

Result<std::size_t> OpticalWeaver::unweave(const OpticalKey& key, std::span<const double> full_grid_nm,
                                           std::span<const double> values) {
    QV_TRY(check_full_grid(full_grid_nm));
    PlanPtr plan = resolve_plan(full_grid_nm);
    QV_TRY(check_coverage(*plan));
    QV_TRY(check_length(key, values.size(), full_grid_nm.size()));
    return unweave_one(*plan, shared_span(*plan), key, values);
}

Result<std::size_t> OpticalWeaver::unweave_collection(std::span<const double> full_grid_nm,
                                                      const UnweaveBatch& batch) {
    if (batch.empty()) return std::size_t{0};
    QV_TRY(check_full_grid(full_grid_nm));
    PlanPtr plan = resolve_plan(full_grid_nm);
    QV_TRY(check_coverage(*plan));
    for (const auto& [key, values] : batch) QV_TRY(check_length(key, values.size(), full_grid_nm.size()));
    const SharedSpan span = shared_span(*plan);
    const DistributionPlan& entries = *plan;
    const std::size_t n = batch.size();
    if (entries.empty()) return std::size_t{0};

    // An overflowing product is as much work as there can be.
    const std::size_t work = checked_mul(n, entries.size()).value_or(static_cast<std::size_t>(-1));
    const bool parallel = n >= 2 && work >= kParallelEntries;

    // Curves go to the workers in chunks. A worker builds its chunk's records,
    // then writes them frame by frame, one lock acquisition per frame, starting
    // at a frame that depends on the chunk so that workers rarely meet on one
    // frame. A curve's buffers are thus handled by one thread only. Every record
    // is a copy of the same values on either path.
    constexpr std::size_t kCurvesPerChunk = 64;
    const std::size_t n_entries = entries.size();
    const std::size_t n_chunks = (n + kCurvesPerChunk - 1) / kCurvesPerChunk;
    qv::pool::for_each(n_chunks, parallel ? 0 : n_chunks + 1, [&](std::size_t k) {
        const std::size_t b0 = k * kCurvesPerChunk;
        const std::size_t m = std::min(kCurvesPerChunk, n - b0);
        qv::vec<OpticalKey> keys;
        qv::vec<KeyTag> tags;  // each key hashed and tagged once for all frames
        keys.reserve(m);
        tags.reserve(m);
        for (std::size_t i = 0; i < m; ++i) {
            keys.push_back(batch[b0 + i].first);
            tags.push_back(key_tag(keys.back()));
        }
        qv::vec<SpectralData> records(n_entries * m);  // entry-major: records[e * m + i]
        for (std::size_t i = 0; i < m; ++i) {
            const std::span<const double> values = batch[b0 + i].second;
            const SharedArray shared = span_copy(span, values);
            for (std::size_t e = 0; e < n_entries; ++e)
                records[e * m + i] = entry_record(entries[e], span, shared, values);
        }
        qv::vec<std::uint8_t> is_new(n_entries * m, 0);
        for (std::size_t t = 0; t < n_entries; ++t) {
            const std::size_t e = (t + k) % n_entries;
            entries[e].frame->set_batch(keys, tags, std::span(records).subspan(e * m, m),
                                        std::span(is_new).subspan(e * m, m));
        }
        // Frames new to a key are listed for it in plan order.
        FrameList fresh;
        for (std::size_t i = 0; i < m; ++i) {
            fresh.clear();
            for (std::size_t e = 0; e < n_entries; ++e)
                if (is_new[e * m + i]) fresh.push_back(entries[e].frame);
            if (!fresh.empty()) collection_.map_frames_to_key(keys[i], fresh);
        }
    });
    return work;
}

}  // namespace qv::spectralweave
