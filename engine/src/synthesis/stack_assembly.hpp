// A design stack from films whose materials the caller has already evaluated
// on the grid: one structure layer per film, every index row registered under
// its material name, the layers' own checks gated, then the structure road
// (DesignStack::from_design).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "structure/gradient.hpp"
#include "synthesis/design_stack.hpp"

namespace qv::synthesis {

// The gradient of an evaluated film: its host must be the film's own name;
// the mixed-in material's row comes with it.
struct ArrayGradient {
    std::string material_a;
    std::string material_b;
    NkRow nk_b;
    structure::GradientMode mode;
    std::optional<std::uint32_t> sublayers;
    structure::MixRule ema;
};

struct ArrayFilm {
    std::string name;
    NkRow nk;
    double d_nm = 0.0;
    double roughness = 0.0;
    std::int32_t rough_type = 0;
    bool inhomogen = false;
    double inh_delta = 0.0;
    bool interface = false;
    double interface_thickness = 0.0;
    bool optimize = true;
    bool needle = true;
    std::optional<ArrayGradient> gradient;
    bool coherent = true;
};

// The stack and the warnings: the films' own first, then from_design's.
Result<BuiltStack> assemble_stack(std::string_view ambient_name, NkRow ambient_nk, std::string_view substrate_name,
                                  NkRow substrate_nk, std::span<const ArrayFilm> films,
                                  const structure::expansion::GroupMap& groups, std::span<const double> wavelengths_nm);

// The boundary row of a design: the name and index, 0 nm, coherent, no
// roughness, neither optimised nor a needle host.
LayerSpec fixed_spec(std::string_view name, NkRow nk);

}  // namespace qv::synthesis
