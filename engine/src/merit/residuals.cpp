#include "merit/residuals.hpp"

#include <array>
#include <cmath>

#include "core/format.hpp"
#include "core/pool.hpp"
#include "spectralweave/merit.hpp"
#include "merit/target_walk.hpp"

namespace qv::synthesis {

namespace sw = spectralweave;

bool angles_match(double simulated_deg, double key_deg) noexcept {
    return std::fabs(simulated_deg - key_deg) <= std::fabs(key_deg) * 1e-5 + 1e-8;
}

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
struct WriteOut {
    double* p;
    void put(double v) { *p++ = v; }
};

// Squares summed in residual order.
struct SquareOut {
    double sum = 0.0;
    void put(double v) { sum += v * v; }
};

// The walk's sink for the residual values themselves: each point's scaled
// residual, an integral's one residual and each colour demand's, in order.
template <class Out>
struct ValueSink {
    Out out;

    void group(const MeritKey&, std::size_t) {}
    template <class At>
    void point(const MeritTarget& t, const At&, double, double s, double g, double tol, double band) {
        out.put(s * sw::scaled_residual(t.kind, g, tol, band));
    }
    template <class At>
    void fold_point(const MeritTarget&, const At&, double) {}
    void fold(const MeritTarget& t, double s, double, double mean_g, double mean_tol, double mean_band) {
        out.put(s * sw::scaled_residual(t.kind, mean_g, mean_tol, mean_band));
    }
    void demand(double v) { out.put(v); }
};

using Reason = GroupOutcome::Reason;

// One thread's time per residual of a walk (a target's value, its curve's
// point and the transform; a few nanoseconds): the groups go side by side
// on the pool as their work pays.
constexpr double kResidualNs = 4.0;
// Keys whose groups' bookkeeping a walk on the pool keeps on the stack.
constexpr std::size_t kInlineKeys = 16;

}  // namespace

GroupOutcome residuals_into(const MeritSpec& spec, const SimCurves& sim, std::size_t k, std::span<double> out) {
    check(k < spec.keys().size(), "residuals: key index out of range");
    check(out.size() == spec.group_size(k), "residuals: output span does not match the group size");
    ValueSink<WriteOut> sink{WriteOut{out.data()}};
    GroupOutcome r = detail::walk_group(spec, sim, k, sink);
    if (r.ok()) check(sink.out.p == out.data() + out.size(), "residuals: group wrote a different count than it holds");
    return r;
}

GroupOutcome residuals(const MeritSpec& spec, const SimCurves& sim, std::span<double> out) {
    check(out.size() == spec.n_residuals(), "residuals: output span does not match n_residuals");
    const std::size_t n_keys = spec.keys().size();
    // Each group writes its own span, so the groups go side by side on the
    // pool where there are enough residuals (every design iteration's trial
    // walks them between two solves); colour demands stay on the calling
    // thread. The first failing group in key order is the answer, as in a
    // walk in order.
    const std::size_t threads = qv::pool::threads_for(qv::pool::Work{static_cast<double>(out.size()) * kResidualNs});
    if (n_keys > 1 && threads > 1 && spec.color_demands().empty()) {
        // The groups' offsets and outcomes on the stack for the usual few
        // keys (every trial passes here), on the heap beyond.
        std::array<std::size_t, kInlineKeys + 1> offsets_here;
        std::array<GroupOutcome, kInlineKeys> outcomes_here;
        qv::vec<std::size_t> offsets_heap;
        qv::vec<GroupOutcome> outcomes_heap;
        if (n_keys > kInlineKeys) {
            offsets_heap.resize(n_keys + 1);
            outcomes_heap.resize(n_keys);
        }
        const std::span<std::size_t> offsets =
            n_keys > kInlineKeys ? std::span<std::size_t>(offsets_heap) : std::span(offsets_here).first(n_keys + 1);
        const std::span<GroupOutcome> outcomes =
            n_keys > kInlineKeys ? std::span<GroupOutcome>(outcomes_heap) : std::span(outcomes_here).first(n_keys);
        offsets[0] = 0;
        for (std::size_t k = 0; k < n_keys; ++k) offsets[k + 1] = offsets[k] + spec.group_size(k);
        qv::pool::for_each(n_keys, qv::pool::Work{static_cast<double>(out.size()) * kResidualNs}, [&](std::size_t k) {
            outcomes[k] = residuals_into(spec, sim, k, out.subspan(offsets[k], offsets[k + 1] - offsets[k]));
        });
        for (const GroupOutcome& r : outcomes)
            if (!r.ok()) return r;
        return GroupOutcome{};
    }
    std::size_t offset = 0;
    for (std::size_t k = 0; k < n_keys; ++k) {
        const std::size_t m = spec.group_size(k);
        GroupOutcome r = residuals_into(spec, sim, k, out.subspan(offset, m));
        if (!r.ok()) return r;
        offset += m;
    }
    return GroupOutcome{};
}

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

double merit(const MeritSpec& spec, const SimCurves& sim, double missing_penalty) {
    double total = 0.0;
    for (std::size_t k = 0; k < spec.keys().size(); ++k) {
        ValueSink<SquareOut> sink{};
        const GroupOutcome r = detail::walk_group(spec, sim, k, sink);
        total += r.ok() ? sink.out.sum : missing_penalty;
    }
    return total;
}

void push_terms(qv::vec<JacobianTerm>& terms, std::span<const Sensitivity> entries, std::uint64_t row,
                const ParamDescriptor& parameter, double scale) {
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
