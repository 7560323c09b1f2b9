// Builders from configuration records to core objects: a group row into a
// core `Group`, a layer row's settings onto a core `Layer`, a material
// definition into a core `MaterialSpec`.
#pragma once

#include "config/group_row.hpp"
#include "config/layer_row.hpp"
#include "config/material_def.hpp"
#include "core/result.hpp"
#include "structure/group.hpp"
#include "structure/layer.hpp"
#include "structure/specs.hpp"

namespace qv::config {

// Masks and error-law codes checked (texts without a final full stop, unlike
// GroupRow::validate); factors are left to the group's own validation.
Result<structure::Group> build_group(const GroupRow& row);

// Every setting but the material, the thickness and the layer type (the
// caller's business). May leave the layer partly written on failure.
Status apply_row(const LayerRow& row, structure::Layer& layer);

// "TableMaterial" becomes "Table", whose tables move into the parameters as
// [wavelengths, values] pairs. A Sellmeier term pair that validation lets
// default to 0 is written as 0, so a definition MaterialDef::validate accepts
// also evaluates.
Result<structure::specs::MaterialSpec> spec_from_def(const MaterialDef& def);

}  // namespace qv::config
