/*
 * Reads, writes and checks the JSON form of one layer row. Reading maps each field index of
 * kFields to its member through a switch whose case numbers follow kFields' order; index 12, the
 * last, reaches the default branch and reads the optional gradient. to_json writes all thirteen
 * keys and can fail only through the gradient's own writer. validate runs value checks in a fixed
 * order and returns the text of the first one that fails.
 */
#include "config/layer_row.hpp"

#include <string_view>

#include "config/record_list.hpp"
#include "core/format.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace {

// A key's position is its case number in read's switch.
constexpr std::string_view kFields[] = {
    "material_code", "thickness_nm", "coherent",  "roughness_nm",           "rough_type", "inhomogen", "inh_delta",
    "interface",     "interface_thickness_nm",    "optimize",               "needle",     "layer_type", "gradient",
};
constexpr json::Record kRecord{"LayerRow", kFields, 2};

}  // namespace

Result<LayerRow> LayerRow::read(json::Input& in) {
    LayerRow row;
    QV_TRY(in.record(kRecord, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(row.material_code, v.string()); break; }
            case 1: { QV_ASSIGN_OR_RETURN(row.thickness_nm, v.f64()); break; }
            case 2: { QV_ASSIGN_OR_RETURN(row.coherent, v.boolean()); break; }
            case 3: { QV_ASSIGN_OR_RETURN(row.roughness_nm, v.f64()); break; }
            case 4: { QV_ASSIGN_OR_RETURN(row.rough_type, v.i32()); break; }
            case 5: { QV_ASSIGN_OR_RETURN(row.inhomogen, v.boolean()); break; }
            case 6: { QV_ASSIGN_OR_RETURN(row.inh_delta, v.f64()); break; }
            case 7: { QV_ASSIGN_OR_RETURN(row.interface, v.boolean()); break; }
            case 8: { QV_ASSIGN_OR_RETURN(row.interface_thickness_nm, v.f64()); break; }
            case 9: { QV_ASSIGN_OR_RETURN(row.optimize, v.boolean()); break; }
            case 10: { QV_ASSIGN_OR_RETURN(row.needle, v.boolean()); break; }
            case 11: { QV_ASSIGN_OR_RETURN(row.layer_type, v.i32()); break; }
            // Only index 12, "gradient", reaches here.
            default: { QV_ASSIGN_OR_RETURN(row.gradient, structure::GradientSpec::read_optional(v)); break; }
        }
        return Status::success();
    }));
    return row;
}

Result<LayerRow> LayerRow::from_json(const json::Value& v) {
    json::Input in(v);
    return read(in);
}

Result<qv::vec<LayerRow>> LayerRow::read_list(json::Input& in) { return read_records<LayerRow>(in); }

// Returns a Result only because the gradient's writer can fail.
Result<json::Value> LayerRow::to_json() const {
    json::Value out = json::Value::object();
    out.set("material_code", material_code);
    out.set("thickness_nm", thickness_nm);
    out.set("coherent", coherent);
    out.set("roughness_nm", roughness_nm);
    out.set("rough_type", rough_type);
    out.set("inhomogen", inhomogen);
    out.set("inh_delta", inh_delta);
    out.set("interface", interface);
    out.set("interface_thickness_nm", interface_thickness_nm);
    out.set("optimize", optimize);
    out.set("needle", needle);
    out.set("layer_type", layer_type);
    if (gradient) {
        QV_ASSIGN_OR_RETURN(json::Value g, gradient->to_json());
        out.set("gradient", std::move(g));
    } else {
        // An absent gradient is still written, as an explicit null.
        out.set("gradient", json::Value());
    }
    return out;
}

Status LayerRow::validate() const {
    // Written as !(x > 0) so that NaN is refused along with zero and negatives.
    if (!(thickness_nm > 0.0)) return Error("thickness_nm must be > 0.");
    if (roughness_nm < 0.0) return Error("roughness_nm must be >= 0.");
    // The code is judged by the enum conversion, and its message is passed on with a prefix.
    if (auto rt = structure::roughness_type_from_i32(rough_type); !rt.ok())
        return Error("rough_type: " + rt.error().message);
    // The negated range test also refuses NaN.
    if (!(inh_delta >= 0.0 && inh_delta <= 1.0)) return Error("inh_delta must be in [0, 1].");
    if (interface_thickness_nm < 0.0) return Error("interface_thickness_nm must be >= 0.");
    if (layer_type < 0 || layer_type > 2) return Error(qv::format("layer_type must be 0, 1 or 2 (got {}).", layer_type));
    if (gradient) {
        // Warnings are skipped; the first issue that is not a warning supplies the returned
        // message.
        for (const structure::ValidationIssue& issue : gradient->issues())
            if (!issue.warning) return Error(issue.message);
    }
    return Status::success();
}

}  // namespace qv::config
