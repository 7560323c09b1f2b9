// The pieces of a design request's build that turn its configuration into
// design-stack rows: fixed half-space rows, per-film flag maps, the library
// lookup by material key, and the background set of graded films whose
// profiles the design stack keeps.
#pragma once

#include <complex>
#include <span>
#include <string>
#include <string_view>

#include "config/layer_row.hpp"
#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "structure/layer.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/stack_assembly.hpp"

namespace qv::synthesis::design_config {

// Material key (code, else name) -> index row on the request's grid.
using LibraryTable = qv::hash_map<std::string, NkRow>;

// Per-film overrides applied in key order; the first bad entry stops (earlier
// entries stay applied). Flags: needle, coherent, optimize, inhomogen,
// interface (booleans); roughness, rough_val, inh_delta, interface_thickness
// (numbers); rough_type (a 32-bit integer code).
Status apply_flag_map(const json::Object& flags, structure::Layer& layer);

// A copy of the key's row, or "material code {} not found in library".
Result<NkRow> library_row(const LibraryTable& library, std::string_view key);

// A half-space row named `name` (a fixed row, stack_assembly.hpp): the library row of the (at most one) row's
// material code, else `default_index` at every grid wavelength.
Result<LayerSpec> half_space_spec(const LibraryTable& library, std::size_t n_wavelengths,
                                  std::span<const config::LayerRow> rows, std::string_view name,
                                  NkValue default_index);

// Materials of the graded films (inhomogen or a gradient) that are pinned
// (optimize and needle both off), each once.
qv::ordered_set<std::string> background_set(std::span<const structure::Layer> layers);

// Defaults of a design request's "ambient_name" and "substrate_name".
std::string d_air();
std::string d_sub();

}  // namespace qv::synthesis::design_config
