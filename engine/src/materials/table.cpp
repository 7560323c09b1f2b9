/*
 * Fills one n, k pair per requested wavelength, either by interpolating a validated table or by
 * repeating one constant pair.
 */
#include "materials/table.hpp"

#include "core/format.hpp"
#include "materials/kk.hpp"

namespace qv::materials::table {

Status table_nk(std::span<const double> wavelength_nm, std::span<const double> grid_wl,
                std::span<const double> n_vals, std::optional<std::span<const double>> k_vals, double n_factor,
                double k_factor, std::span<Nk> out) {
    // Broken shape preconditions throw. Only a grid that fails to increase returns an error text,
    // and that check runs before any output is written.
    check(out.size() == wavelength_nm.size(), "table_nk: output length differs from the grid");
    if (grid_wl.size() < 2) throw InternalError(format("table_nk needs at least 2 grid points, got {}", grid_wl.size()));
    if (n_vals.size() != grid_wl.size())
        throw InternalError(format("grid/n length mismatch ({} vs {})", grid_wl.size(), n_vals.size()));
    if (k_vals && k_vals->size() != grid_wl.size())
        throw InternalError(format("grid/k length mismatch ({} vs {})", grid_wl.size(), k_vals->size()));
    for (std::size_t i = 1; i < grid_wl.size(); ++i) {
        // The test is written as !(a > b) so that a NaN, which fails every comparison, is refused
        // too. For example, grid {400, 400, 500} fails at i = 1.
        if (!(grid_wl[i] > grid_wl[i - 1]))
            return Error(format("table_nk: grid_wl must be strictly increasing and free of NaN, but grid_wl[{}] = {} "
                                "does not exceed grid_wl[{}] = {}",
                                i, grid_wl[i], i - 1, grid_wl[i - 1]));
    }
    for (std::size_t j = 0; j < wavelength_nm.size(); ++j) {
        const double wl = wavelength_nm[j];
        const double n = kk::interp(grid_wl, n_vals, wl) * n_factor;
        // Without k values every k is 0. Each factor scales only its own column, after
        // interpolation.
        const double k = k_vals ? kk::interp(grid_wl, *k_vals, wl) * k_factor : 0.0;
        out[j] = {n, k};
    }
    return Status::success();
}

void konstant_nk(std::span<const double> wavelength_nm, double n, double k, std::span<Nk> out) {
    check(out.size() == wavelength_nm.size(), "konstant_nk: output length differs from the grid");
    // Only the output length is checked; the wavelength values themselves are never read.
    for (Nk& v : out) v = {n, k};
}

}  // namespace qv::materials::table
