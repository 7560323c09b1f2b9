/*
 * Turns simulated curves into one merit value against stored targets. calculate_merit walks each
 * target key and checks that the key's simulated woven grid is ordered. For every target frame
 * that has metadata for the key, it samples the curve onto the frame's wavelengths with
 * sample_simulated and adds entry_contribution. A contribution maps each point to a deviation by
 * the entry's norm mode, scales it by tolerance and band according to the residual kind, and
 * squares it. The *_slope functions give the derivatives of deviation and scaled_residual with
 * respect to the simulated value and the residual.
 */
#include "spectralweave/merit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "core/optics.hpp"
#include "spectralweave/grid_cursor.hpp"

namespace qv::spectralweave {

// Returns false only when the frame lies wholly outside the grid's range, and the caller then
// skips that frame. A frame that is an exact run of the grid is copied bit for bit. Otherwise
// points are interpolated, and points beyond either end take the nearest sample.
bool sample_simulated(std::span<const double> grid_nm, std::span<const double> values,
                      std::span<const double> frame_nm, std::span<double> out) {
    const std::size_t n = grid_nm.size();
    const std::size_t m = frame_nm.size();
    check(values.size() == n && out.size() == m && n > 0 && m > 0, "sample_simulated: length mismatch");
    if (!overlaps(grid_nm, frame_nm)) return false;
    if (auto b = run_offset(grid_nm, frame_nm)) {
        std::memcpy(out.data(), values.data() + *b, m * sizeof(double));
        return true;
    }
    ForwardCursor cursor(grid_nm);
    for (std::size_t i = 0; i < m; ++i) out[i] = cursor.at(frame_nm[i]).apply(values.data());
    return true;
}

// Phase mode ignores factor and wraps the plain difference. The trailing return covers an enum
// value outside the listed cases.
double deviation(NormMode mode, double simulated, double target, double factor) {
    switch (mode) {
        case NormMode::Linear:
        case NormMode::Complex: return simulated * factor - target;
        case NormMode::Log: return log10_floored(simulated) * factor - target;
        case NormMode::Phase: {
            // Wrapped into [-pi, pi] at the turn nearest the target.
            return qv::wrap_phase(simulated - target);
        }
    }
    return simulated * factor - target;
}

// Above counts only r < 0 and Below only r > 0. Range is a dead zone of half-width h (or s when h
// is not positive), with the excess scaled by s.
double scaled_residual(ResidualKind kind, double r, double s, double h) {
    switch (kind) {
        case ResidualKind::Exact: return r / s;
        case ResidualKind::Above: return r < 0.0 ? r / s : 0.0;
        case ResidualKind::Below: return r > 0.0 ? r / s : 0.0;
        case ResidualKind::Range: {
            const double w = h > 0.0 ? h : s;
            if (std::fabs(r) <= w) return 0.0;
            return (std::fabs(r) - w) / s;
        }
        // Capped is r/h inside the band and sqrt(x^2+1) outside, so both sides give 1 at |r| = h.
        // For h = 2, s = 1 and r = 3, x = 1 and the result is sqrt(2) ≈ 1.414.
        case ResidualKind::Capped: {
            if (h <= 0.0) return r / s;
            if (std::fabs(r) <= h) return r / h;
            const double x = (std::fabs(r) - h) / s;
            return std::sqrt(x * x + 1.0);
        }
    }
    return r / s;
}

// Slope of deviation with respect to simulated. For Log that is factor / (simulated ln 10), and
// the Phase wrap has slope 1 away from its jumps.
double deviation_slope(NormMode mode, double simulated, double factor) {
    switch (mode) {
        case NormMode::Linear:
        case NormMode::Complex: return factor;
        // log10 of the value floored at 1e-12: flat on the floor.
        case NormMode::Log: return simulated > 1e-12 ? factor / (simulated * 2.302585092994046) : 0.0;
        case NormMode::Phase: return 1.0;
    }
    return factor;
}

double scaled_residual_slope(ResidualKind kind, double r, double s, double h) {
    // sign passes NaN through, so a NaN residual yields a NaN slope rather than zero.
    auto sign = [](double v) { return std::isnan(v) ? v : (v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0)); };
    switch (kind) {
        case ResidualKind::Exact: return 1.0 / s;
        case ResidualKind::Above: return r < 0.0 ? 1.0 / s : 0.0;
        case ResidualKind::Below: return r > 0.0 ? 1.0 / s : 0.0;
        case ResidualKind::Range: {
            const double w = h > 0.0 ? h : s;
            if (std::fabs(r) <= w) return 0.0;
            return sign(r) / s;
        }
        // Outside the band the slope is d sqrt(x^2+1)/dr = sign(r) x / (s sqrt(x^2+1)), which
        // tends to sign(r)/s far out.
        case ResidualKind::Capped: {
            if (h <= 0.0) return 1.0 / s;
            if (std::fabs(r) <= h) return 1.0 / h;
            const double x = (std::fabs(r) - h) / s;
            return sign(r) * x / (s * std::sqrt(x * x + 1.0));
        }
    }
    return 1.0 / s;
}

