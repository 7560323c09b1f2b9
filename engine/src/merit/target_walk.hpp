// One walk of a key group's targets for the merit and for its derivative.
// The walk matches the key's angle, finds the rows each target reads, samples
// them at the target's wavelengths (a direct read where the wavelengths are a
// run of the grid, a forward cursor otherwise), takes each point's deviation
// and hands it to a sink with the target's weight sqrt(weight / count_norm);
// an integral target is folded into one residual from the means of its
// deviations, tolerances and bands. The residuals write or square what the
// sink is given; the analytic Jacobian differentiates the same values, so the
// two cannot walk the targets differently.
//
// A sink offers:
//   group(key, angle)                          before the group's targets (angle: its index)
//   point(t, at, v, s, g, tol, band)           one residual per point
//   fold_point(t, at, v)                       a point of an integral target
//   fold(t, s, nd, mean_g, mean_tol, mean_band)  the integral's residual
//   demand(value)                              a colour demand's residual
// where `at` is a RunPoint or a GridPoint (both apply(row)) and v the
// simulated value there. The sink travels by value through a target: a local
// accumulator (or write cursor) stays in a register, where a reference would
// be reloaded after every read of a row that might alias it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/constants.hpp"
#include "spectralweave/grid_cursor.hpp"
#include "spectralweave/merit.hpp"
#include "merit/merit_spec.hpp"
#include "merit/reference_phase.hpp"
#include "merit/residuals.hpp"

namespace qv::synthesis::detail {

// A target point that is grid point j itself (the target's wavelengths are a
// run of the grid).
struct RunPoint {
    std::size_t j = 0;
    template <class T>
    T apply(const T* y) const {
        return y[j];
    }
};

// The rows one target reads at the key's angle: an intensity slice, two
// companion slices of an absorptance, or a complex slice.
struct Source {
    const double* first = nullptr;   // R, T or the curve itself
    const double* second = nullptr;  // T of an absorptance
    const Complex* amplitude = nullptr;
};

// The slice of angle `a` (W values) of the rows a target on `curve` needs;
// false when one is absent.
inline bool source_of(const SimCurves& sim, CurveId curve, bool phase, std::size_t a, std::size_t w, Source& src) {
    // Rows hold one value per grid point (store_intensity and store_complex
    // see to it); a record filled by hand must keep that too.
    auto whole = [&](std::size_t n) { check(n == sim.n_points(), "residuals: a SimCurves row does not cover its grid"); };
    if (phase) {
        const SharedComplexArray* row = sim.complex_row(curve);
        if (row == nullptr || !*row) return false;
        whole((*row)->size());
        src.amplitude = (*row)->data() + a * w;
        return true;
    }
    if (is_absorptance(curve)) {
        const auto [r, t] = absorptance_parts(curve);
        const SharedArray& rr = sim.intensity(r);
        const SharedArray& tr = sim.intensity(t);
        if (!rr || !tr) return false;
        whole(rr->size());
        whole(tr->size());
        src.first = rr->data() + a * w;
        src.second = tr->data() + a * w;
        return true;
    }
    const SharedArray& row = sim.intensity(curve);
    if (!row) return false;
    whole(row->size());
    src.first = row->data() + a * w;
    return true;
}

// The simulated value at one target point: the phase angle of the complex
// amplitude (less the equivalent-medium reference), 1 - R - T, or the value.
struct PointValue {
    const Source& src;
    bool absorptance;
    bool phase;
    double ref_numerator;  // 0 without a differential reference

