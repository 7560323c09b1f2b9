#include "synthesis/needle_targets.hpp"

#include <algorithm>
#include <cmath>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "merit/color_merit.hpp"
#include "synthesis/design_angles.hpp"
#include "synthesis/working_set.hpp"

namespace qv::synthesis {

namespace {

// The line through (xs[k - 1], ys[k - 1]) and (xs[k], ys[k]) at x, for
// 0 < k < xs.size().
double between(std::span<const double> xs, std::span<const double> ys, double x, std::size_t k) {
    const double x0 = xs[k - 1], x1 = xs[k];
    return ys[k - 1] + (ys[k] - ys[k - 1]) * ((x - x0) / (x1 - x0));
}

// interp_clamped(xs, ys, xs[i]) where xs is strictly increasing (a target's
// own wavelengths, at each of which the fold reads its values): xs[i] is the
// first abscissa not below itself, so the search gives i.
double interp_at_knot(std::span<const double> xs, std::span<const double> ys, std::size_t i) {
    check(ys.size() >= xs.size() && i < xs.size(), "interp_at_knot: an index outside the abscissae");
    if (i == 0) return ys[0];
    if (i == xs.size() - 1) return ys[i];
    return between(xs, ys, xs[i], i);
}

// interp_clamped with the first abscissa not below x found by `knot_above`
// (called only for xs[0] < x < the last).
template <class KnotAbove>
double interp_clamped_by(std::span<const double> xs, std::span<const double> ys, double x, KnotAbove&& knot_above) {
    if (xs.empty()) return 0.0;
    check(ys.size() >= xs.size(), "interp_clamped: fewer values than abscissae");
    const std::size_t last = xs.size() - 1;
    if (x <= xs[0]) return ys[0];
    if (x >= xs[last]) return ys[last];
    return between(xs, ys, x, knot_above(x));
}

}  // namespace

double interp_clamped(std::span<const double> xs, std::span<const double> ys, double x) {
    return interp_clamped_by(xs, ys, x, [&](double v) {
        return static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), v) - xs.begin());
    });
}

