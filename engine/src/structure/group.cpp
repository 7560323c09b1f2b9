/*
 * Reads and writes ErrorParams as JSON, validates a group's factors and optimisation mask, and
 * maps error channels to a group's law and parameters, or from their names. field_ptr ties each
 * position in kParamFields to one ErrorParams member, so read and to_json share a single ordering
 * and the two tables must change together.
 */
#include "structure/group.hpp"

#include "core/format.hpp"

namespace qv::structure {

namespace {

constexpr std::string_view kParamFields[] = {"abs_mean_delta_g", "abs_std_dev",  "rel_mean_delta_g",
                                             "rel_std_dev",      "abs_mean_delta_h", "abs_variance",
                                             "rel_mean_delta_h", "rel_variance"};
// Eight fields are expected; keys outside them are passed over.
constexpr json::Record kParams{"ErrorParams", kParamFields, 8, json::Unknown::Skip};

// i must lie in [0, 8), the positions of kParamFields.
double* field_ptr(ErrorParams& p, std::size_t i) {
    double* fields[] = {&p.abs_mean_delta_g, &p.abs_std_dev,      &p.rel_mean_delta_g, &p.rel_std_dev,
                        &p.abs_mean_delta_h, &p.abs_variance,     &p.rel_mean_delta_h, &p.rel_variance};
    return fields[i];
}

}  // namespace

Result<ErrorParams> ErrorParams::read(json::Input& in) {
    ErrorParams p;
    QV_TRY(in.record(kParams, [&](std::size_t f, json::Input& v) -> Status {
        // A non-numeric value stops the read and returns its error.
        QV_ASSIGN_OR_RETURN(*field_ptr(p, f), v.f64());
        return {};
    }));
    return p;
}

Result<ErrorParams> ErrorParams::deserialize(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

json::Value ErrorParams::to_json() const {
    json::Value out = json::Value::object();
    // field_ptr takes a non-const reference, so the const object is copied before its fields are
    // read.
    ErrorParams copy = *this;
    for (std::size_t i = 0; i < 8; ++i) out.set(kParamFields[i], *field_ptr(copy, i));
    return out;
}

Issues Group::validate() const {
    Issues out;
    // Written as !(x >= 0) so NaN is refused while zero is accepted; the same form is used for
    // n_factor and k_factor.
    if (!(thick_factor >= 0.0)) {
        out.push_back(ValidationIssue::blocking(
            format("Group '{}': thick_factor {} < 0 (NaN counts as invalid).", group_name, thick_factor)));
    }
    if (!(n_factor >= 0.0)) {
        out.push_back(ValidationIssue::blocking(
            format("Group '{}': n_factor {} < 0 (no negative-index media).", group_name, n_factor)));
    }
    if (!(k_factor >= 0.0)) {
        out.push_back(
            ValidationIssue::blocking(format("Group '{}': k_factor {} < 0 (no gain media).", group_name, k_factor)));
    }
    // At most one issue is added, however many entries are neither 0 nor 1.
    for (const std::int32_t m : optimization_mask) {
        if (m != 0 && m != 1) {
            out.push_back(ValidationIssue::blocking(
                format("Group '{}': optimization_mask must be 7 binary entries (see OptMask).", group_name)));
            break;
        }
    }
    return out;
}

// Every enumerator has a case; the throw is reached only for a Channel value outside the enum,
// such as one cast from an integer.
ErrorType& Group::error_type(Channel c) {
    switch (c) {
        case Channel::Thickness: return thickness_error_type;
        case Channel::N: return n_error_type;
        case Channel::K: return k_error_type;
        case Channel::Roughness: return roughness_error_type;
        case Channel::InhDelta: return inh_delta_error_type;
        case Channel::Interface: return interface_error_type;
    }
    throw InternalError("Group::error_type: channel out of range");
}

ErrorParams& Group::error_params(Channel c) {
    switch (c) {
        case Channel::Thickness: return thickness_error_params;
        case Channel::N: return n_error_params;
        case Channel::K: return k_error_params;
        case Channel::Roughness: return roughness_error_params;
        case Channel::InhDelta: return inh_delta_error_params;
        case Channel::Interface: return interface_error_params;
    }
    throw InternalError("Group::error_params: channel out of range");
}

// Exact, case-sensitive match: "Thickness" gives no channel.
std::optional<Channel> channel_from_name(std::string_view name) {
    if (name == "thickness") return Channel::Thickness;
    if (name == "n") return Channel::N;
    if (name == "k") return Channel::K;
    if (name == "roughness") return Channel::Roughness;
    if (name == "inh_delta") return Channel::InhDelta;
    if (name == "interface") return Channel::Interface;
    return std::nullopt;
}

}  // namespace qv::structure
