/*
 * Picks one wavelength of a Solver's grid and runs the guided-mode tools there. choose_wavelength
 * turns the caller's choice into a grid index. index_column copies that wavelength's index row
 * with the ambient set back to its given value. landscape, refine_mode and field_profile each
 * build a stack column from that row plus the solver's thicknesses and roughness, then pass it to
 * scan_box, nelder_refine or field_prof. A choice that names no usable wavelength ends each call
 * with that error before any search starts.
 */
#include "smatrix/solver_modes.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::smatrix {

Result<std::size_t> choose_wavelength(std::span<const double> wavelengths_nm, const ColumnChoice& choice) {
    const std::optional<double>& wavelength_nm = choice.wavelength_nm;
    const std::optional<std::uint64_t>& wav_index = choice.wav_index;
    if (wav_index) {
        // An index equal to the grid size is already past the end; the message repeats the index
        // as given.
        if (*wav_index >= wavelengths_nm.size()) return Error(qv::format("wav_index {} out of range.", *wav_index));
        return static_cast<std::size_t>(*wav_index);
    }
    if (wavelength_nm) {
        // Reached only with a wavelength and no index; the loop reads entry 0, so an empty grid
        // here is an internal error rather than a caller's.
        qv::check(!wavelengths_nm.empty(), "choose_wavelength: empty wavelength grid");
        std::size_t best = 0;
        double best_distance = std::abs(wavelengths_nm[0] - *wavelength_nm);
        for (std::size_t i = 1; i < wavelengths_nm.size(); ++i) {
            const double distance = std::abs(wavelengths_nm[i] - *wavelength_nm);
            // The strict comparison keeps the first of equal distances, and a NaN distance never
            // compares less: 500 nm on the grid 490, 510 stays at index 0.
            if (distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        return best;
    }
    // With neither given, only a one-point grid has an obvious answer; a larger grid asks the
    // caller to choose.
    if (wavelengths_nm.size() == 1) return std::size_t{0};
    return Error(qv::format("specify wavelength or wav_index (grid has {} wavelengths).", wavelengths_nm.size()));
}

namespace {

StackColumn column_stack(const Solver& solver, const IndexColumn& column) {
    return StackColumn{column.n, solver.thicknesses(), solver.roughness_codes(), solver.roughness_nm(),
                       column.wavelength_nm};
}

}  // namespace

Result<IndexColumn> index_column(const Solver& solver, const ColumnChoice& choice) {
    QV_ASSIGN_OR_RETURN(const std::size_t w, choose_wavelength(solver.wavelengths(), choice));
    const std::span<const Complex> row = solver.index_row(w);
    // The column owns a copy of the row, so its ambient entry can be changed without touching the
    // solver's shared tables.
    IndexColumn column{solver.wavelengths()[w], qv::vec<Complex>(row.begin(), row.end())};
    // For an oblique solve the tables may hold only the ambient's real part; the mode search works
    // on the stack as given, so entry 0 is replaced.
    column.n[0] = solver.given_ambient(w);
    return column;
}

Result<Landscape> landscape(const Solver& solver, const ColumnChoice& choice, const SearchBox& box, GridSize grid,
                            Polarisation pol) {
    QV_ASSIGN_OR_RETURN(const IndexColumn column, index_column(solver, choice));
    return scan_box(column_stack(solver, column), box, grid, pol);
}

Result<RefinedMode> refine_mode(const Solver& solver, const ColumnChoice& choice, Complex guess, Polarisation pol,
                                const SimplexOptions& options) {
    QV_ASSIGN_OR_RETURN(const IndexColumn column, index_column(solver, choice));
    return nelder_refine(column_stack(solver, column), guess, pol, options);
}

Result<FieldProfile> field_profile(const Solver& solver, const ColumnChoice& choice, Complex n_eff,
                                   Polarisation pol, std::size_t points_per_layer,
                                   std::size_t caller_bytes_per_sample) {
    QV_ASSIGN_OR_RETURN(const IndexColumn column, index_column(solver, choice));
    return field_prof(column_stack(solver, column), n_eff, pol, points_per_layer, caller_bytes_per_sample);
}

}  // namespace qv::smatrix
