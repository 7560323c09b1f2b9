// `Layer`: one row of a coating (a film, or the ambient or substrate
// half-space) as a plain value; copies share nothing. Its property checks
// judge one layer alone, without a provider, a grid or a group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "structure/enums.hpp"
#include "structure/gradient.hpp"
#include "structure/validation.hpp"

namespace qv::structure {

struct Layer {
    double thickness = 1.0;  // nm
    std::string material_name;
    bool coherent = true;    // false: the solver treats the row as incoherent
    bool inhomogen = false;  // single-material index drift through the depth
    double inh_delta = 0.1;  // strength d of that drift (index scaled 1 - d/2 .. 1 + d/2)
    RoughnessType rough_type = RoughnessType::None;
    double roughness = 0.0;  // nm
    bool interface = false;  // carries an interface row mixed with its neighbour
    double interface_thickness = 0.0;  // nm, taken out of the film at expansion
    bool optimize = true;    // thickness free in optimisation
    bool needle = true;      // needle insertion allowed inside
    LayerType layer_type = LayerType::Film;
    std::optional<GradientSpec> gradient;
    InhMode inh_mode;        // Fixed unless set

    bool operator==(const Layer&) const = default;

    // The checks of one layer, each message "{context}: {text}", in check order.
    Issues property_issues(std::string_view context) const;
    // Grading strength d of the inhomogeneous profile: inh_delta (Fixed), or
    // min(rate T / ref_thickness, cap) with a NaN operand passed over.
    double inh_strength() const;
};

// Number of sub-layers of an inhomogeneous film of declared thickness T and
// strength d: N = trunc(ceil(T^0.4) (d / 0.1 x 0.5 + 1)) + 1, the product held
// to [0, 2^32 - 1] (NaN -> 0), and 1 when T is not > 0 or the product
// saturates. The count a layer expands into (before any cap on rows).
std::uint64_t inh_sublayer_count(double thickness, double strength);

// Sub-layers of the layer's profile: 1 unless `inhomogen` is set.
std::uint64_t sub_layer_count(const Layer& layer);

}  // namespace qv::structure