std::size_t nearest_index(std::span<const double> xs, double v) noexcept {
    std::size_t best = 0;
    double best_d = xs.empty() ? 0.0 : std::fabs(xs[0] - v);
    for (std::size_t i = 1; i < xs.size(); ++i) {
        const double d = std::fabs(xs[i] - v);
        // `<` is false against a NaN, so a NaN distance never wins; a NaN
        // first distance gives way to the first number.
        if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

double NeedleTargets::total_gain_shift() const noexcept {
    double sum = 0.0;
    for (const PolarisedNeedleTargets& p : pol)
        for (double g : p.gain_shift) sum += g;
    return sum;
}

NearestIndex::NearestIndex(std::span<const double> xs) noexcept : xs_(xs), ascending_(true) {
    for (std::size_t i = 0; i < xs.size() && ascending_; ++i)
        ascending_ = std::isfinite(xs[i]) && (i == 0 || xs[i - 1] <= xs[i]);
}

std::size_t NearestIndex::operator()(double v) const noexcept {
    // With finite entries and v, no distance is a NaN, and rounding keeps
    // |x - v| monotone on each side of v: it falls (not strictly) over the
    // entries below v and rises over those at or above it. The nearest entry
    // at or above v is the first of them, k. Below v the distances form a
    // falling run whose last value is the smallest; several entries may share
    // it (equal entries, or distances equal after rounding), and the first of
    // them is the scan's answer, which also wins a tie with k.
    if (!ascending_ || !std::isfinite(v) || xs_.size() < 2) return nearest_index(xs_, v);
    const auto first = xs_.begin();
    const auto k = std::lower_bound(first, xs_.end(), v);
    if (k == first) return 0;
    const double below = std::fabs(*(k - 1) - v);
    if (k != xs_.end() && std::fabs(*k - v) < below) return static_cast<std::size_t>(k - first);
    const auto run = std::partition_point(first, k, [&](double x) { return std::fabs(x - v) > below; });
    return static_cast<std::size_t>(run - first);
}

namespace {

namespace sw = spectralweave;

// A demand may list millions of points, at a few hundred nanoseconds each:
// an interruption is polled once per this many (a fraction of a millisecond).
constexpr std::size_t kPollEveryPoints = 1024;

enum class Channel { R, T, A, RB, TB, AB };

// Polarisations a curve reads: s, p or both (unpolarised).
struct CurveRoute {
    Channel channel = Channel::R;
    int pol = 0;  // 0 s, 1 p, 2 unpolarised
};

CurveRoute route_of(CurveId c) {
    const unsigned k = code(c);
    const unsigned family = (k % 9) / 3;  // 0 R, 1 T, 2 A
    CurveRoute r;
    r.pol = static_cast<int>(k % 3);
    if (is_front(c)) r.channel = family == 0 ? Channel::R : family == 1 ? Channel::T : Channel::A;
    else r.channel = family == 0 ? Channel::RB : family == 1 ? Channel::TB : Channel::AB;
    return r;
}

// The amplitude a phase demand reads: 0 r, 1 tb, 2 t, 3 rb.
std::optional<std::size_t> phase_element(CurveId c) {
    switch (c) {
        case CurveId::Rs: case CurveId::Rp: return 0;
        case CurveId::TBs: case CurveId::TBp: return 1;
        case CurveId::Ts: case CurveId::Tp: return 2;
        case CurveId::RBs: case CurveId::RBp: return 3;
        default: return std::nullopt;
    }
}

NeedleChannel& channel_of(PolarisedNeedleTargets& p, Channel c) {
    switch (c) {
        case Channel::R: return p.r;
        case Channel::T: return p.t;
        case Channel::A: return p.a;
        case Channel::RB: return p.rb;
        case Channel::TB: return p.tb;
        case Channel::AB: return p.ab;
    }
    return p.r;
}

// Reads curves off a SimCurves at one of its angles.
class Sampler {
public:
    Sampler(const SimCurves& sim, std::size_t angle) : sim_(sim), a_(angle), nw_(sim.n_wavelengths()) {}

    // The slice of an intensity row, or nothing when it is not stored.
    std::optional<std::span<const double>> slice(CurveId c) const {
        const SharedArray& row = sim_.intensity(c);
        if (!row) return std::nullopt;
        check(row->size() >= (a_ + 1) * nw_, "needle targets: a SimCurves row is shorter than its grid");
        return std::span<const double>(row->data() + a_ * nw_, nw_);
    }

    // An intensity curve at x (an absorptance as 1 - R - T); nothing when a
    // row is missing or the grid has no wavelength.
    std::optional<double> intensity(CurveId c, double x) const {
        if (nw_ == 0) return std::nullopt;
        if (is_absorptance(c)) {
            const auto [rc, tc] = absorptance_parts(c);
            const auto r = slice(rc), t = slice(tc);
            if (!r || !t) return std::nullopt;
            return 1.0 - at(*r, x) - at(*t, x);
        }
        const auto s = slice(c);
        if (!s) return std::nullopt;
        return at(*s, x);
    }

    // The argument of a curve's amplitude at x, real and imaginary parts
    // interpolated apart.
    std::optional<double> phase(CurveId c, double x) const {
        const SharedComplexArray* row = sim_.complex_row(c);
        if (row == nullptr || !*row || nw_ == 0) return std::nullopt;
        check((*row)->size() >= (a_ + 1) * nw_, "needle targets: a SimCurves row is shorter than its grid");
        const Complex* z = (*row)->data() + a_ * nw_;
        // interp_clamped on the real and the imaginary parts.
        const auto xs = grid();
        Complex v;
        if (x <= xs[0]) v = z[0];
        else if (x >= xs[nw_ - 1]) v = z[nw_ - 1];
        else {
            const std::size_t k = knot_above(x);
            const double f = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
            v = Complex(z[k - 1].real() + (z[k].real() - z[k - 1].real()) * f,
                        z[k - 1].imag() + (z[k].imag() - z[k - 1].imag()) * f);
        }
        return std::atan2(v.imag(), v.real());
    }

    std::span<const double> grid() const { return sw::view(sim_.wavelengths); }

private:
    // interp_clamped(grid(), ys, x), its search started where the last one
    // ended (a fold reads its points in ascending order).
    double at(std::span<const double> ys, double x) const {
        return interp_clamped_by(grid(), ys, x, [this](double v) { return knot_above(v); });
    }

    // The first wavelength of the grid not below x, for xs[0] < x < the
    // last (std::lower_bound's answer on the strictly increasing grid: every
    // wavelength before a k with xs[k - 1] < x lies below x too). Walks a
    // few steps up from the last answer, then bisects what is left.
    std::size_t knot_above(double x) const {
        const auto xs = grid();
        std::size_t k = last_knot_;
        if (k == 0 || k >= nw_ || !(xs[k - 1] < x)) {
            k = static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), x) - xs.begin());
        } else {
            for (int steps = 0; k < nw_ && xs[k] < x; ++k)
                if (++steps == kWalkSteps) {
                    k = static_cast<std::size_t>(std::lower_bound(xs.begin() + k, xs.end(), x) - xs.begin());
                    break;
                }
        }
        last_knot_ = k;
        return k;
    }

    static constexpr int kWalkSteps = 8;
    const SimCurves& sim_;
    std::size_t a_;
    std::size_t nw_;
    mutable std::size_t last_knot_ = 0;
};

