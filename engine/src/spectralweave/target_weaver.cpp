/*
 * Turns raw target curves into normalised scoring entries, held per frame number and key beside
 * frames created in the store's weaver. add_spectral_target and add_angular_target check lengths,
 * create a dedicated frame, store the raw values on it, map the key to it, then register the
 * entry. resolve_norm picks the mode and factor, and register_metadata_resolved applies them,
 * taking the metadata lock only to insert. export_entries walks the weaver's frames under the
 * shared metadata lock and lists the entries in frame order.
 */
#include "spectralweave/target_weaver.hpp"

#include <cfloat>
#include <cmath>
#include <mutex>

#include "core/format.hpp"

namespace qv::spectralweave {

// Values outside the four enumerators fall through to "linear".
std::string_view mode_name(NormMode m) noexcept {
    switch (m) {
        case NormMode::Linear: return "linear";
        case NormMode::Log: return "log";
        case NormMode::Phase: return "phase";
        case NormMode::Complex: return "complex";
    }
    return "linear";
}

char kind_letter(ResidualKind k) noexcept {
    static constexpr char letters[] = {'e', 'a', 'b', 'r', 'c'};
    auto i = static_cast<std::size_t>(k);
    // The table is indexed by the kind's code; a code past its five letters gives 'e'.
    return i < sizeof(letters) ? letters[i] : 'e';
}

std::optional<ResidualKind> kind_from_text(std::string_view text) noexcept {
    if (text == "e") return ResidualKind::Exact;
    if (text == "a") return ResidualKind::Above;
    if (text == "b") return ResidualKind::Below;
    if (text == "r") return ResidualKind::Range;
    if (text == "c") return ResidualKind::Capped;
    return std::nullopt;
}

// fmax returns the other argument for a NaN, so log10_floored(0) and log10_floored(NaN) are both
// -12.
double log10_floored(double v) noexcept { return std::log10(std::fmax(v, 1e-12)); }

TargetWeaver::TargetWeaver(std::size_t cache_size, double tolerance_floor)
    : weaver_(std::allocate_shared<OpticalWeaver>(qv::MiAllocator<OpticalWeaver>{}, cache_size)),
      tolerance_floor_(tolerance_floor) {}

Result<FramePtr> TargetWeaver::create_dedicated_frame(std::span<const double> grid_nm) {
    auto made = SpectralDataFrame::create(grid_nm);
    // A refused grid returns its error before anything is appended to the weaver.
    if (!made.ok()) return made;
    weaver_->collection().append_frame(made.value());
    // The frame goes into the list first, then the generation is bumped to announce it.
    weaver_->bump_generation();
    return made;
}

namespace {

// Linear rule: scale by the magnitude of the mean, or by half the range when
// the mean is negligible against the range (a curve centred on zero).
double linear_factor(double mean, double min, double max) {
    const double range = max - min;
    double s = std::fabs(mean);
    // For example, mean 0 with range 4 gives s = 2 and factor 0.5, and mean 3 gives factor 1/3. An
    // all-zero curve has s = 0 and factor 1.
    if (std::fabs(mean) <= 1e-9 * range) s = range * 0.5;
    return s > 0.0 ? 1.0 / s : 1.0;
}

// Log rule: scale the decades by their mean magnitude, unless all samples sit
// on one decade value (mean negligible against the spread).
double log_factor(std::span<const double> values) {
    double sum = 0.0;
    double amin = DBL_MAX, amax = -DBL_MAX;
    for (double v : values) {
        double a = std::fabs(log10_floored(v));
        sum += a;
        amin = std::fmin(amin, a);
        amax = std::fmax(amax, a);
    }
    const double m = sum / static_cast<double>(values.size());
    const double spread = amax - amin;
    // Samples on reciprocal decades still scale: [0.001, 1000] gives magnitudes 3 and 3, mean 3,
    // spread 0, factor 1/3. A curve of ones gives mean 0 and factor 1.
    if (m <= 1e-9 * std::fmax(spread, 1e-300)) return 1.0;
    return 1.0 / std::fmax(m, 1e-300);  // fmax turns a NaN mean into the floor
}

}  // namespace

NormResolution TargetWeaver::resolve_norm(std::span<const double> values, std::string_view mode) {
    double min = DBL_MAX, max = -DBL_MAX, sum = 0.0;
    for (double v : values) {
        // NaN samples are kept out of min and max but reach the sum, so the mean becomes NaN.
        // linear_factor then gets s = NaN, fails s > 0 and returns 1.
        if (!std::isnan(v)) {
            min = v < min ? v : min;
            max = v > max ? v : max;
        }
        sum += v;
    }
    const double mean = sum / static_cast<double>(values.size());
    // Phase and complex ignore the statistics and keep factor 1.
    if (mode == "phase") return {NormMode::Phase, 1.0};
    if (mode == "complex") return {NormMode::Complex, 1.0};
    // In automatic mode, [0.5, 60] has ratio 120 and goes to log, while a curve touching zero or
    // below goes to linear.
    bool use_log;
    if (mode == "linear")
        use_log = false;
    else if (mode == "log")
        use_log = true;
    else  // automatic: log when the curve is positive and spans two decades or more
        use_log = min > 0.0 && max / min >= 100.0;
    // log_factor sees every sample, NaN ones included, which log10_floored counts as -12.
    if (use_log) return {NormMode::Log, log_factor(values)};
    return {NormMode::Linear, linear_factor(mean, min, max)};
}

void TargetWeaver::register_metadata_resolved(std::uint64_t uid, OpticalKey key, const RawTarget& raw) {
    const std::span<const double> values = raw.values, tolerances = raw.tolerances, band = raw.band;
    const NormMode mode = raw.norm.mode;
    const double factor = raw.norm.factor;
    const std::size_t n = values.size();
    qv::Buffer<double> targets(n);
    // Linear scales the value, log scales its floored decade, and phase and complex keep it raw.
    for (std::size_t i = 0; i < n; ++i) {
        switch (mode) {
            case NormMode::Linear: targets[i] = values[i] * factor; break;
            case NormMode::Log: targets[i] = log10_floored(values[i]) * factor; break;
            case NormMode::Phase:
            case NormMode::Complex: targets[i] = values[i]; break;
        }
    }
    // The tolerance buffer follows the tolerances' own length, not n.
    qv::Buffer<double> tol(tolerances.size());
    // fmax: a NaN tolerance takes the floor, a NaN floor leaves the tolerance.
    for (std::size_t i = 0; i < tolerances.size(); ++i) tol[i] = std::fmax(tolerances[i], tolerance_floor_);
    qv::Buffer<double> half(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Points past the band's end get half-width 0.
        double h = i < band.size() ? band[i] : 0.0;
        h = std::fmax(h, 0.0);  // negative and NaN half-widths mean none
        if (mode == NormMode::Log) {
            // The half-width in decades, measured upward from the target value.
            const double v = std::fmax(values[i], 1e-12);
            // For example, value 10, half-width 90 and factor 1 give log10(100) - log10(10) = 1
            // decade.
            half[i] = h == 0.0 ? 0.0 : std::fabs(log10_floored(v + h) - std::log10(v)) * factor;
        } else {
            // Non-log modes scale the half-width by the same factor as the values.
            half[i] = h * factor;
        }
    }
    TargetEntry entry;
    entry.count_norm = raw.count_norm;
    entry.targets = share(std::move(targets));
    entry.tolerances = share(std::move(tol));
    entry.band = share(std::move(half));
    entry.norm_factor = factor;
    entry.weight = raw.weight;
    entry.integral = raw.integral;
    entry.mode = mode;
    entry.kind = raw.kind;

    std::optional<TargetEntry> replaced;  // released after the lock
    std::unique_lock lk(metadata_mu_);
    // operator[] creates an empty record the first time a frame number appears.
    TargetMetadata& record = metadata_[uid];
    auto it = record.find(key);
    if (it != record.end()) {
        // The stored key object stays and only the entry changes. The old entry moves into
        // replaced, which is destroyed after the lock.
        replaced = std::exchange(it->second, std::move(entry));
        lk.unlock();
        return;
    }
    record.emplace(std::move(key), std::move(entry));
}

// Frames without a record and keys without an entry are skipped. Each entry is copied, so its
// arrays are shared by handle.
qv::vec<ExportedEntry> TargetWeaver::export_entries() const {
    qv::vec<ExportedEntry> out;
    read_metadata([&](const qv::hash_map<std::uint64_t, TargetMetadata>& metadata) {
        for (const FramePtr& f : weaver_->collection().frames_snapshot()) {
            auto rec = metadata.find(f->uid());
            if (rec == metadata.end()) continue;
            for (const OpticalKey& key : f->keys()) {
                auto e = rec->second.find(key);
                if (e == rec->second.end()) continue;
                out.push_back(ExportedEntry{f->uid(), key, f->wavelength_handle(), e->second});
            }
        }
    });
    return out;
}

Result<ResidualKind> check_target_options(std::string_view kind, double weight, bool normalize_count,
                                          bool integral) {
    // The kind is checked first, so 'x' with weight -1 reports the kind. Weight 0 passes; NaN and
    // infinities fail.
    auto code = kind_from_text(kind);
    if (!code) return Error("Invalid kind (use 'e', 'a', 'b', 'r', or 'c')");
    if (!std::isfinite(weight) || weight < 0.0)
        return Error(qv::format("weight must be finite and >= 0 (got {})", weight));
    if (integral && normalize_count) return Error("integral targets reject normalize_count (the mean already is one)");
    return *code;
}

Status check_target_lengths(std::string_view axis_name, const TargetCurve& curve) {
    const std::span<const double> axis = curve.axis, values = curve.values, tolerances = curve.tolerances;
    const std::optional<std::span<const double>>& band = curve.band;
    // The band is compared with the values, not the axis, and only when present; an absent band
    // passes.
    if (band && band->size() != values.size()) return Error("band length must match values length");
    if (values.size() != axis.size())
        return Error(qv::format("values length must match {} length (got {} values for {} {})", axis_name,
                                values.size(), axis.size(), axis_name));
    if (tolerances.size() != axis.size())
        return Error(qv::format("tolerances length must match {} length (got {} tolerances for {} {})", axis_name,
                                tolerances.size(), axis.size(), axis_name));
    return Status::success();
}

Status add_spectral_target(TargetWeaver& store, const OpticalKey& key, const TargetCurve& curve,
                           const TargetOptions& options) {
    const std::span<const double> wavelength_nm = curve.axis, values = curve.values;
    const std::optional<std::span<const double>>& band = curve.band;
    QV_TRY(check_target_lengths("wavelengths", curve));
    // The frame is appended to the weaver here, before any values are stored on it.
    QV_ASSIGN_OR_RETURN(FramePtr frame, store.create_dedicated_frame(wavelength_nm));
    // Passing the axis as the grid makes set_data compare it byte for byte with the frame's own
    // copy.
    QV_TRY(frame->set_data(key, SpectralData::copy_of(values), wavelength_nm));
    store.weaver().collection().map_frames_to_key(key, std::span<const FramePtr>(&frame, 1));
    // The factor is resolved over the raw values of the whole curve.
    const NormResolution norm = TargetWeaver::resolve_norm(values, options.norm_mode);
    std::optional<double> count_norm;
    // With normalize_count the divisor is the point count, so 50 wavelengths give 50.
    if (options.normalize_count) count_norm = static_cast<double>(values.size());
    // An absent band becomes an empty span, so every half-width is 0.
    store.register_metadata_resolved(frame->uid(), key,
                                     {.values = values,
                                      .tolerances = curve.tolerances,
                                      .band = band ? *band : std::span<const double>(),
                                      .norm = norm,
                                      .kind = options.kind,
                                      .weight = options.weight,
                                      .count_norm = count_norm,
                                      .integral = options.integral});
    return Status::success();
}

Status add_angular_target(TargetWeaver& store, const AngularTarget& target, const TargetOptions& options,
                          NormResolution norm) {
    const std::span<const double> angles = target.curve.axis, values = target.curve.values,
                                  tolerances = target.curve.tolerances;
    const std::optional<std::span<const double>>& band = target.curve.band;
    const double wavelength_nm = target.wavelength_nm;
    QV_TRY(check_target_lengths("angles", target.curve));
    // The one-point grid views the local wavelength, which create copies.
    const std::span<const double> grid(&wavelength_nm, 1);
    QV_ASSIGN_OR_RETURN(FramePtr frame, store.create_dedicated_frame(grid));
    std::optional<double> count_norm;
    // Every per-angle entry shares the same divisor: 7 angles give each entry 7.
    if (options.normalize_count) count_norm = static_cast<double>(angles.size());
    // An empty band counts as absent, so subspan is never taken on it.
    const bool has_band = band && !band->empty();
    for (std::size_t i = 0; i < angles.size(); ++i) {
        OpticalKey key = OpticalKey::from(angles[i], target.polarization, target.spectral);
        // Each angle's value is a one-element window of values, stored under its own key on the
        // shared frame.
        QV_TRY(frame->set_data(key, SpectralData::copy_of(values.subspan(i, 1)), grid));
        store.weaver().collection().map_frames_to_key(key, std::span<const FramePtr>(&frame, 1));
        // key is moved only after its last other use in map_frames_to_key.
        store.register_metadata_resolved(frame->uid(), std::move(key),
                                         {.values = values.subspan(i, 1),
                                          .tolerances = tolerances.subspan(i, 1),
                                          .band = has_band ? band->subspan(i, 1) : std::span<const double>(),
                                          .norm = norm,
                                          .kind = options.kind,
                                          .weight = options.weight,
                                          .count_norm = count_norm,
                                          .integral = options.integral});
    }
    return Status::success();
}

}  // namespace qv::spectralweave