    template <class At>
    double operator()(const At& at, double wavelength_nm) const {
        if (phase) {
            const Complex z = at.apply(src.amplitude);
            double v = std::atan2(z.imag(), z.real());
            if (ref_numerator != 0.0) v -= ref_numerator / wavelength_nm;
            return v;
        }
        if (absorptance) return 1.0 - at.apply(src.first) - at.apply(src.second);
        return at.apply(src.first);
    }
};

template <class Sink>
Sink walk_target(const MeritTarget& t, const PointValue& value, std::span<const double> grid, Sink sink) {
    namespace sw = spectralweave;
    const auto wl = sw::view(t.wl);
    const auto y = sw::view(t.targets);
    const auto tol = sw::view(t.tols);
    const auto band = sw::view(t.band);
    const std::size_t n = wl.size();
    const double s = std::sqrt(t.weight / (t.count_norm ? *t.count_norm : 1.0));
    double sum_g = 0.0, sum_tol = 0.0, sum_band = 0.0;

    auto point = [&](std::size_t i, const auto& at) {
        const double v = value(at, wl[i]);
        const double g = sw::deviation(t.transform, v, y[i], t.norm_factor);
        const double b = band.empty() ? 0.0 : band[i];
        if (t.integral) {
            sum_g += g;
            sum_tol += tol[i];
            sum_band += b;
            sink.fold_point(t, at, v);
        } else {
            sink.point(t, at, v, s, g, tol[i], b);
        }
    };

    // A sink that takes a window of the grid (grid_window: the wavelength
    // indices [lo, hi) a point row's last read point must lie in) is handed
    // those points of a point target, and skip(k) for the others: a target's
    // points go up the grid, so they are one run of its points.
    if constexpr (requires { sink.grid_window(); }) {
        if (!t.integral) {
            const auto [lo, hi] = sink.grid_window();
            std::size_t i = 0;
            if (auto off = sw::run_offset(grid, wl)) {
                i = std::min(n, lo - std::min(lo, *off));
                sink.skip(i);
                for (const std::size_t end = std::min(n, hi - std::min(hi, *off)); i < end; ++i)
                    point(i, RunPoint{*off + i});
            } else {
                sw::ForwardCursor cursor(grid);
                for (; i < n; ++i) {
                    const sw::GridPoint at = cursor.at(wl[i]);
                    const std::size_t last = at.hold ? at.j : at.j + 1;
                    if (last >= hi) break;
                    if (last < lo) {
                        sink.skip(1);
                        continue;
                    }
                    point(i, at);
                }
            }
            sink.skip(n - i);
            return sink;
        }
    }
    if (auto off = sw::run_offset(grid, wl)) {
        for (std::size_t i = 0; i < n; ++i) point(i, RunPoint{*off + i});
    } else {
        sw::ForwardCursor cursor(grid);
        for (std::size_t i = 0; i < n; ++i) point(i, cursor.at(wl[i]));
    }
    if (t.integral) {
        const double nd = static_cast<double>(n);
        // fmax also turns a NaN mean tolerance into the floor.
        sink.fold(t, s, nd, sum_g / nd, std::fmax(sum_tol / nd, kTiny), sum_band / nd);
    }
    return sink;
}

inline GroupOutcome failed_group(const MeritKey& key, std::size_t k, GroupOutcome::Reason reason,
                                 std::size_t item = 0) {
    return GroupOutcome{code(key.curve), reason, item, k};
}

// Walks group k: its targets in list order, then its colour demands.
template <class Sink>
GroupOutcome walk_group(const MeritSpec& spec, const SimCurves& sim, std::size_t k, Sink& sink) {
    namespace sw = spectralweave;
    using Reason = GroupOutcome::Reason;
    check(k < spec.keys().size(), "residuals: key index out of range");
    if (spec.group_size(k) == 0) return GroupOutcome{};
    const MeritKey& key = spec.keys()[k];
    const CurveId curve = key.curve;
    const auto angles = sw::view(sim.angles);
    const auto grid = sw::view(sim.wavelengths);
    const std::size_t w = grid.size();

    const auto found = matching_angle(angles, key.angle_deg);
    if (!found) return failed_group(key, k, Reason::NoAngle);
    const std::size_t a = *found;
    sink.group(key, a);
    const double cos_theta = std::cos(key.angle_deg * kDegToRad);
    const double n_side = is_front(curve) ? sim.n_front : sim.n_back;

    const auto targets = spec.targets();
    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        const MeritTarget& t = targets[ti];
        if (t.key_idx != k) continue;
        const std::size_t n = t.size();
        if (n == 0 && !t.integral) continue;  // no points, no residuals
        Source src;
        if (!source_of(sim, curve, t.phase, a, w, src)) return failed_group(key, k, Reason::NoRow);
        if (!sw::overlaps(grid, sw::view(t.wl))) return failed_group(key, k, Reason::NoOverlap, ti);
        const double ref = t.differential_passes
                               ? reference_numerator(cos_theta, n_side, sim.total_d, *t.differential_passes)
                               : 0.0;
        const PointValue value{src, is_absorptance(curve), t.phase, ref};
        sink = walk_target(t, value, grid, sink);
    }

    const auto demands = spec.color_demands();
    for (std::size_t di = 0; di < demands.size(); ++di) {
        const ColorDemand& d = demands[di];
        if (d.key_idx != k) continue;
        const SharedArray& row = is_front(curve) ? sim.intensity(curve) : SharedArray();
        if (!row) return failed_group(key, k, Reason::NoRow);
        check(row->size() == sim.n_points(), "residuals: a SimCurves row does not cover its grid");
        const std::span<const double> slice(row->data() + a * w, w);
        auto r = eval_color_residual(d, slice, grid);
        if (!r.ok()) return failed_group(key, k, Reason::ColorFailed, di);
        sink.demand(r.value());
    }
    return GroupOutcome{};
}

}  // namespace qv::synthesis::detail