// One demand as the fold sees it at one point.
struct PointDemand {
    double weight = 0.0;
    double target = 0.0;       // on the simulated scale
    std::optional<double> value;  // the simulated value there, when live
    double x = 0.0;            // wavelength, nm
};

class Folder {
public:
    Folder(NeedleTargets& out, const NearestIndex& wavelength_of) : out_(out), wavelength_of_(wavelength_of) {}

    // An intensity demand: into its polarisation's channel, or both halves of
    // an unpolarised one (linearised about the s and p values when known).
    void intensity(CurveId c, std::size_t o_a, const PointDemand& d, const Sampler* sampler) {
        const CurveRoute r = route_of(c);
        const std::size_t j = wavelength_of_(d.x) + o_a;
        if (r.pol < 2) {
            add(channel_of(out_.pol[r.pol], r.channel), j, d.weight, d.target);
            return;
        }
        const auto s_curve = static_cast<CurveId>(code(c) - 2);
        const auto p_curve = static_cast<CurveId>(code(c) - 1);
        std::optional<double> vs, vp;
        if (d.value && sampler) {
            vs = sampler->intensity(s_curve, d.x);
            vp = sampler->intensity(p_curve, d.x);
        }
        const bool linearise = d.value && vs && vp;
        add(channel_of(out_.pol[0], r.channel), j, 0.5 * d.weight, linearise ? *vs - (*d.value - d.target) : d.target);
        add(channel_of(out_.pol[1], r.channel), j, 0.5 * d.weight, linearise ? *vp - (*d.value - d.target) : d.target);
    }

    // A phase demand: the kernel returns the whole slope of its term, so half
    // the weight; `shift` is the differential reference the kernel's raw
    // phase still carries.
    void phase(CurveId c, std::size_t element, std::size_t o_a, const PointDemand& d, double shift) {
        const std::size_t j = wavelength_of_(d.x) + o_a;
        add(out_.pol[route_of(c).pol].phi[element], j, 0.5 * d.weight, d.target + shift);
    }

private:
    static void add(NeedleChannel& ch, std::size_t j, double w, double t) {
        ch.weights[j] += w;
        ch.targets[j] += w * t;
    }

    NeedleTargets& out_;
    const NearestIndex& wavelength_of_;
};

double wrap_turns(double rho) { return rho - kTwoPi * std::round(rho / kTwoPi); }

double sign_of(double v) { return v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : 0.0; }

// What a demand needs to fold its points.
struct DemandView {
    const MeritTarget& t;
    CurveId curve;
    double angle_deg;
    std::size_t o_a;
    const Sampler* sampler;  // null without curves
    std::optional<std::size_t> element;  // phase demands
    double n_medium;
    double total_d;
};

