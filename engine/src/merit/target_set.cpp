/*
 * Parses a target-set text into a TargetSet: json::read_text hands the root to a record reader
 * whose field index picks which member to fill. The spectral, angular and colour lists go through
 * read_records, which builds one item per list element with the matching per-item reader. Spectral
 * and angular records differ only in their first six keys, so both send indices 6 to 12 to
 * read_common_field. Each key list's order fixes the index its switch sees.
 */
#include "merit/target_set.hpp"

#include "core/json/input.hpp"
#include "merit/document_fields.hpp"

namespace qv::synthesis {

namespace {

using detail::assign;
using detail::read_numbers;

// The seven fields from `kind` on, shared by both target records (field
// index 6 .. 12 of their key lists).
Status read_common_field(std::size_t f, json::Input& in, TargetOptionsJson& t) {
    // The indices match the positions in kSpectralFields and kAngularFields, and case 12
    // (integral) falls to default, so a new common key needs a new case here and a new entry at
    // the same position in both lists.
    switch (f) {
        case 6: return assign(in.string(), t.kind);
        case 7: return assign(in.string(), t.normalization_mode);
        case 8: return read_band(in, t.band);
        case 9: return assign(in.boolean(), t.phase);
        case 10: return assign(in.f64(), t.weight);
        case 11: return assign(in.boolean(), t.normalize_count);
        default: return assign(in.boolean(), t.integral);
    }
}

// The position of each name is the field index read_spectral switches on, so reordering this list
// without its switch would send values to the wrong members.
constexpr std::string_view kSpectralFields[] = {"wavelengths", "values", "tolerances", "angle", "polarization",
                                                "spectral", "kind", "normalization_mode", "band", "phase", "weight",
                                                "normalize_count", "integral"};
constexpr json::Record kSpectral{"SpectralTarget", kSpectralFields, 6};

Status read_spectral(json::Input& in, SpectralTarget& t) {
    return in.record(kSpectral, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: return read_numbers(v, t.wavelengths);
            case 1: return read_numbers(v, t.values);
            case 2: return read_numbers(v, t.tolerances);
            case 3: return assign(v.f64(), t.angle);
            case 4: return assign(v.string(), t.polarization);
            case 5: return assign(v.string(), t.spectral);
            default: return read_common_field(f, v, t);
        }
    });
}

// Unlike the spectral list, the scalar comes first here and values and tolerances sit at 2 and 3,
// so read_angular's cases are not those of read_spectral.
constexpr std::string_view kAngularFields[] = {"wavelength", "angles", "values", "tolerances", "polarization",
                                               "spectral", "kind", "normalization_mode", "band", "phase", "weight",
                                               "normalize_count", "integral"};
constexpr json::Record kAngular{"AngularTarget", kAngularFields, 6};

Status read_angular(json::Input& in, AngularTarget& t) {
    return in.record(kAngular, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: return assign(v.f64(), t.wavelength);
            case 1: return read_numbers(v, t.angles);
            case 2: return read_numbers(v, t.values);
            case 3: return read_numbers(v, t.tolerances);
            case 4: return assign(v.string(), t.polarization);
            case 5: return assign(v.string(), t.spectral);
            default: return read_common_field(f, v, t);
        }
    });
}

template <class T, class ReadOne>
Status read_records(json::Input& in, qv::vec<T>& out, ReadOne&& read_one) {
    // Clearing first makes the list replace any earlier contents rather than extend them.
    out.clear();
    return in.list([&](json::Input& e) -> Status {
        T item;
        // A failing element ends the list read with its error, leaving only the earlier items in
        // out.
        QV_TRY(read_one(e, item));
        out.push_back(std::move(item));
        return Status::success();
    });
}

constexpr std::string_view kSetFields[] = {"spectral", "angular", "color", "cache_size", "tolerance_floor"};
constexpr json::Record kSet{"TargetSet", kSetFields, 0};

}  // namespace

Result<TargetSet> read_target_set(std::string_view text) {
    TargetSet set;
    // The set is returned only when the whole parse succeeds; otherwise QV_TRY returns the first
    // error instead.
    QV_TRY(json::read_text(text, [&](json::Input& in) -> Status {
        return in.record(kSet, [&](std::size_t f, json::Input& v) -> Status {
            switch (f) {
                case 0: return read_records(v, set.spectral, read_spectral);
                case 1: return read_records(v, set.angular, read_angular);
                case 2: return read_records(v, set.color, read_color_target);
                // The unsigned value read here lands in the std::uint64_t cache_size.
                case 3: return assign(v.usize(), set.cache_size);
                default: return assign(v.f64(), set.tolerance_floor);
            }
        });
    }));
    return set;
}

}  // namespace qv::synthesis
