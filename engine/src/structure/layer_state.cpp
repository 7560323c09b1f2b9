/*
 * Converts a `Layer` to and from its JSON state map. `layer_to_state` writes every scalar field,
 * with enum fields as integer codes; "gradient" is added only when present and "inh_mode" only
 * when it is not Fixed. `layer_from_state` checks the schema version and then requires each scalar
 * key through typed helpers that name the key on failure. The optional "gradient" and "inh_mode"
 * keys are read only when present and not null; otherwise the `Layer` defaults stand.
 */
#include "structure/layer_state.hpp"

#include <cstdint>
#include <limits>

#include "core/format.hpp"
#include "core/json/schema.hpp"
#include "structure/state_version.hpp"

namespace qv::structure {

namespace {

// One message covers both an absent key and a non-number, e.g. "Layer: 'thickness'
// missing/non-numeric".
Result<double> number_key(const json::Value& m, std::string_view key) {
    const json::Value* v = m.find(key);
    const std::optional<double> x = v ? v->number() : std::nullopt;
    if (!x) return Error(format("Layer: '{}' missing/non-numeric", key));
    return *x;
}

// Same absent-or-wrong-type message, for booleans.
Result<bool> bool_key(const json::Value& m, std::string_view key) {
    const json::Value* v = m.find(key);
    const std::optional<bool> b = v ? v->boolean() : std::nullopt;
    if (!b) return Error(format("Layer: '{}' missing/non-bool", key));
    return *b;
}

// An integer code, from a JSON integer only; the whole 64-bit value goes to
// the code check (nothing is narrowed).
Result<std::int64_t> code_key(const json::Value& m, std::string_view key) {
    const json::Value* v = m.find(key);
    if (v != nullptr) {
        // Negative integers come through `neg_int`; non-negative ones come through `uint` and are
        // accepted only up to INT64_MAX. A value of 2^63 is therefore reported as
        // missing/non-integer instead of wrapping to a negative code.
        if (auto n = v->neg_int()) return *n;
        if (auto u = v->uint()) {
            if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(*u);
            }
        }
    }
    return Error(format("Layer: '{}' missing/non-integer", key));
}

}  // namespace

// Keys are inserted in this order. Serialising the gradient is the only step that can fail, and
// its error is passed on unchanged.
Result<json::Value> layer_to_state(const Layer& l) {
    json::Value m = json::Value::object();
    m.set("schema_version", STATE_SCHEMA_VERSION);
    m.set("material_name", l.material_name);
    m.set("thickness", l.thickness);
    m.set("coherent", l.coherent);
    m.set("inhomogen", l.inhomogen);
    m.set("rough_type", code_of(l.rough_type));
    m.set("inh_delta", l.inh_delta);
    m.set("roughness", l.roughness);
    m.set("interface", l.interface);
    m.set("interface_thickness", l.interface_thickness);
    m.set("optimize", l.optimize);
    m.set("needle", l.needle);
    m.set("layer_type", code_of(l.layer_type));
    if (l.gradient) {
        QV_ASSIGN_OR_RETURN(json::Value g, l.gradient->to_json());
        m.set("gradient", std::move(g));
    }
    // Fixed is the default mode, so leaving it out reads back as the same value.
    if (!l.inh_mode.is_fixed()) m.set("inh_mode", l.inh_mode.to_json());
    return m;
}

Result<Layer> layer_from_state(const json::Value& m) {
    QV_TRY(check_state_version("Layer", m));
    // Starts from a default `Layer`; only gradient and `inh_mode` can keep their defaults, because
    // every other field is required below.
    Layer l;
    const json::Value* name = m.find("material_name");
    // `string()` is dereferenced only after `is_string` confirms the type.
    if (name == nullptr || !name->is_string()) return Error("Layer: 'material_name' missing/non-string");
    l.material_name.assign(name->string()->data(), name->string()->size());
    QV_ASSIGN_OR_RETURN(l.thickness, number_key(m, "thickness"));
    QV_ASSIGN_OR_RETURN(l.coherent, bool_key(m, "coherent"));
    QV_ASSIGN_OR_RETURN(l.inhomogen, bool_key(m, "inhomogen"));
    {
        // The code is read as int64 and then checked by `roughness_type_from_i64`, so an unknown
        // code fails; the same pattern is used for "layer_type".
        QV_ASSIGN_OR_RETURN(const std::int64_t code, code_key(m, "rough_type"));
        QV_ASSIGN_OR_RETURN(l.rough_type, roughness_type_from_i64(code));
    }
    QV_ASSIGN_OR_RETURN(l.inh_delta, number_key(m, "inh_delta"));
    QV_ASSIGN_OR_RETURN(l.roughness, number_key(m, "roughness"));
    QV_ASSIGN_OR_RETURN(l.interface, bool_key(m, "interface"));
    QV_ASSIGN_OR_RETURN(l.interface_thickness, number_key(m, "interface_thickness"));
    QV_ASSIGN_OR_RETURN(l.optimize, bool_key(m, "optimize"));
    QV_ASSIGN_OR_RETURN(l.needle, bool_key(m, "needle"));
    {
        QV_ASSIGN_OR_RETURN(const std::int64_t code, code_key(m, "layer_type"));
        QV_ASSIGN_OR_RETURN(l.layer_type, layer_type_from_i64(code));
    }
    // A null "gradient" counts as absent and leaves the layer without a gradient.
    if (const json::Value* g = m.find("gradient"); g != nullptr && !g->is_null()) {
        auto spec = GradientSpec::deserialize(*g);
        // Gradient errors are wrapped with "Layer: bad 'gradient': ", whereas `inh_mode` errors
        // below are passed on unchanged.
        if (!spec.ok()) return Error(format("Layer: bad 'gradient': {}", spec.error().message));
        l.gradient = std::move(spec).value();
    }
    if (const json::Value* im = m.find("inh_mode"); im != nullptr && !im->is_null()) {
        QV_ASSIGN_OR_RETURN(l.inh_mode, InhMode::deserialize(*im));
    }
    return l;
}

}  // namespace qv::structure
