/*
 * Reads and writes the JSON forms of gradient modes, inhomogeneity modes and gradient specs,
 * checks a spec before expansion, and mixes two index rows by an effective-medium rule. Each
 * reader hands json::Input a name table and a callback that receives a variant or field index in
 * that table's order, so the tables below and the branches that consume the indices must change
 * together. expansion_error returns the first blocking finding and issues wraps it with a sublayer
 * warning. mix_row allocates the buffers that mix_into fills after checking their lengths,
 * dispatching on the rule and converting permittivity to n, k.
 */
#include "structure/gradient.hpp"

#include <cmath>
#include <string_view>

#include "core/format.hpp"
#include "core/internal_error.hpp"
#include "materials/ema.hpp"

namespace qv::structure {

namespace {

// Variant index 0 is FixedSpan and 1 is RateCapped; GradientMode::read branches on exactly these
// positions.
constexpr std::string_view kModeVariants[] = {"FixedSpan", "RateCapped"};
constexpr json::Enum kGradientMode{"GradientMode", kModeVariants};
constexpr std::string_view kFixedSpanFields[] = {"f_start", "f_end"};
// Positions match the aggregate order of RateCapped, so v[0]..v[4] land in f_start, rate,
// ref_thickness, f_min, f_max.
constexpr std::string_view kGradRateFields[] = {"f_start", "rate", "ref_thickness", "f_min", "f_max"};

constexpr std::string_view kInhVariants[] = {"Fixed", "RateCapped"};
constexpr json::Enum kInhMode{"InhMode", kInhVariants};
// Positions match InhMode::RateCapped's members: rate, ref_thickness, cap.
constexpr std::string_view kInhRateFields[] = {"rate", "ref_thickness", "cap"};

constexpr std::string_view kShapeVariants[] = {"Linear"};
constexpr json::Enum kProfileShape{"ProfileShape", kShapeVariants};

// The switch in GradientSpec::read uses these indices; the trailing shape and sublayers correspond
// to the optional entries of the array form.
constexpr std::string_view kSpecFields[] = {"material_a", "material_b", "ema", "mode", "shape", "sublayers"};
constexpr json::Record kSpec{"GradientSpec", kSpecFields, 4};

// Reads the body of a variant whose fields are all numbers into `out` (in
// field order); keys outside the fields are passed over.
Status read_numbers(json::Variant& body, std::span<const std::string_view> names, double* out) {
    // Each value goes to out[f], where f is its position in `names`; callers zero-initialise
    // `out`, and a non-numeric value ends the read with its error.
    return body.fields(
        names, names.size(),
        [&](std::size_t f, json::Input& v) -> Status {
            QV_ASSIGN_OR_RETURN(out[f], v.f64());
            return {};
        },
        json::Unknown::Skip);
}

// Both ends count as inside; every comparison with NaN is false, so NaN fails.
bool in_unit_interval(double f) { return f >= 0.0 && f <= 1.0; }  // NaN is outside

}  // namespace

Result<GradientMode> GradientMode::read(json::Input& in) {
    GradientMode out;
    // idx 0 is FixedSpan; any other index reaches the RateCapped branch.
    QV_TRY(in.variant(kGradientMode, [&](std::size_t idx, json::Variant& body) -> Status {
        if (idx == 0) {
            double v[2] = {};
            QV_TRY(read_numbers(body, kFixedSpanFields, v));
            out.mode = FixedSpan{v[0], v[1]};
        } else {
            double v[5] = {};
            QV_TRY(read_numbers(body, kGradRateFields, v));
            out.mode = RateCapped{v[0], v[1], v[2], v[3], v[4]};
        }
        return {};
    }));
    return out;
}

json::Value GradientMode::to_json() const {
    json::Value body = json::Value::object();
    std::string_view name;
    // Written in the tagged form {"FixedSpan": {...}} or {"RateCapped": {...}}, which read accepts
    // back.
    if (const auto* fs = std::get_if<FixedSpan>(&mode)) {
        name = "FixedSpan";
        body.set("f_start", fs->f_start);
        body.set("f_end", fs->f_end);
    } else {
        const auto& rc = std::get<RateCapped>(mode);
        name = "RateCapped";
        body.set("f_start", rc.f_start);
        body.set("rate", rc.rate);
        body.set("ref_thickness", rc.ref_thickness);
        body.set("f_min", rc.f_min);
        body.set("f_max", rc.f_max);
    }
    json::Value tagged = json::Value::object();
    tagged.set(name, std::move(body));
    return tagged;
}

Result<InhMode> InhMode::read(json::Input& in) {
    InhMode out;
    QV_TRY(in.variant(kInhMode, [&](std::size_t idx, json::Variant& body) -> Status {
        if (idx == 0) {
            out.mode = Fixed{};
            // Fixed carries no body; unit() checks that none was given, matching the bare "Fixed"
            // string that to_json writes.
            return body.unit();
        }
        double v[3] = {};
        QV_TRY(read_numbers(body, kInhRateFields, v));
        out.mode = RateCapped{v[0], v[1], v[2]};
        return {};
    }));
    return out;
}

Result<InhMode> InhMode::deserialize(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

json::Value InhMode::to_json() const {
    const auto* rc = std::get_if<RateCapped>(&mode);
    // Fixed is written as a bare string, not as a tagged object.
    if (rc == nullptr) return json::Value("Fixed");
    json::Value body = json::Value::object();
    body.set("rate", rc->rate);
    body.set("ref_thickness", rc->ref_thickness);
    body.set("cap", rc->cap);
    json::Value tagged = json::Value::object();
    tagged.set("RateCapped", std::move(body));
    return tagged;
}

std::optional<std::string> GradientSpec::expansion_error(bool inhomogen) const {
    if (inhomogen) {
        return std::string(
            "gradient and inhomogen are both set: two profile engines on one layer. Single-material drift = "
            "inhomogen alone; a mixture profile = gradient alone - set one.");
    }
    // Exact, case-sensitive comparison of the names.
    if (material_a == material_b) {
        return format(
            "gradient materials are identical ('{}'): a gradient of a material with itself is a spec bug; "
            "single-material drift is inhomogen.",
            material_a);
    }
    auto outside = [](std::string_view field, double v) {
        return format("gradient {} {} is outside [0, 1].", field, v);
    };
    if (const auto* fs = std::get_if<GradientMode::FixedSpan>(&mode.mode)) {
        if (!in_unit_interval(fs->f_start)) return outside("f_start", fs->f_start);
        if (!in_unit_interval(fs->f_end)) return outside("f_end", fs->f_end);
        // Only exact equality is degenerate; 0.3 against 0.30000001 passes.
        if (fs->f_start == fs->f_end) {
            return format(
                "gradient f_start == f_end ({}): a constant profile - the span is degenerate and merges away; "
                "use a plain layer.",
                fs->f_start);
        }
        return std::nullopt;
    }
    const auto& rc = std::get<GradientMode::RateCapped>(mode.mode);
    if (!std::isfinite(rc.rate)) return format("gradient rate {} is not finite.", rc.rate);
    // Written as !(x > 0) so that NaN, zero and negative values are all refused.
    if (!(rc.ref_thickness > 0.0)) return format("gradient ref_thickness {} must be > 0.", rc.ref_thickness);
    if (!in_unit_interval(rc.f_start)) return format("gradient f_start {} is outside [0, 1].", rc.f_start);
    if (!in_unit_interval(rc.f_min)) return outside("f_min", rc.f_min);
    if (!in_unit_interval(rc.f_max)) return outside("f_max", rc.f_max);
    // Equal bounds pass this check.
    if (rc.f_min > rc.f_max) {
        return format("gradient f_min {} > f_max {}: the cap window is empty.", rc.f_min, rc.f_max);
    }
    // Tested last, so rate 0 with f_min > f_max reports the empty window rather than the constant
    // profile.
    if (rc.rate == 0.0) {
        return std::string(
            "gradient rate 0: a constant profile - the span is degenerate and merges away; use a plain layer.");
    }
    return std::nullopt;
}

Issues GradientSpec::issues() const {
    Issues out;
    // Passing false means the gradient-plus-inhomogen conflict is never reported from here.
    if (auto err = expansion_error(false)) out.push_back(ValidationIssue::blocking(std::move(*err)));
    // An absent count gives no warning; 1 or 300 warn, 2 and 256 do not.
    if (sublayers && (*sublayers < 2 || *sublayers > 256)) {
        out.push_back(ValidationIssue::warn(format("gradient sublayers {} outside [2, 256]; clamped at expansion.",
                                                   *sublayers)));
    }
    return out;
}

Result<GradientSpec> GradientSpec::read(json::Input& in) {
    GradientSpec out;
    // f is the position in kSpecFields, so case 0 is material_a and the default case is sublayers.
    QV_TRY(in.record(kSpec, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: {
                QV_ASSIGN_OR_RETURN(auto s, v.string());
                out.material_a.assign(s.data(), s.size());
                return {};
            }
            case 1: {
                QV_ASSIGN_OR_RETURN(auto s, v.string());
                out.material_b.assign(s.data(), s.size());
                return {};
            }
            case 2: {
                QV_ASSIGN_OR_RETURN(out.ema, MixRule::read(v));
                return {};
            }
            case 3: {
                QV_ASSIGN_OR_RETURN(out.mode, GradientMode::read(v));
                return {};
            }
            case 4:
                // ProfileShape has one variant, so the index is ignored and the body must be
                // empty.
                return v.variant(kProfileShape, [&](std::size_t, json::Variant& body) -> Status {
                    out.shape = ProfileShape::Linear;
                    return body.unit();
                });
            default: {
                QV_ASSIGN_OR_RETURN(const bool is_null, v.null());
                // Null clears the count, leaving the choice of slices to the expansion; any other
                // value must read as a u32.
                if (is_null) {
                    out.sublayers.reset();
                } else {
                    QV_ASSIGN_OR_RETURN(out.sublayers, v.u32());
                }
                return {};
            }
        }
    }));
    return out;
}

