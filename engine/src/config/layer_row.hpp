// `LayerRow`: the configuration record of one coating layer, the JSON face of
// a core `Layer`. Read strictly (object by key or array by position, with the
// record texts of core/json/input.hpp) from a parsed value or from JSON text;
// reading judges only JSON kinds and integer ranges, `validate` the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "structure/gradient.hpp"

namespace qv::config {

struct LayerRow {
    qv::str material_code;
    double thickness_nm = 0.0;
    bool coherent = true;
    double roughness_nm = 0.0;
    std::int32_t rough_type = 0;   // RoughnessType code, judged by validate
    bool inhomogen = false;
    double inh_delta = 0.1;
    bool interface = false;
    double interface_thickness_nm = 0.0;
    bool optimize = true;
    bool needle = true;
    std::int32_t layer_type = 1;   // LayerType code, judged by validate
    std::optional<structure::GradientSpec> gradient;

    bool operator==(const LayerRow&) const = default;

    static Result<LayerRow> read(json::Input& in);
    static Result<LayerRow> from_json(const json::Value& v);
    // An array of rows ("a sequence"); the first failing row's text, no index.
    static Result<qv::vec<LayerRow>> read_list(json::Input& in);

    // All 13 keys; a non-finite float as null, an absent gradient as null.
    Result<json::Value> to_json() const;
    // The first failing check's text.
    Status validate() const;
};

}  // namespace qv::config
