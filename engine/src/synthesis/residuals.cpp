/*
 * Turns simulated curves into the weighted residuals of a merit spec, one group per key, and sums
 * their squares into a scalar merit. evaluate_group finds the simulated angle nearest the key's
 * and reads each target's rows at that angle. It places every target wavelength on the grid and
 * feeds the scaled residuals, then any colour residuals, into a sink. The same walk either writes
 * residuals in order (WriteSink, for residuals_into and residuals) or accumulates squares
 * (SquareSink, for merit), so both follow one order. A failed group returns an outcome naming the
 * key, the reason and the target or demand, which describe_missing turns into text; push_terms
 * spreads a row's sensitivities over one or two Jacobian columns.
 */
#include "synthesis/residuals.hpp"

#include <cmath>

#include "core/format.hpp"
#include "spectralweave/grid_cursor.hpp"
#include "spectralweave/merit.hpp"
#include "synthesis/reference_phase.hpp"

namespace qv::synthesis {

namespace sw = spectralweave;

// The tolerance is relative, 1e-5 of the key, plus an absolute 1e-8 so that a key of 0 degrees can
// still match; a key of 45 accepts a difference up to 4.5e-4 + 1e-8.
bool angles_match(double simulated_deg, double key_deg) noexcept {
    return std::fabs(simulated_deg - key_deg) <= std::fabs(key_deg) * 1e-5 + 1e-8;
}

// Picks the nearest angle by absolute difference, keeping the first on ties because the comparison
// is strict. It counts only if it also passes angles_match, so angles {0, 30} with key 29 give
// nothing rather than 30.
std::optional<std::size_t> matching_angle(std::span<const double> angles, double key_deg) {
    if (angles.empty()) return std::nullopt;
    std::size_t a = 0;
    for (std::size_t i = 1; i < angles.size(); ++i)
        if (std::fabs(angles[i] - key_deg) < std::fabs(angles[a] - key_deg)) a = i;
    if (!angles_match(angles[a], key_deg)) return std::nullopt;
    return a;
}

namespace {

// Residuals written in order into a span of exactly the group's size.
struct WriteSink {
    // Write cursor that advances one slot per residual; residuals_into checks afterwards that it
    // stopped exactly at the span's end.
    double* p;
    void put(double v) { *p++ = v; }
};

// Squares summed in residual order.
struct SquareSink {
    double sum = 0.0;
    void put(double v) { sum += v * v; }
};

using Reason = GroupOutcome::Reason;

// The failure outcome carries the curve's code, the reason, the offending target or demand index
// as item, and the key index.
GroupOutcome failed(const MeritKey& key, std::size_t k, Reason reason, std::size_t item = 0) {
    return GroupOutcome{code(key.curve), reason, item, k};
}

// The rows one target reads at the key's angle: an intensity slice, two
// companion slices of an absorptance, or a complex slice.
struct Source {
    const double* first = nullptr;   // R, T or the curve itself
    const double* second = nullptr;  // T of an absorptance
    const Complex* amplitude = nullptr;
};

// The slice of angle `a` (W values) of the rows a target on `curve` needs;
// false when one is absent.
bool source_of(const SimCurves& sim, CurveId curve, bool phase, std::size_t a, std::size_t w, Source& src) {
    // Rows hold one value per grid point (store_intensity and store_complex
    // see to it); a record filled by hand must keep that too.
    auto whole = [&](std::size_t n) { check(n == sim.n_points(), "residuals: a SimCurves row does not cover its grid"); };
    // Phase targets read only the complex row; a null pointer or an empty shared array means that
    // row was not simulated.
    if (phase) {
        const SharedComplexArray* row = sim.complex_row(curve);
        if (row == nullptr || !*row) return false;
        whole((*row)->size());
        // Rows hold W values per angle, W being the grid size, so the slice of angle a starts at a
        // * W; for example a = 2 and W = 100 start at element 200.
        src.amplitude = (*row)->data() + a * w;
        return true;
    }
    // An absorptance needs both its R and T rows; PointValue forms 1 - R - T from them later.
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
    double operator()(At&& at, double wavelength_nm) const {
        if (phase) {
            const Complex z = at(src.amplitude);
            double v = std::atan2(z.imag(), z.real());
            // The reference is a numerator divided by the wavelength and subtracted from the raw
            // atan2 phase, with no rewrapping afterwards.
            if (ref_numerator != 0.0) v -= ref_numerator / wavelength_nm;
            return v;
        }
        if (absorptance) return 1.0 - at(src.first) - at(src.second);
        return at(src.first);
    }
};

// The sink travels by value: a local accumulator (or write cursor) stays in a
// register, where a reference would be reloaded after every read of a row
// that might alias it.
template <class Sink>
Sink score_target(const MeritTarget& t, const PointValue& value, std::span<const double> grid, Sink sink) {
    const auto wl = sw::view(t.wl);
    const auto y = sw::view(t.targets);
    const auto tol = sw::view(t.tols);
    const auto band = sw::view(t.band);
    const std::size_t n = wl.size();
    // Each squared residual ends up weighted by weight / count_norm; for example weight 4 and
    // count_norm 16 give s = 0.5.
    const double s = std::sqrt(t.weight / (t.count_norm ? *t.count_norm : 1.0));
    double sum_g = 0.0, sum_tol = 0.0, sum_band = 0.0;

    // Point targets emit one residual per point, while integral targets only accumulate deviation,
    // tolerance and band here and emit one residual after the loop.
    auto point = [&](std::size_t i, double v) {
        const double g = sw::deviation(t.transform, v, y[i], t.norm_factor);
        const double b = band.empty() ? 0.0 : band[i];
        if (t.integral) {
            sum_g += g;
            sum_tol += tol[i];
            sum_band += b;
        } else {
            sink.put(s * sw::scaled_residual(t.kind, g, tol[i], b));
        }
    };

    // When run_offset finds the target wavelengths as a run in the grid, rows are read directly at
    // the offset; otherwise a ForwardCursor locates each wavelength and its GridPoint reads the
    // row.
    if (auto off = sw::run_offset(grid, wl)) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at_index = *off + i;
            point(i, value([&](const auto* row) { return row[at_index]; }, wl[i]));
        }
    } else {
        sw::ForwardCursor cursor(grid);
        for (std::size_t i = 0; i < n; ++i) {
            const sw::GridPoint gp = cursor.at(wl[i]);
            point(i, value([&](const auto* row) { return gp.apply(row); }, wl[i]));
        }
    }
    if (t.integral) {
        // An integral target yields one residual built from the means of deviation, tolerance and
        // band over its n points.
        const double nd = static_cast<double>(n);
        // fmax also turns a NaN mean tolerance into the floor.
        sink.put(s * sw::scaled_residual(t.kind, sum_g / nd, std::fmax(sum_tol / nd, 1e-300), sum_band / nd));
    }
    return sink;
}