// The simulated value of a demand at x: the intensity, or the phase less the
// differential reference (`reference` receives that reference). Here and in
// gain_of the angle turns to radians as the rest of a design run turns it
// (design_radians), and the needle targets keep that form's bits.
std::optional<double> sample(const DemandView& d, double x, double& reference) {
    reference = 0.0;
    if (!d.sampler) return std::nullopt;
    if (!d.t.phase) return d.sampler->intensity(d.curve, x);
    auto phi = d.sampler->phase(d.curve, x);
    if (!phi) return std::nullopt;
    if (d.t.differential_passes) {
        reference = *d.t.differential_passes *
                    (kTwoPi * d.n_medium * std::cos(design_radians(d.angle_deg)) / x) * d.total_d;
    }
    return *phi - reference;
}

// The reference phase's slope per nm of extra thickness, times (v - t) w:
// half the slope of the term w (v - t)^2 through the reference.
double gain_of(const DemandView& d, double v, double t, double w, double x) {
    return (v - t) * w * *d.t.differential_passes * kTwoPi * d.n_medium *
           std::cos(design_radians(d.angle_deg)) / x;
}

void deposit(Folder& f, const DemandView& d, const PointDemand& p, double reference, NeedleTargets& out) {
    if (d.element) {
        f.phase(d.curve, *d.element, d.o_a, p, p.value ? reference : 0.0);
        if (p.value && d.t.differential_passes)
            out.pol[route_of(d.curve).pol].gain_shift[*d.element] -= gain_of(d, *p.value, p.target, p.weight, p.x);
    } else {
        f.intensity(d.curve, d.o_a, p, d.sampler);
    }
}

void point_fold(Folder& f, const DemandView& d, NeedleTargets& out) {
    const MeritTarget& t = d.t;
    const auto wl = sw::view(t.wl), ys = sw::view(t.targets), tols = sw::view(t.tols), band = sw::view(t.band);
    const double nf = t.norm_factor;
    const double c = t.count_norm ? *t.count_norm : 1.0;
    for (std::size_t i = 0; i < wl.size(); ++i) {
        if (i % kPollEveryPoints == 0) poll_interrupt();
        const double x = wl[i];
        const double T = interp_at_knot(wl, ys, i);
        const double tau = std::max(interp_at_knot(wl, tols, i), kTiny);
        const double beta = band.empty() ? 0.0 : std::max(interp_at_knot(wl, band, i), 0.0);
        double target = T / nf;
        double s2 = tau * tau;
        double reference = 0.0;
        const std::optional<double> v = sample(d, x, reference);
        if (v) {
            const double rho_raw = *v * nf - T;
            const bool wraps = t.phase && t.transform == SimTransform::Phase;
            const double rho = wraps ? wrap_turns(rho_raw) : rho_raw;
            bool skip = false;
            switch (t.kind) {
                case ResidualKind::Exact: break;
                case ResidualKind::Above: skip = rho >= 0.0; break;
                case ResidualKind::Below: skip = rho <= 0.0; break;
                case ResidualKind::Range: {
                    const double e = beta > 0.0 ? beta : tau;
                    if (e >= std::fabs(rho)) skip = true;
                    else target = (T + sign_of(rho) * e) / nf;
                    break;
                }
                case ResidualKind::Capped: {
                    if (beta <= 0.0) break;
                    if (beta >= std::fabs(rho)) s2 = beta * beta;
                    else target = (T + sign_of(rho) * beta) / nf;
                    break;
                }
            }
            if (skip) continue;
            // The merit sees the residual wrapped to the nearest turn: the
            // target moves by the turns it dropped, so that v - target (which
            // the reference's gain uses) is the wrapped residual.
            if (wraps) target += (rho_raw - rho) / nf;
        }
        const double w = nf * nf / s2 * t.weight / c;
        deposit(f, d, PointDemand{w, target, v, x}, reference, out);
    }
}

// An integral demand's points: their targets, the sums of their tolerances
// and band, and the simulated values (with their phase references) while
// every point has one.
struct IntegralPoints {
    qv::vec<double> Ts, values, references;
    double s_T = 0.0, sum_tau = 0.0, sum_band = 0.0;
    bool live = false;  // every point has a simulated value
};