namespace {

// The squared residual; beyond a capped band the square is formed without
// the square root's rounding.
double term(ResidualKind kind, double r, double s, double h) {
    // A NaN r also takes this branch, since !(NaN <= h) is true, and it yields NaN.
    if (kind == ResidualKind::Capped && h > 0.0 && !(std::fabs(r) <= h)) {
        const double x = (std::fabs(r) - h) / s;
        return x * x + 1.0;
    }
    const double q = scaled_residual(kind, r, s, h);
    return q * q;
}

}  // namespace

double entry_contribution(const TargetEntry& entry, std::span<const double> simulated) {
    const std::size_t m = simulated.size();
    const auto t = view(entry.targets);
    const auto tol = view(entry.tolerances);
    const auto band = view(entry.band);
    // Registration stores one target and one tolerance per frame point.
    check(t.size() == m && tol.size() == m, "calculate_merit: target entry does not match its frame grid");
    // Integral mode averages deviations, tolerances and bands over the frame, then squares one
    // mean residual. Deviations 0.1 and 0.3 with tolerances 0.2 give 0.2 / 0.2 = 1, so an Exact
    // entry adds its weight.
    if (entry.integral) {
        double sum_l = 0.0, sum_s = 0.0, sum_h = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            sum_l += deviation(entry.mode, simulated[i], t[i], entry.norm_factor);
            sum_s += tol[i];
            sum_h += i < band.size() ? band[i] : 0.0;
        }
        const double md = static_cast<double>(m);
        const double s = std::fmax(sum_s / md, 1e-300);  // a NaN mean takes the floor
        return term(entry.kind, sum_l / md, s, sum_h / md) * entry.weight;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double r = deviation(entry.mode, simulated[i], t[i], entry.norm_factor);
        // Points beyond the band array get band 0, which makes Range fall back to s and Capped to
        // r/s.
        const double h = i < band.size() ? band[i] : 0.0;
        sum += term(entry.kind, r, tol[i], h);
    }
    // When count_norm is set it divides the weighted sum; otherwise the sum stays unnormalised.
    return sum * entry.weight / (entry.count_norm ? *entry.count_norm : 1.0);
}

namespace {

// Reports the first point that is NaN or not above its predecessor, with its wavelength and the
// one before it.
Status check_woven_grid(const OpticalKey& key, std::span<const double> grid) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const bool bad = std::isnan(grid[i]) || (i > 0 && !(grid[i] > grid[i - 1]));
        if (!bad) continue;
        return Error(qv::format(
            "calculate_merit: the simulated curve for key ({}, {}, {}) is not strictly increasing in wavelength "
            "(point {} is {} nm after {} nm): its fragments lie on overlapping frames, so a wavelength can carry "
            "two values. Store each simulated curve on frames that do not overlap.",
            key.angle, key.type_text(), key.polarisation_text(), i, grid[i], i > 0 ? grid[i - 1] : grid[i]));
    }
    return Status::success();
}

}  // namespace

Result<double> calculate_merit(const OpticalWeaver& simulated, const TargetWeaver& targets,
                               double missing_penalty) {
    const OpticalCollection& target_coll = targets.weaver().collection();
    const qv::vec<OpticalKey> keys = target_coll.keys();
    return targets.read_metadata([&](const qv::hash_map<std::uint64_t, TargetMetadata>& metadata) -> Result<double> {
        double total = 0.0;
        qv::vec<double> sampled;
        for (const OpticalKey& key : keys) {
            auto woven = simulated.get_weaved(key);
            // A key with no simulated curve, or an empty one, adds missing_penalty once, however
            // many target frames it has.
            if (!woven.ok() || woven.value().wavelength_nm.size() == 0) {
                total += missing_penalty;
                continue;
            }
            const WeavedCurve& curve = woven.value();
            // An unordered woven grid aborts the whole merit with an error, because sampling
            // bisects and walks the grid forward.
            QV_TRY(check_woven_grid(key, curve.wavelength_nm.span()));
            auto frames = target_coll.frames_for_key(key);
            if (!frames) continue;
            // Frames with no metadata record for this key, or lying outside the simulated range,
            // add nothing.
            for (const FramePtr& f : *frames) {
                if (f->grid_len() == 0) continue;
                auto rec = metadata.find(f->uid());
                if (rec == metadata.end()) continue;
                auto e = rec->second.find(key);
                if (e == rec->second.end()) continue;
                // sampled is reused across frames and keys, resized to each frame's length before
                // sampling.
                sampled.resize(f->grid_len());
                if (!sample_simulated(curve.wavelength_nm.span(), curve.values.span(), f->wavelength(), sampled))
                    continue;
                total += entry_contribution(e->second, sampled);
            }
        }
        return total;
    });
}

}  // namespace qv::spectralweave