template <class Sink>
GroupOutcome evaluate_group(const MeritSpec& spec, const SimCurves& sim, std::size_t k, Sink& sink) {
    check(k < spec.keys().size(), "residuals: key index out of range");
    // A group of size zero returns success before any angle lookup, so a key without residuals
    // never fails for a missing angle.
    if (spec.group_size(k) == 0) return GroupOutcome{};
    const MeritKey& key = spec.keys()[k];
    const CurveId curve = key.curve;
    const auto angles = sw::view(sim.angles);
    const auto grid = sw::view(sim.wavelengths);
    const std::size_t w = grid.size();

    // An unmatched angle fails the whole group before any target is read.
    const auto found = matching_angle(angles, key.angle_deg);
    if (!found) return failed(key, k, Reason::NoAngle);
    const std::size_t a = *found;
    const double cos_theta = std::cos(key.angle_deg * kDegToRad);
    const double n_side = is_front(curve) ? sim.n_front : sim.n_back;

    const auto targets = spec.targets();
    for (std::size_t ti = 0; ti < targets.size(); ++ti) {
        const MeritTarget& t = targets[ti];
        if (t.key_idx != k) continue;
        const std::size_t n = t.size();
        // Empty point targets are skipped, but an empty integral target still goes on toward its
        // single residual.
        if (n == 0 && !t.integral) continue;  // no points, no residuals
        Source src;
        // Row presence is checked before overlap; the first failure ends the group, so a WriteSink
        // may already hold earlier targets' residuals.
        if (!source_of(sim, curve, t.phase, a, w, src)) return failed(key, k, Reason::NoRow);
        if (!sw::overlaps(grid, sw::view(t.wl))) return failed(key, k, Reason::NoOverlap, ti);
        // Only targets with differential passes subtract a reference, built from the key angle's
        // cosine, the side's index and the stack's total thickness.
        const double ref = t.differential_passes
                               ? reference_numerator(cos_theta, n_side, sim.total_d, *t.differential_passes)
                               : 0.0;
        const PointValue value{src, is_absorptance(curve), t.phase, ref};
        // The sink goes in by value and comes back advanced; assigning it back carries the write
        // position or running sum across targets.
        sink = score_target(t, value, grid, sink);
    }

    const auto demands = spec.color_demands();
    for (std::size_t di = 0; di < demands.size(); ++di) {
        const ColorDemand& d = demands[di];
        if (d.key_idx != k) continue;
        // Colour residuals read only front-side intensity rows, so on a back-side key the empty
        // array makes the group fail with NoRow.
        const SharedArray& row = is_front(curve) ? sim.intensity(curve) : SharedArray();
        if (!row) return failed(key, k, Reason::NoRow);
        check(row->size() == sim.n_points(), "residuals: a SimCurves row does not cover its grid");
        const std::span<const double> slice(row->data() + a * w, w);
        auto r = eval_color_residual(d, slice, grid);
        // A failed colour evaluation records the demand index as item.
        if (!r.ok()) return failed(key, k, Reason::ColorFailed, di);
        sink.put(r.value());
    }
    return GroupOutcome{};
}

}  // namespace