IntegralPoints integral_points(const DemandView& d) {
    const MeritTarget& t = d.t;
    const auto wl = sw::view(t.wl), ys = sw::view(t.targets), tols = sw::view(t.tols), band = sw::view(t.band);
    const std::size_t n = wl.size();
    IntegralPoints pts;
    pts.Ts.resize(n);
    pts.values.resize(n);
    pts.references.resize(n);
    pts.live = d.sampler != nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPollEveryPoints == 0) poll_interrupt();
        const double x = wl[i];
        pts.Ts[i] = interp_at_knot(wl, ys, i);
        pts.s_T += pts.Ts[i];
        pts.sum_tau += std::max(interp_at_knot(wl, tols, i), kTiny);
        if (!band.empty()) pts.sum_band += std::max(interp_at_knot(wl, band, i), kTiny);
        if (pts.live) {
            const auto v = sample(d, x, pts.references[i]);
            if (v) pts.values[i] = *v;
            else pts.live = false;
        }
    }
    return pts;
}

// How each point's target is set: P, the target value itself (no curves,
// or nothing to correct); L, linearised about the mean residual; E, the
// excess beyond the half-width. Single letters on purpose: the switch in
// integral_target then reads as the three-row rule it implements.
enum class Mode { P, L, E };

// An integral demand's rule: the mode, the squared scale of its weight, the
// mean residual and simulated value, the half-width beyond which the excess
// counts.
struct IntegralRule {
    Mode mode = Mode::P;
    double s2 = 0.0;
    double r_m = 0.0, s_m = 0.0, e = 0.0;
};

// The rule from the mean residual against the demand's kind; none when the
// demand is met on average (nothing to fold).
std::optional<IntegralRule> integral_rule(const MeritTarget& t, const IntegralPoints& pts, double m) {
    const double nf = t.norm_factor;
    const double tau_m = std::max(pts.sum_tau / m, kTiny);
    const double beta_m = sw::view(t.band).empty() ? 0.0 : pts.sum_band / m;
    IntegralRule rule;
    rule.s2 = tau_m * tau_m;
    if (!pts.live) return rule;
    for (std::size_t i = 0; i < pts.values.size(); ++i) {
        double rho = nf * pts.values[i] - pts.Ts[i];
        if (t.phase && t.transform == SimTransform::Phase) rho = wrap_turns(rho);
        rule.r_m += rho;
        rule.s_m += pts.values[i];
    }
    rule.r_m /= m;
    rule.s_m /= m;
    rule.mode = Mode::L;
    switch (t.kind) {
        case ResidualKind::Exact: break;
        case ResidualKind::Above: if (rule.r_m / tau_m >= 0.0) return std::nullopt; break;
        case ResidualKind::Below: if (rule.r_m / tau_m <= 0.0) return std::nullopt; break;
        case ResidualKind::Range:
            rule.e = beta_m > 0.0 ? beta_m : tau_m;
            if (rule.e >= std::fabs(rule.r_m)) return std::nullopt;
            rule.mode = Mode::E;
            break;
        case ResidualKind::Capped:
            if (beta_m <= 0.0) break;
            if (beta_m >= std::fabs(rule.r_m)) rule.s2 = beta_m * beta_m;
            else {
                rule.e = beta_m;
                rule.mode = Mode::E;
            }
            break;
    }
    return rule;
}

// Point i's target under the rule (`phase_scaled`: see integral_fold).
double integral_target(const IntegralRule& rule, const IntegralPoints& pts, std::size_t i, double m, double nf,
                       bool phase_scaled) {
    switch (rule.mode) {
        case Mode::P: return pts.Ts[i] / nf;
        case Mode::L:
            return phase_scaled ? pts.values[i] - rule.r_m / nf : pts.values[i] - m * (rule.s_m - pts.s_T / (m * nf));
        case Mode::E: {
            const double excess = sign_of(rule.r_m) * (std::fabs(rule.r_m) - rule.e) / nf;
            return pts.values[i] - (phase_scaled ? excess : m * excess);
        }
    }
    return 0.0;
}

