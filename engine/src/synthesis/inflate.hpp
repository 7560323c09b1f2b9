// Inflation: thicken single-row films by a number of quarter-wave optical
// thicknesses at a reference wavelength and refine again, to move a design
// out of a thin local minimum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"

namespace qv::synthesis {

struct InflateResult {
    double merit_before = 0.0;
    double merit_after = 0.0;
    double total_thickness_before = 0.0;
    double total_thickness_after = 0.0;
    std::uint64_t layer_count = 0;
    double addon_qwot = 0.0;
    double reference_wavelength = 0.0;
};

// Each film whose span has a one-row bulk and which is being optimised gets
// addon_qwot * reference_wl / (4 n) nm, n its real index at the grid
// wavelength nearest reference_wl; with max_layers below the number of such
// films only the max_layers whose thickening alone gives the lowest merits.
Result<InflateResult> inflate_design(SmatrixContext& ctx, DesignStack& stack, std::span<const double> wavelengths_nm,
                                     std::optional<std::uint64_t> max_layers, double addon_qwot, double reference_wl);

}  // namespace qv::synthesis
