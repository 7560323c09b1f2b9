// The two depth profiles a layer can carry.
//
// A graded layer holds a `GradientSpec`: a mixture of `material_a` (host,
// fraction 0) and `material_b` (inclusion, fraction 1) whose volume fraction f
// of material_b follows `mode` through the depth z of a film of thickness t:
//   FixedSpan    f(z) = f_start + (f_end - f_start) z / t
//   RateCapped   f(z) = clamp(f_start + rate z / ref_thickness, f_min, f_max)
// with z in nm from the film's face towards the ambient, ref_thickness in nm
// and rate a fraction per ref_thickness (negative allowed). The expansion cuts
// the film into `sublayers` homogeneous slices (clamped to [2, 256]; chosen
// from the grid when absent) mixed by the effective-medium rule `ema`.
//
// An inhomogeneous layer (`inhomogen`) is one material whose index is scaled
// from 1 - d/2 to 1 + d/2 through its depth; `InhMode` sets the strength d:
//   Fixed        d = inh_delta
//   RateCapped   d = min(rate T / ref_thickness, cap), T the declared thickness
//
// JSON forms (objects written with sorted keys, non-finite numbers as null):
//   {"material_a": "A", "material_b": "B", "ema": <MixRule>,
//    "mode": {"FixedSpan": {"f_start": 0, "f_end": 1}}, "shape": "Linear", "sublayers": null}
//   or the array [A, B, ema, mode, shape?, sublayers?];
//   "inh_mode": "Fixed" or {"RateCapped": {"rate": .., "ref_thickness": .., "cap": ..}}.
// Inside a mode's body unknown keys are skipped; at the top level they are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "materials/common.hpp"
#include "materials/mix_rule.hpp"
#include "structure/validation.hpp"

namespace qv::structure {

using materials::MixRule;
using materials::Nk;

struct GradientMode {
    struct FixedSpan {
        double f_start;
        double f_end;
        bool operator==(const FixedSpan&) const = default;
    };
    struct RateCapped {
        double f_start;
        double rate;
        double ref_thickness;  // nm
        double f_min;
        double f_max;
        bool operator==(const RateCapped&) const = default;
    };
    std::variant<FixedSpan, RateCapped> mode;

    bool operator==(const GradientMode&) const = default;
    static Result<GradientMode> read(json::Input& in);
    json::Value to_json() const;
};

// The profile's form between its ends; linear is the only one.
enum class ProfileShape : std::uint8_t { Linear };

struct InhMode {
    struct Fixed {
        bool operator==(const Fixed&) const = default;
    };
    struct RateCapped {
        double rate;
        double ref_thickness;  // nm
        double cap;
        bool operator==(const RateCapped&) const = default;
    };
    std::variant<Fixed, RateCapped> mode;

    bool operator==(const InhMode&) const = default;
    bool is_fixed() const { return std::holds_alternative<Fixed>(mode); }

    static Result<InhMode> read(json::Input& in);
    static Result<InhMode> deserialize(const json::Value& v);
    json::Value to_json() const;
};

struct GradientSpec {
    std::string material_a;
    std::string material_b;
    MixRule ema;
    GradientMode mode;
    ProfileShape shape = ProfileShape::Linear;
    std::optional<std::uint32_t> sublayers;

    bool operator==(const GradientSpec&) const = default;

    // The first blocking finding, or nothing when the gradient can be expanded.
    // `inhomogen`: the carrying layer also has its inhomogen flag set.
    std::optional<std::string> expansion_error(bool inhomogen) const;
    // At most one blocking issue (expansion_error without inhomogen) and then
    // at most one warning (sublayers outside [2, 256]).
    Issues issues() const;

    // Object or array form, from a parsed value or from text.
    static Result<GradientSpec> read(json::Input& in);
    static Result<GradientSpec> deserialize(const json::Value& v);
    // Null as an absent gradient, anything else as a spec.
    static Result<std::optional<GradientSpec>> read_optional(json::Input& in);
    // The JSON object form; the mixing rule's writer refuses a non-finite setting.
    Result<json::Value> to_json() const;
};

// Index row of the mixture at inclusion fraction f: `inclusion` is material_b's
// row, `host` material_a's, of equal length (one value per grid wavelength).
qv::vec<Nk> mix_row(const MixRule& rule, std::span<const Nk> inclusion, std::span<const Nk> host, double f);
// The same row written into `out` (of the rows' common length); `eps` is
// working space of that length.
void mix_into(const MixRule& rule, std::span<const Nk> inclusion, std::span<const Nk> host, double f,
              std::span<Nk> eps, std::span<Nk> out);

}  // namespace qv::structure