void integral_fold(Folder& f, const DemandView& d, NeedleTargets& out) {
    const MeritTarget& t = d.t;
    const auto wl = sw::view(t.wl);
    const std::size_t n = wl.size();
    if (n == 0) return;
    const double m = static_cast<double>(n);
    const double nf = t.norm_factor;
    const IntegralPoints pts = integral_points(d);
    const std::optional<IntegralRule> rule = integral_rule(t, pts, m);
    if (!rule) return;
    double w = t.weight * nf * nf / (rule->s2 * m * m);
    // A phase demand keeps each point's residual at the mean residual and
    // weighs the point m times as much: the same gradient, and residuals
    // that stay inside the half turn to which the phase kernel wraps them
    // (and that are the wrapped mean the merit uses).
    const bool phase_scaled = t.phase && rule->mode != Mode::P;
    if (phase_scaled) w *= m;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPollEveryPoints == 0) poll_interrupt();
        const double target = integral_target(*rule, pts, i, m, nf, phase_scaled);
        std::optional<double> v;
        if (pts.live) v = pts.values[i];
        deposit(f, d, PointDemand{w, target, v, wl[i]}, pts.references[i], out);
    }
}

void normalise(NeedleChannel& ch) {
    poll_interrupt();
    for (std::size_t j = 0; j < ch.weights.size(); ++j)
        if (ch.weights[j] > 0.0) ch.targets[j] /= ch.weights[j];
}

// A row of zeros over the whole grid (tens of megabytes at millions of
// points, most of the time spent first touching its pages): each row polls
// for an interruption first.
void zero_row(qv::vec<double>& row, std::size_t n) {
    poll_interrupt();
    row.assign(n, 0.0);
}

void allocate(NeedleChannel& ch, std::size_t n) {
    zero_row(ch.targets, n);
    zero_row(ch.weights, n);
}

// Every row of the fold, zero over the grid's n points.
void zero_rows(NeedleTargets& out, std::size_t n) {
    for (auto& p : out.pol) {
        for (NeedleChannel* ch : {&p.r, &p.t, &p.a, &p.rb, &p.tb, &p.ab}) allocate(*ch, n);
        for (auto& ch : p.phi) allocate(ch, n);
        zero_row(p.grads_r, n);
        zero_row(p.grads_t, n);
    }
}

// Every channel's summed targets divided by its summed weights.
void normalise_rows(NeedleTargets& out) {
    for (auto& p : out.pol) {
        for (NeedleChannel* ch : {&p.r, &p.t, &p.a, &p.rb, &p.tb, &p.ab}) normalise(*ch);
        for (auto& ch : p.phi) normalise(ch);
    }
}

// Where a demand lands: every point at its grid wavelength, every demand at
// its grid angle; the simulation's curves read at the simulated angle
// nearest the demand's.
struct GridLookup {
    NearestIndex wavelength_of;
    NearestIndex angle_of;
    NearestIndex sim_angle_of;
    std::size_t nw = 0;

    // The first point of the demand's angle in the folded rows.
    std::size_t angle_offset(double angle_deg) const { return angle_of(angle_deg) * nw; }
};

// The amplitude a phase demand reads; none for an intensity demand. Phase
// demands take a linear or phase transform, intensity demands a linear one.
Result<std::optional<std::size_t>> demand_element(const MeritTarget& t, CurveId curve) {
    if (!t.phase) {
        if (t.transform != SimTransform::Linear)
            return Error(qv::format("needle pass requires linear-normalized targets; got {}",
                                    transform_display_name(t.transform)));
        return std::optional<std::size_t>();
    }
    const std::optional<std::size_t> element = phase_element(curve);
    if (!element) return Error(qv::format("phase demand on {}: no S-matrix element", curve_name(curve)));
    if (t.transform != SimTransform::Linear && t.transform != SimTransform::Phase)
        return Error(qv::format("phase demands need linear/phase normalization; got {}",
                                transform_display_name(t.transform)));
    return element;
}

