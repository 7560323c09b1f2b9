// The layer state map: the persisted form of one `Layer` as a JSON object,
//   {"schema_version": 2, "material_name", "thickness", "coherent", "inhomogen",
//    "rough_type", "inh_delta", "roughness", "interface", "interface_thickness",
//    "optimize", "needle", "layer_type", "gradient"?, "inh_mode"?}
// "gradient" is written only when the layer has one, "inh_mode" only for
// RateCapped. Read leniently: unknown keys are passed over, the listed keys
// are read in the order above and the first fault is reported.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "structure/layer.hpp"

namespace qv::structure {

// Fails only when the gradient's mixing rule holds a non-finite setting.
Result<json::Value> layer_to_state(const Layer& layer);
Result<Layer> layer_from_state(const json::Value& state);

}  // namespace qv::structure
