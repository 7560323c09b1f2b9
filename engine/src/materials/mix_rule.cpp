/*
 * Reads and writes MixRule in its externally tagged JSON form. read dispatches on the variant's
 * position in kVariants, fills the matching struct from its fields (or requires a field-less body)
 * and stores it. to_json goes the other way and refuses non-finite settings before any field is
 * written. name() relies on the Rule alternatives and kVariants sharing one order.
 */
#include "materials/mix_rule.hpp"

#include <cmath>
#include <string_view>

#include "core/format.hpp"

namespace qv::materials {

namespace {

// The index of each name must equal the index of its alternative in MixRule::Rule, since name()
// and read both translate between them by position.
constexpr std::string_view kVariants[] = {"Bruggeman", "MaxwellGarnett", "Looyenga",
                                          "Lichtenecker", "MoriTanaka", "PowerLaw"};
constexpr json::Enum kMixRule{"MixRule", kVariants};
constexpr std::string_view kBruggemanFields[] = {"max_iter", "tol"};
constexpr std::string_view kMoriTanakaFields[] = {"l"};
constexpr std::string_view kPowerLawFields[] = {"alpha"};

// The one-field variants: reads the field into `value`.
Status read_single(json::Variant& body, std::span<const std::string_view> fields, double& value) {
    // One field is expected, so the field index passed to the callback is ignored.
    return body.fields(fields, 1, [&](std::size_t, json::Input& v) -> Status {
        QV_ASSIGN_OR_RETURN(value, v.f64());
        return {};
    });
}

Status require_finite(std::string_view variant, std::string_view field, double v) {
    if (std::isfinite(v)) return {};
    return Error(format("cannot write mixing rule {}: {} = {} is not finite, and JSON has no number for it",
                        variant, field, v));
}

}  // namespace

std::string_view MixRule::name() const { return kVariants[rule.index()]; }

Result<MixRule> MixRule::read(json::Input& in) {
    MixRule out;
    QV_TRY(in.variant(kMixRule, [&](std::size_t idx, json::Variant& body) -> Status {
        switch (idx) {
            case 0: {
                Bruggeman b{};
                // f follows kBruggemanFields: 0 is max_iter, read as an unsigned integer, and 1 is
                // tol.
                QV_TRY(body.fields(kBruggemanFields, 2, [&](std::size_t f, json::Input& v) -> Status {
                    if (f == 0) {
                        QV_ASSIGN_OR_RETURN(b.max_iter, v.usize());
                    } else {
                        QV_ASSIGN_OR_RETURN(b.tol, v.f64());
                    }
                    return {};
                }));
                out.rule = b;
                return {};
            }
            // A field-less variant must carry no settings.
            case 1: out.rule = MaxwellGarnett{}; return body.unit();
            case 2: out.rule = Looyenga{}; return body.unit();
            case 3: out.rule = Lichtenecker{}; return body.unit();
            case 4: {
                MoriTanaka m{};
                QV_TRY(read_single(body, kMoriTanakaFields, m.l));
                out.rule = m;
                return {};
            }
            // Index 5, PowerLaw, is the only one left.
            default: {
                PowerLaw p{};
                QV_TRY(read_single(body, kPowerLawFields, p.alpha));
                out.rule = p;
                return {};
            }
        }
    }));
    return out;
}

Result<MixRule> MixRule::deserialize(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<json::Value> MixRule::to_json() const {
    const std::string_view variant = name();
    json::Value fields = json::Value::object();
    // Settings are checked before anything is set, so a refused value returns the error alone.
    if (const auto* b = std::get_if<Bruggeman>(&rule)) {
        QV_TRY(require_finite(variant, "tol", b->tol));
        fields.set("max_iter", b->max_iter);
        fields.set("tol", b->tol);
    } else if (const auto* m = std::get_if<MoriTanaka>(&rule)) {
        QV_TRY(require_finite(variant, "l", m->l));
        fields.set("l", m->l);
    } else if (const auto* p = std::get_if<PowerLaw>(&rule)) {
        QV_TRY(require_finite(variant, "alpha", p->alpha));
        fields.set("alpha", p->alpha);
    } else {
        return json::Value(variant);  // a variant without fields: its bare name
    }
    // For example {"PowerLaw": {"alpha": 0.5}}.
    json::Value tagged = json::Value::object();
    tagged.set(variant, std::move(fields));
    return tagged;
}

}  // namespace qv::materials
