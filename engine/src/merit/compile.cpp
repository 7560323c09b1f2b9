/*
 * Compiles a target-set document into a MeritSpec. Each spectral and angular target is checked,
 * then registered in a private TargetWeaver store that gives it one frame; exported entries are
 * grouped by frame uid and paired, in document order, with the target that made them. convert
 * turns each pair into a MeritTarget keyed through KeyIndex, and colour demands are added last
 * through the same index, so key numbers follow first use: spectral, then angular, then colour.
 */
#include "merit/compile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "spectralweave/target_weaver.hpp"

namespace qv::synthesis {

namespace sw = spectralweave;

// No band gives an empty list; a single half-width is repeated, so 0.5 with count 3 becomes {0.5,
// 0.5, 0.5}; a list is taken as is once its length equals count and no entry is negative.
Result<qv::vec<double>> resolve_band(const std::optional<Band>& band, std::size_t count, std::string_view label) {
    qv::vec<double> out;
    if (!band) return out;
    if (const double* h = std::get_if<double>(&*band)) {
        if (*h < 0.0) return Error(qv::format("{}: band must be >= 0.", label));
        out.assign(count, *h);
        return out;
    }
    const qv::vec<double>& list = std::get<qv::vec<double>>(*band);
    if (list.size() != count) return Error(qv::format("{} band shape mismatch: {} != {}.", label, list.size(), count));
    for (double h : list)
        if (h < 0.0) return Error(qv::format("{}: band must be >= 0.", label));
    out = list;
    return out;
}

namespace {

// Differential-phase labels carry their polarization in the name.
bool is_differential(std::string_view spectral) { return spectral == "PDts" || spectral == "PDtp"; }

// The checks every spectral or angular target passes before it reaches the
// store, in order: weight, integral with normalize_count, shape, band, kind.
template <class Target>
Result<sw::TargetOptions> check_registration(const Target& t, std::size_t axis_len, std::string_view label,
                                             qv::vec<double>& band) {
    QV_TRY(check_weight(label, t.weight));
    if (t.integral && t.normalize_count)
        return Error(qv::format("{}: integral targets reject normalize_count (the mean already is one).", label));
    if (t.values.size() != axis_len || t.tolerances.size() != axis_len)
        return Error(qv::format("{} shape mismatch", label));
    // The resolved band goes to the caller's vector because band_span later views it while the
    // target is added to the store.
    QV_ASSIGN_OR_RETURN(band, resolve_band(t.band, t.values.size(), label));
    auto kind = sw::kind_from_text(view(t.kind));
    if (!kind) return Error("Invalid kind (use 'e', 'a', 'b', 'r', or 'c')");
    sw::TargetOptions options;
    options.kind = *kind;
    // A phase target keeps raw radians: the log or linear scale that the
    // automatic choice could pick has no meaning for a wrapped phase.
    options.norm_mode = (is_differential(view(t.spectral)) || t.phase) ? std::string_view("phase")
                                                                        : view(t.normalization_mode);
    options.weight = t.weight;
    options.normalize_count = t.normalize_count;
    options.integral = t.integral;
    return options;
}

// Tells a band that was not given apart from one that resolved to an empty list, as a band given
// for zero points does.
std::optional<std::span<const double>> band_span(const qv::vec<double>& band, const std::optional<Band>& given) {
    if (!given) return std::nullopt;
    return std::span<const double>(band);
}

// The curve a (spectral, polarization) label pair names, and whether it is a
// differential-phase label.
Result<std::pair<CurveId, bool>> curve_of(std::string_view spectral, std::string_view pol) {
    // The six plain labels with s, p or u form exactly the eighteen curve names, so the lookup
    // below always finds one: "RB" with "u" gives "RBu", code 11.
    const bool pol_ok = pol == "s" || pol == "p" || pol == "u";
    static constexpr std::string_view kPlain[] = {"R", "T", "A", "RB", "TB", "AB"};
    if (pol_ok && std::find(std::begin(kPlain), std::end(kPlain), spectral) != std::end(kPlain)) {
        std::string name(spectral);
        name += pol;
        return std::pair{*curve_from_str(name), false};
    }
    // "PDts" must come with "s" and maps to Ts, "PDtp" with "p" to Tp; the flag sends them through
    // the phase test in convert.
    if (is_differential(spectral)) {
        const std::string_view encoded = spectral == "PDts" ? "s" : "p";
        if (pol == encoded) return std::pair{spectral == "PDts" ? CurveId::Ts : CurveId::Tp, true};
        return Error(qv::format("Cannot convert spectral={}, polarization={}: {} is {}-polarized (label encodes "
                                "polarization).",
                                qv::quoted(spectral), qv::quoted(pol), qv::quoted(spectral), encoded));
    }
    return Error(qv::format("Cannot convert spectral={}, polarization={}.", qv::quoted(spectral), qv::quoted(pol)));
}

// Keys by (angle bit pattern, curve), created on first use.
class KeyIndex {
public:
    explicit KeyIndex(MeritSpec& spec) : spec_(spec) {}
    // The angle is keyed by its bit pattern, so 0.0 and -0.0 get separate keys; a new pair takes
    // the index add_key returns and keeps it for every later call.
    std::uint32_t get(double angle, CurveId curve) {
        const auto k = std::pair{std::bit_cast<std::uint64_t>(angle), code(curve)};
        auto it = map_.find(k);
        if (it != map_.end()) return it->second;
        const std::uint32_t idx = spec_.add_key(angle, curve);
        map_.emplace(k, idx);
        return idx;
    }

private:
    MeritSpec& spec_;
    qv::ordered_map<std::pair<std::uint64_t, std::uint8_t>, std::uint32_t> map_;
};

// One store entry paired with the document target it came from.
struct Match {
    // Points into the vector exported in compile_merit_spec, which outlives every Match.
    const sw::ExportedEntry* record;
    std::string_view spectral, polarization;
    bool phase;
    double weight;
};

Status convert(const Match& m, MeritSpec& spec, KeyIndex& keys) {
    QV_ASSIGN_OR_RETURN(const auto cd, curve_of(m.spectral, m.polarization));
    const auto [curve, differential] = cd;
    const std::uint32_t key_idx = keys.get(m.record->key.angle, curve);
    // A differential label is accepted only on a phase target.
    if (differential && !m.phase)
        return Error(qv::format("spectral={} is differential-phase: pass phase=True.", qv::quoted(m.spectral)));
    const sw::TargetEntry& e = m.record->entry;
    MeritTarget t;
    t.key_idx = key_idx;
    t.wl = m.record->wavelength_nm;
    t.tols = e.tolerances;
    t.kind = e.kind;
    if (m.phase) {
        // Back to raw radians (the store keeps phase targets unscaled, so the
        // factor is 1 here).
        const double f = std::fmax(e.norm_factor, kTiny);
        qv::Buffer<double> targets(sw::view(e.targets).size()), band(sw::view(e.band).size());
        for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = sw::view(e.targets)[i] / f;
        for (std::size_t i = 0; i < band.size(); ++i) band[i] = sw::view(e.band)[i] / f;
        t.targets = sw::share(std::move(targets));
        t.band = sw::share(std::move(band));
        t.transform = SimTransform::Phase;
        t.norm_factor = 1.0;
    } else {
        // Non-phase targets keep the store's values, band, transform and factor unchanged.
        t.targets = e.targets;
        t.band = e.band;
        t.transform = e.mode;
        t.norm_factor = e.norm_factor;
    }
    t.phase = m.phase;
    if (differential) t.differential_passes = 1.0;
    t.weight = m.weight;
    t.count_norm = e.count_norm;
    t.integral = e.integral;
    auto added = spec.add_target(std::move(t));
    // A refusal from add_target comes back with the compile_merit_spec prefix.
    if (!added.ok()) return Error("compile_merit_spec: " + added.error().message);
    return Status::success();
}

}  // namespace

Result<MeritSpec> compile_merit_spec(const TargetSet& set) {
    // The plan cache takes memory per plan as plans arrive, so a huge
    // cache_size from a document reserves nothing up front.
    sw::TargetWeaver store(static_cast<std::size_t>(set.cache_size), set.tolerance_floor);

    for (const SpectralTarget& t : set.spectral) {
        // A fresh band vector per target, viewed by band_span only during the add call.
        qv::vec<double> band;
        QV_ASSIGN_OR_RETURN(const sw::TargetOptions options,
                            check_registration(t, t.wavelengths.size(), "SpectralTarget", band));
        const sw::OpticalKey key = sw::OpticalKey::from(t.angle, view(t.spectral), view(t.polarization));
        QV_TRY(sw::add_spectral_target(store, key, {t.wavelengths, t.values, t.tolerances, band_span(band, t.band)},
                                       options));
    }
    for (const AngularTarget& t : set.angular) {
        qv::vec<double> band;
        QV_ASSIGN_OR_RETURN(const sw::TargetOptions options,
                            check_registration(t, t.angles.size(), "AngularTarget", band));
        // The normalisation is resolved from the values and the mode check_registration chose,
        // before the add.
        const sw::NormResolution norm = sw::TargetWeaver::resolve_norm(t.values, options.norm_mode);
        QV_TRY(sw::add_angular_target(
            store, {t.wavelength, view(t.polarization), view(t.spectral), {t.angles, t.values, t.tolerances, band_span(band, t.band)}},
            options, norm));
    }

    // Every target made one dedicated frame, in document order: spectral
    // targets first, then angular ones.
    const qv::vec<sw::ExportedEntry> exported = store.export_entries();
    const auto frames = store.weaver().collection().frames_snapshot();
    // Frame i belongs to spectral target i and frame spectral-count + i to angular target i; the
    // loops below index frames that way.
    check(frames.size() == set.spectral.size() + set.angular.size(), "compile_merit_spec: one frame per target");
    qv::ordered_map<std::uint64_t, qv::vec<const sw::ExportedEntry*>> by_frame;
    // Entries are grouped by frame uid, keeping export order within each group.
    for (const sw::ExportedEntry& e : exported) by_frame[e.uid].push_back(&e);

    qv::vec<Match> matches;
    for (std::size_t i = 0; i < set.spectral.size(); ++i) {
        const SpectralTarget& t = set.spectral[i];
        const auto& records = by_frame[frames[i]->uid()];
        check(records.size() == 1, "compile_merit_spec: a spectral frame holds one entry");
        matches.push_back(Match{records[0], view(t.spectral), view(t.polarization), t.phase, t.weight});
    }
    for (std::size_t i = 0; i < set.angular.size(); ++i) {
        const AngularTarget& t = set.angular[i];
        // A copy, so the sort below leaves by_frame as it was.
        auto records = by_frame[frames[set.spectral.size() + i]->uid()];
        // A repeated angle overwrote its first entry: fewer entries than angles.
        if (records.empty() || records.size() != t.angles.size())
            return Error(qv::format("compile_merit_spec: no exported entries match an angular target (spectral={}, "
                                    "polarization={}, wavelength={:?}).",
                                    qv::quoted(view(t.spectral)), qv::quoted(view(t.polarization)), t.wavelength));
        // Entries of one angular target go in ascending angle; stable_sort keeps export order
        // among equal angles.
        std::stable_sort(records.begin(), records.end(),
                         [](const auto* a, const auto* b) { return a->key.angle < b->key.angle; });
        for (const sw::ExportedEntry* r : records)
            matches.push_back(Match{r, view(t.spectral), view(t.polarization), t.phase, t.weight});
    }

    MeritSpec spec;
    KeyIndex keys(spec);
    // All targets are converted before any colour demand, so their keys take the lower indices;
    // the first failing conversion ends the compile.
    for (const Match& m : matches) QV_TRY(convert(m, spec, keys));
    for (const ColorTargetJson& c : set.color) {
        QV_ASSIGN_OR_RETURN(ColorDemand demand, check_color_demand(c));
        // check_color_demand has already refused names that are not curves, so the lookup finds
        // one; a demand at the same angle and curve as a target shares its key.
        demand.key_idx = keys.get(c.angle, *curve_from_str(view(c.curve)));
        auto added = spec.add_color_demand(std::move(demand));
        if (!added.ok()) return Error("compile_merit_spec: " + added.error().message);
    }
    return spec;
}

}  // namespace qv::synthesis
