// The target store: optimisation targets kept beside their raw curves. Each
// target gets a frame of its own in the store's weaver (never shared through
// the grid index), and per (frame, key) an entry with the targets normalised
// once at registration, floored tolerances, half-widths, the normalisation
// mode and factor, the residual kind, a weight, an optional divisor and an
// integral flag. The store only grows.
//
// Locks: the metadata map has its own reader-writer lock. Registration holds
// it exclusively for the insertion alone; readers that walk the entries hold
// it shared while they take collection and frame locks (metadata first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "spectralweave/optical_weaver.hpp"

namespace qv::spectralweave {

// How target values are normalised before scoring.
enum class NormMode : std::uint8_t { Linear = 0, Log = 1, Phase = 2, Complex = 3 };

// Which deviations a residual counts. The codes and the letters are the
// stored form (documents, state, exports and the Python layer read and write
// the letter): neither may be renumbered or renamed.
enum class ResidualKind : std::uint8_t {
    Exact = 0,  // "e": every deviation
    Above = 1,  // "a": only a simulated value below the target
    Below = 2,  // "b": only a simulated value above the target
    Range = 3,  // "r": only the part beyond the half-width
    Capped = 4, // "c": inside the half-width at most 1, beyond it 1 plus the excess
};

std::string_view mode_name(NormMode m) noexcept;
char kind_letter(ResidualKind k) noexcept;
// "e", "a", "b", "r" or "c" exactly; anything else is none.
std::optional<ResidualKind> kind_from_text(std::string_view text) noexcept;

// log10 of a value clamped at 1e-12 (a NaN counts as 1e-12): the floor keeps
// zero and negative samples of a log-normalised target finite.
double log10_floored(double v) noexcept;

struct TargetEntry {
    std::optional<double> count_norm;  // divisor of the entry's merit sum
    SharedArray targets;               // normalised target values
    SharedArray tolerances;            // each raised to the store's floor
    SharedArray band;                  // normalised half-widths, one per target
    double norm_factor = 1.0;
    double weight = 1.0;
    bool integral = false;
    NormMode mode = NormMode::Linear;
    ResidualKind kind = ResidualKind::Exact;
};

using TargetMetadata = KeyMap<TargetEntry>;

struct NormResolution {
    NormMode mode;
    double factor;
};

// One entry before normalisation: the raw values with their tolerances and
// half-widths (a band shorter than the values leaves the rest at 0), the
// resolved normalisation and the scoring options.
struct RawTarget {
    std::span<const double> values;
    std::span<const double> tolerances;
    std::span<const double> band;
    NormResolution norm{NormMode::Linear, 1.0};
    ResidualKind kind = ResidualKind::Exact;
    double weight = 1.0;
    std::optional<double> count_norm;
    bool integral = false;
};

// One (frame, key) entry as listed by export_entries.
struct ExportedEntry {
    std::uint64_t uid;
    OpticalKey key;
    SharedArray wavelength_nm;
    TargetEntry entry;
};

class TargetWeaver {
public:
    TargetWeaver(std::size_t cache_size, double tolerance_floor);

    const OpticalWeaver& weaver() const noexcept { return *weaver_; }
    OpticalWeaver& weaver() noexcept { return *weaver_; }
    double tolerance_floor() const noexcept { return tolerance_floor_; }

    // A frame for one target alone, appended to the weaver's frame list and
    // kept out of the grid index.
    Result<FramePtr> create_dedicated_frame(std::span<const double> grid_nm);

    // The mode code and factor for raw target values under a mode text
    // ("linear", "log", "phase", "complex"; anything else is automatic).
    static NormResolution resolve_norm(std::span<const double> values, std::string_view mode);

    // Normalises and stores one entry; an equal key on the frame is replaced.
    void register_metadata_resolved(std::uint64_t uid, OpticalKey key, const RawTarget& raw);

    // Runs fn(metadata) with the metadata lock held shared.
    template <class Fn>
    decltype(auto) read_metadata(Fn&& fn) const {
        std::shared_lock lk(metadata_mu_);
        return fn(static_cast<const qv::hash_map<std::uint64_t, TargetMetadata>&>(metadata_));
    }

    // Every entry, frames in creation order, keys in each frame's order.
    qv::vec<ExportedEntry> export_entries() const;

private:
    std::shared_ptr<OpticalWeaver> weaver_;
    mutable std::shared_mutex metadata_mu_;
    qv::hash_map<std::uint64_t, TargetMetadata> metadata_;
    double tolerance_floor_;
};

// The options every target shares, as the caller gives them.
struct TargetOptions {
    ResidualKind kind = ResidualKind::Exact;
    std::string_view norm_mode;
    double weight = 1.0;
    bool normalize_count = false;
    bool integral = false;
};

// Refusals that need no store: an unknown kind letter, a weight that is not
// finite or negative, integral together with normalize_count. Returns the
// kind code.
Result<ResidualKind> check_target_options(std::string_view kind, double weight, bool normalize_count,
                                          bool integral);

// The arrays of a target: its axis (wavelengths or angles), one raw value and
// one tolerance per axis point, and the optional half-widths.
struct TargetCurve {
    std::span<const double> axis;
    std::span<const double> values;
    std::span<const double> tolerances;
    std::optional<std::span<const double>> band;
};

// Length checks of a target: the band (when given) against the values, then
// one value and one tolerance per axis point. `axis_name` ("wavelengths",
// "angles") names the axis in the text.
Status check_target_lengths(std::string_view axis_name, const TargetCurve& curve);

// One curve over wavelengths (curve.axis) at one angle: its own frame, its
// raw values stored under `key`, one entry. The lengths are checked before
// any frame is made.
Status add_spectral_target(TargetWeaver& store, const OpticalKey& key, const TargetCurve& curve,
                           const TargetOptions& options);

// One value per angle (curve.axis) at one wavelength, with the labels of its
// keys.
struct AngularTarget {
    double wavelength_nm = 0.0;
    std::string_view polarization;
    std::string_view spectral;
    TargetCurve curve;
};

// One single-point frame for the whole target, one entry per angle, all
// sharing the factor resolved over every value and, with normalize_count,
// the angle count as divisor.
Status add_angular_target(TargetWeaver& store, const AngularTarget& target, const TargetOptions& options,
                          NormResolution norm);

}  // namespace qv::spectralweave