GroupOutcome residuals_into(const MeritSpec& spec, const SimCurves& sim, std::size_t k, std::span<double> out) {
    check(k < spec.keys().size(), "residuals: key index out of range");
    // The span must be exactly this key's group size, and on success the cursor must end at its
    // last slot, which catches a group whose emitted count differs from group_size.
    check(out.size() == spec.group_size(k), "residuals: output span does not match the group size");
    WriteSink sink{out.data()};
    GroupOutcome r = evaluate_group(spec, sim, k, sink);
    if (r.ok()) check(sink.p == out.data() + out.size(), "residuals: group wrote a different count than it holds");
    return r;
}

// Groups are laid end to end in key order, each at the running offset; the first failing group
// stops the pass and is returned, leaving later slots unwritten.
GroupOutcome residuals(const MeritSpec& spec, const SimCurves& sim, std::span<double> out) {
    check(out.size() == spec.n_residuals(), "residuals: output span does not match n_residuals");
    std::size_t offset = 0;
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        const std::size_t m = spec.group_size(k);
        GroupOutcome r = residuals_into(spec, sim, k, out.subspan(offset, m));
        if (!r.ok()) return r;
        offset += m;
    }
    return GroupOutcome{};
}

// Only failed outcomes are accepted; None and NoRow get the base sentence alone.
std::string describe_missing(const MeritSpec& spec, const SimCurves& sim, const GroupOutcome& outcome) {
    check(!outcome.ok() && outcome.key < spec.keys().size(), "describe_missing: not a failed outcome");
    const MeritKey& key = spec.keys()[outcome.key];
    std::string text = qv::format("missing curve for demand {}", curve_name(key.curve));
    const auto grid = sw::view(sim.wavelengths);
    switch (outcome.reason) {
        case Reason::None:
        case Reason::NoRow: break;
        case Reason::NoAngle:
            text += qv::format(": no simulated angle matches the key angle {} degrees", key.angle_deg);
            break;
        case Reason::NoOverlap: {
            // For NoOverlap, item indexes the spec's targets; the branches separate an empty
            // target, an empty grid and a real range miss, which prints both ranges' first and
            // last wavelengths.
            const auto wl = sw::view(spec.targets()[outcome.item].wl);
            if (wl.empty()) {
                text += qv::format(": target {} has no wavelengths", outcome.item);
            } else if (grid.empty()) {
                text += qv::format(": target {} meets an empty simulated wavelength grid", outcome.item);
            } else {
                text += qv::format(": target {} ({} to {} nm) lies outside the simulated wavelengths ({} to {} nm)",
                                   outcome.item, wl.front(), wl.back(), grid.front(), grid.back());
            }
            break;
        }
        case Reason::ColorFailed: {
            text += qv::format(": colour demand {} cannot be evaluated", outcome.item);
            // The evaluation is repeated for its text, which the residual pass drops.
            const SharedArray& row = sim.intensity(key.curve);
            const auto a = matching_angle(sw::view(sim.angles), key.angle_deg);
            // When the row or the angle is absent, only the base text remains.
            if (row && a) {
                auto r = eval_color_residual(spec.color_demands()[outcome.item],
                                             std::span<const double>(row->data() + *a * grid.size(), grid.size()), grid);
                if (!r.ok()) text += " (" + r.error().message + ")";
            }
            break;
        }
    }
    return text;
}

// Each group adds its squares, or missing_penalty when it fails, so a merit comes out even with
// absent curves; groups worth 0.2 and one failed group with penalty 10 give 10.2.
double merit(const MeritSpec& spec, const SimCurves& sim, double missing_penalty) {
    double total = 0.0;
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        SquareSink sink;
        const GroupOutcome r = evaluate_group(spec, sim, k, sink);
        total += r.ok() ? sink.sum : missing_penalty;
    }
    return total;
}

void push_terms(qv::vec<JacobianTerm>& terms, std::span<const Sensitivity> entries, std::uint64_t row,
                const ParamDescriptor& parameter, double scale) {
    // A zero scale or no entries adds nothing, and zero parts are dropped so only nonzero terms
    // are stored.
    if (scale == 0.0 || entries.empty()) return;
    for (const Sensitivity& e : entries) {
        const double v = e.value * scale;
        if (!parameter.split) {
            if (v != 0.0) terms.push_back({row, parameter.column, v, e.curve});
            continue;
        }
        const double alpha = *parameter.split;
        const double lo = v * (1.0 - alpha), hi = v * alpha;
        if (lo != 0.0) terms.push_back({row, parameter.column, lo, e.curve});
        if (hi != 0.0) terms.push_back({row, parameter.column + 1, hi, e.curve});
    }
}

}  // namespace qv::synthesis