// One spectral demand, point by point or as an integral.
Status fold_demand(Folder& folder, const MeritSpec& spec, const MeritTarget& t, const GridLookup& grid,
                   const SimCurves* sim, NeedleTargets& out) {
    check(t.key_idx < spec.keys().size(), "needle targets: key index out of range");
    const MeritKey& key = spec.keys()[t.key_idx];
    QV_ASSIGN_OR_RETURN(const std::optional<std::size_t> element, demand_element(t, key.curve));
    std::optional<Sampler> sampler;
    if (sim) sampler.emplace(*sim, grid.sim_angle_of(key.angle_deg));
    const double n_medium = sim ? (is_front(key.curve) ? sim->n_front : sim->n_back) : 1.0;
    const DemandView view{t, key.curve, key.angle_deg, grid.angle_offset(key.angle_deg), sampler ? &*sampler : nullptr,
                          element, n_medium, sim ? sim->total_d : 0.0};
    if (t.integral) integral_fold(folder, view, out);
    else point_fold(folder, view, out);
    return Status::success();
}

// A colour demand's derivative at each wavelength of the simulation, into
// the R or T gradient rows of the polarisations its curve reads. A curve
// that is not a front R or T, or whose row the simulation lacks, is left
// out.
Status fold_colour(const ColorDemand& demand, const MeritSpec& spec, const SimCurves& sim, const GridLookup& grid,
                   NeedleTargets& out) {
    poll_interrupt();
    check(demand.key_idx < spec.keys().size(), "needle targets: colour key index out of range");
    const MeritKey& key = spec.keys()[demand.key_idx];
    if (code(key.curve) > code(CurveId::Tu) || is_absorptance(key.curve)) return Status::success();
    const Sampler sampler(sim, grid.sim_angle_of(key.angle_deg));
    const auto row = sampler.slice(key.curve);
    if (sim.n_wavelengths() == 0 || !row) return Status::success();
    auto ev = eval_color_covered(demand, *row, sampler.grid());
    if (!ev.ok()) return Error(qv::format("color fold ({}): {}", curve_name(key.curve), ev.error().message));
    const CurveRoute r = route_of(key.curve);
    // An unpolarised curve is the mean of s and p: half of each derivative
    // reaches each polarisation.
    const double h = r.pol == 2 ? 0.5 : 1.0;
    const std::size_t o_a = grid.angle_offset(key.angle_deg);
    for (const auto& [idx, g] : ev.value().gradient) {
        check(idx < sampler.grid().size(), "needle targets: colour deposit outside the wavelengths");
        const std::size_t j = grid.wavelength_of(sampler.grid()[idx]) + o_a;
        for (int pol = 0; pol < 2; ++pol) {
            if (r.pol != 2 && r.pol != pol) continue;
            auto& bucket = r.channel == Channel::R ? out.pol[pol].grads_r : out.pol[pol].grads_t;
            bucket[j] += h * g;
        }
    }
    return Status::success();
}

}  // namespace

Result<NeedleTargets> build_needle_targets(const MeritSpec& spec, std::span<const double> angles_deg,
                                           std::span<const double> wavelengths_nm, const SimCurves* sim) {
    const bool has_demands = !spec.targets().empty() || !spec.color_demands().empty();
    if (has_demands && (angles_deg.empty() || wavelengths_nm.empty()))
        return Error("needle targets need a non-empty angle and wavelength grid");
    NeedleTargets out;
    out.n_angles = angles_deg.size();
    out.n_wavelengths = wavelengths_nm.size();
    const std::size_t n = size_mul(out.n_angles, out.n_wavelengths);
    // Every row lives at once: a grid that cannot hold them fails here.
    qv::admit("build_needle_targets", [&] { return needle_targets_bytes(n); },
              [&] { return qv::format("for {} points", n); });
    zero_rows(out, n);
    const GridLookup grid{NearestIndex(wavelengths_nm), NearestIndex(angles_deg),
                          NearestIndex(sim ? sw::view(sim->angles) : std::span<const double>()),
                          wavelengths_nm.size()};
    Folder folder(out, grid.wavelength_of);
    for (const MeritTarget& t : spec.targets()) QV_TRY(fold_demand(folder, spec, t, grid, sim, out));
    normalise_rows(out);
    if (sim)
        for (const ColorDemand& demand : spec.color_demands()) QV_TRY(fold_colour(demand, spec, *sim, grid, out));
    return out;
}

}  // namespace qv::synthesis
