// Tabulated and constant materials.
//   table_nk:    n (and optionally k) given on an ascending wavelength grid,
//                looked up by linear interpolation, clamped to the end values
//                outside the grid, then scaled by n_factor and k_factor;
//   konstant_nk: the same n + ik at every wavelength.
// Both run on the calling thread: a lookup costs less than the pool's hand-off.
#pragma once

#include <optional>
#include <span>

#include "core/result.hpp"
#include "materials/common.hpp"

namespace qv::materials::table {

// Preconditions (internal error when broken, in this order): at least 2 grid
// points; n_vals and k_vals (when given) exactly as long as the grid. A grid
// that is not strictly increasing (a NaN included) is refused with an error
// text: a lookup on it would silently return one end value everywhere. A NaN
// wavelength has no interval on the grid and ends in an internal error.
Status table_nk(std::span<const double> wavelength_nm, std::span<const double> grid_wl,
                std::span<const double> n_vals, std::optional<std::span<const double>> k_vals, double n_factor,
                double k_factor, std::span<Nk> out);

void konstant_nk(std::span<const double> wavelength_nm, double n, double k, std::span<Nk> out);

}  // namespace qv::materials::table