Result<GradientSpec> GradientSpec::deserialize(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<std::optional<GradientSpec>> GradientSpec::read_optional(json::Input& in) {
    // Null is consumed as an absent gradient; anything else must be a full spec.
    QV_ASSIGN_OR_RETURN(const bool is_null, in.null());
    if (is_null) return std::optional<GradientSpec>();
    QV_ASSIGN_OR_RETURN(GradientSpec spec, read(in));
    return std::optional<GradientSpec>(std::move(spec));
}

Result<json::Value> GradientSpec::to_json() const {
    json::Value out = json::Value::object();
    out.set("material_a", material_a);
    out.set("material_b", material_b);
    // The only failure of this writer comes from the mixing rule's own to_json.
    QV_ASSIGN_OR_RETURN(json::Value ema_json, ema.to_json());
    out.set("ema", std::move(ema_json));
    out.set("mode", mode.to_json());
    out.set("shape", "Linear");
    out.set("sublayers", sublayers ? json::Value(*sublayers) : json::Value());
    return out;
}

namespace {

// Length of the mixed row: Bruggeman's own rule, the shorter row otherwise.
std::size_t mixed_size(const MixRule& rule, std::size_t n_inclusion, std::size_t n_host, double f) {
    return std::holds_alternative<MixRule::Bruggeman>(rule.rule)
               ? materials::ema::bruggeman_length(n_inclusion, n_host, f)
               : materials::ema::mixed_length(n_inclusion, n_host);
}

}  // namespace

void mix_into(const MixRule& rule, std::span<const Nk> inc, std::span<const Nk> hst, double f, std::span<Nk> eps,
              std::span<Nk> out) {
    namespace ema = materials::ema;
    // A length mismatch is treated as a programming error and thrown, not returned as a Status.
    if (eps.size() != out.size() || out.size() != mixed_size(rule, inc.size(), hst.size(), f)) {
        throw InternalError("mix_into: output length differs from the mixture's");
    }
    // Each branch forwards the rule's own settings (max_iter and tol, l, alpha) and writes the
    // mixture's permittivity into `eps`; the final else covers the remaining alternative, the
    // general power law.
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, MixRule::Bruggeman>) {
                ema::bruggeman(inc, hst, f, r.max_iter, r.tol, eps);
            } else if constexpr (std::is_same_v<R, MixRule::MaxwellGarnett>) {
                ema::maxwell_garnett(inc, hst, f, eps);
            } else if constexpr (std::is_same_v<R, MixRule::Looyenga>) {
                ema::looyenga(inc, hst, f, eps);
            } else if constexpr (std::is_same_v<R, MixRule::Lichtenecker>) {
                ema::lichtenecker(inc, hst, f, eps);
            } else if constexpr (std::is_same_v<R, MixRule::MoriTanaka>) {
                ema::mori_tanaka(inc, hst, f, r.l, eps);
            } else {
                ema::general_power_law(inc, hst, f, r.alpha, eps);
            }
        },
        rule.rule);
    // Converts the permittivity in `eps` into n, k in `out`, which is why both spans share one
    // length.
    ema::eps_to_nk(eps, out);
}

// Allocates fresh buffers on every call; callers that mix many slices can reuse their own buffers
// through mix_into instead.
qv::vec<Nk> mix_row(const MixRule& rule, std::span<const Nk> inclusion, std::span<const Nk> host, double f) {
    const std::size_t n = mixed_size(rule, inclusion.size(), host.size(), f);
    qv::vec<Nk> eps(n);
    qv::vec<Nk> out(n);
    mix_into(rule, inclusion, host, f, eps, out);
    return out;
}

}  // namespace qv::structure
