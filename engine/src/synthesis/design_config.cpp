/*
 * Turns parts of a design request's configuration into design-stack inputs. It applies flag maps
 * to a structure layer, checking each value's JSON kind before writing a field. It looks up
 * evaluated index rows by material key, builds fixed half-space rows from the library or from a
 * default index, and collects the materials of pinned graded films. The helpers in the anonymous
 * namespace each return an error naming the flag, so a bad value stops apply_flag_map at that
 * entry while the entries before it stay written to the layer.
 */
#include "synthesis/design_config.hpp"

#include <cstdint>
#include <limits>

#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::synthesis::design_config {

namespace {

// Writes `out` only when the value is a JSON boolean; otherwise the layer field keeps its value
// and the error names the flag.
Status boolean_flag(const json::Value& v, std::string_view name, bool& out) {
    const std::optional<bool> b = v.boolean();
    if (!b) return Error(qv::format("flag {} must be a boolean", qv::quoted(name)));
    out = *b;
    return Status::success();
}

Status number_flag(const json::Value& v, std::string_view name, double& out) {
    const std::optional<double> d = v.number();
    if (!d) return Error(qv::format("flag {} must be a number", qv::quoted(name)));
    out = *d;
    return Status::success();
}

// A JSON integer in the signed 32-bit range (no fraction or exponent form).
std::optional<std::int32_t> i32_of(const json::Value& v) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Non-negative integers come through uint() and are compared against hi in the unsigned type,
    // so the cast cannot wrap; 2147483648 is not taken by this branch.
    if (const auto u = v.uint(); u && *u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(*u);
    // Negative integers come through neg_int() and are bounded below by lo.
    if (const auto i = v.neg_int(); i && *i >= lo) return static_cast<std::int32_t>(*i);
    return std::nullopt;
}

}  // namespace

Status apply_flag_map(const json::Object& flags, structure::Layer& layer) {
    for (const auto& [key, value] : flags) {
        const std::string_view name = view(key);
        // Each key writes exactly one field; "roughness" and "rough_val" both write
        // layer.roughness, so with both present the one later in the map's order wins.
        if (name == "needle") QV_TRY(boolean_flag(value, name, layer.needle));
        else if (name == "coherent") QV_TRY(boolean_flag(value, name, layer.coherent));
        else if (name == "optimize") QV_TRY(boolean_flag(value, name, layer.optimize));
        else if (name == "inhomogen") QV_TRY(boolean_flag(value, name, layer.inhomogen));
        else if (name == "interface") QV_TRY(boolean_flag(value, name, layer.interface));
        else if (name == "roughness" || name == "rough_val") QV_TRY(number_flag(value, name, layer.roughness));
        else if (name == "inh_delta") QV_TRY(number_flag(value, name, layer.inh_delta));
        else if (name == "interface_thickness") QV_TRY(number_flag(value, name, layer.interface_thickness));
        else if (name == "rough_type") {
            // Two checks in turn: the value must be a 32-bit integer, then the code must name a
            // roughness type, whose converter's message is passed on.
            const std::optional<std::int32_t> code = i32_of(value);
            if (!code) return Error(qv::format("flag {} must be an integer", qv::quoted(name)));
            auto rt = structure::roughness_type_from_i32(*code);
            if (!rt.ok()) return Error(qv::format("flag {}: {}", qv::quoted(name), rt.error().message));
            layer.rough_type = rt.value();
        } else {
            // An unrecognised key is an error, so a misspelt flag cannot leave a field silently at
            // its default.
            return Error(qv::format("unknown film flag {}", qv::quoted(name)));
        }
    }
    return Status::success();
}

Result<NkRow> library_row(const LibraryTable& library, std::string_view key) {
    // The view is copied into a std::string for the lookup; the found row is returned as a copy,
    // leaving the table unchanged.
    const auto it = library.find(std::string(key));
    if (it == library.end()) return Error(qv::format("material code {} not found in library", qv::quoted(key)));
    return it->second;
}

Result<LayerSpec> half_space_spec(const LibraryTable& library, std::size_t n_wavelengths,
                                  std::span<const config::LayerRow> rows, std::string_view name,
                                  NkValue default_index) {
    NkRow row;
    // Only the first row is read; build_design refuses more than one ambient or substrate row
    // before calling here.
    if (!rows.empty()) {
        QV_ASSIGN_OR_RETURN(row, library_row(library, view(rows.front().material_code)));
    } else {
        // With no row, every wavelength gets default_index; build_design passes 1.0 for the
        // ambient and 1.52 for the substrate.
        row.assign(n_wavelengths, default_index);
    }
    return fixed_spec(name, std::move(row));
}

qv::ordered_set<std::string> background_set(std::span<const structure::Layer> layers) {
    qv::ordered_set<std::string> out;
    for (const structure::Layer& l : layers) {
        // Graded means inhomogen or carrying a gradient; only films with both optimize and needle
        // off are added, and the set holds each material once.
        const bool graded = l.inhomogen || l.gradient.has_value();
        if (graded && !l.optimize && !l.needle) out.insert(l.material_name);
    }
    return out;
}

// The same names as DesignRequest's field defaults.
std::string d_air() { return "air"; }
std::string d_sub() { return "sub"; }

}  // namespace qv::synthesis::design_config
