/*
 * Turns configuration rows into core structure objects. build_group checks the mask sizes, the
 * mask values and all six error-law codes before it constructs the group, so any rejected row
 * returns an error and no group. apply_row writes the settings in order and can stop after writing
 * some of them. spec_from_def renames the table model and writes out the defaults the evaluator
 * needs.
 */
#include "config/builders.hpp"

#include <string_view>

#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace {

json::Value table_pair(const TabData& tab) {
    // The pair is [wavelengths, values], each made into its own JSON array.
    return json::Value::array({json::Value::array_of(tab.wavelengths), json::Value::array_of(tab.values)});
}

}  // namespace

Result<structure::Group> build_group(const GroupRow& row) {
    const std::string q = qv::quoted(row.name);
    // Messages name the group through qv::quoted.
    if (row.error_mask.size() != 6) return Error(qv::format("group {}: error_mask needs 6 entries", q));
    if (row.optimization_mask.size() != 7) return Error(qv::format("group {}: optimization_mask needs 7 binary entries", q));
    for (std::int32_t x : row.optimization_mask)
        if (x != 0 && x != 1) return Error(qv::format("group {}: optimization_mask must be binary", q));
    // All six codes are converted up front, so a bad code returns before any group field is set.
    std::array<structure::ErrorType, 6> types{};
    for (std::size_t i = 0; i < 6; ++i) {
        auto t = structure::error_type_from_i32(row.error_types[i]);
        if (!t.ok()) return Error(qv::format("group {}: {}", q, t.error().message));
        types[i] = t.value();
    }
    structure::Group g{std::string(row.name.data(), row.name.size())};
    g.thick_factor = row.thick_factor;
    g.thick_summand = row.thick_summand;
    g.n_factor = row.n_factor;
    g.k_factor = row.k_factor;
    g.inh_delta_summand = row.inh_delta_summand;
    g.roughness_summand = row.roughness_summand;
    g.interface_summand = row.interface_summand;
    // The masks passed the size checks above, so 6 and 7 entries are copied.
    std::copy(row.error_mask.begin(), row.error_mask.end(), g.error_mask.begin());
    std::copy(row.optimization_mask.begin(), row.optimization_mask.end(), g.optimization_mask.begin());
    // codes: thickness, n, k, inh_delta, roughness, interface
    g.thickness_error_type = types[0];
    g.n_error_type = types[1];
    g.k_error_type = types[2];
    g.inh_delta_error_type = types[3];
    g.roughness_error_type = types[4];
    g.interface_error_type = types[5];
    // parameters: thickness, inh_delta, roughness, interface, n, k
    g.thickness_error_params = row.error_params[0].to_core();
    g.inh_delta_error_params = row.error_params[1].to_core();
    g.roughness_error_params = row.error_params[2].to_core();
    g.interface_error_params = row.error_params[3].to_core();
    g.n_error_params = row.error_params[4].to_core();
    g.k_error_params = row.error_params[5].to_core();
    return g;
}

Status apply_row(const LayerRow& row, structure::Layer& layer) {
    layer.coherent = row.coherent;
    // Roughness and interface thickness are taken from the row's nanometre fields unchanged.
    layer.roughness = row.roughness_nm;
    auto rt = structure::roughness_type_from_i32(row.rough_type);
    // coherent and roughness are already written when this fails, so the layer is left partly
    // updated.
    if (!rt.ok()) return Error("rough_type: " + rt.error().message);
    layer.rough_type = rt.value();
    layer.inh_delta = row.inh_delta;
    layer.interface_thickness = row.interface_thickness_nm;
    layer.inhomogen = row.inhomogen;
    layer.interface = row.interface;
    layer.optimize = row.optimize;
    layer.needle = row.needle;
    layer.gradient = row.gradient;
    return Status::success();
}

Result<structure::specs::MaterialSpec> spec_from_def(const MaterialDef& def) {
    structure::specs::MaterialSpec spec;
    // Only the exact string "TableMaterial" is renamed; any other model, "Table" included, passes
    // through as is.
    spec.model = def.model == "TableMaterial" ? qv::str("Table") : def.model;
    spec.params = def.params;
    const std::string_view model(spec.model.data(), spec.model.size());
    if (model == "Table") {
        // n_data is required and k_data is optional; each table that is present replaces any
        // parameter of the same name.
        if (!def.n_data) return Error("TableMaterial requires n_data");
        spec.params.insert_or_assign(qv::str("n_data"), table_pair(*def.n_data));
        if (def.k_data) spec.params.insert_or_assign(qv::str("k_data"), table_pair(*def.k_data));
    } else if (model == "Sellmeier" || model == "SellmeierUrbach") {
        // The third term pair is optional (0 when absent or not a number), as
        // validation reads it; the evaluator wants it written out.
        for (const char* key : {"B3", "C3"}) {
            auto it = spec.params.find(std::string_view(key));
            if (it == spec.params.end()) spec.params.insert_or_assign(qv::str(key), json::Value(0.0));
            else if (!it->second.is_number()) it->second = json::Value(0.0);
        }
    }
    // Models other than Table and the two Sellmeier forms keep their parameters unchanged.
    return spec;
}

}  // namespace qv::config
