// Guided-mode search on a Solver: the choice of one wavelength of its grid
// and the landscape scan, mode refinement and field profile at that
// wavelength, on the solver's indices, thicknesses and roughness. The whole
// stack is one coherent block here: incoherent flags, coherence mode and
// angles play no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "core/complex.hpp"
#include "smatrix/field_profile.hpp"
#include "smatrix/landscape.hpp"
#include "smatrix/nelder_mead.hpp"
#include "smatrix/solver.hpp"

namespace qv::smatrix {

// Which wavelength of the grid a mode call works at, as the caller gives it.
struct ColumnChoice {
    std::optional<double> wavelength_nm;
    std::optional<std::uint64_t> wav_index;
};

// Grid index chosen by wav_index (which wins when both are given), else the
// grid wavelength nearest to wavelength_nm (ties and a NaN wavelength keep the
// lower index), else the only wavelength of a one-point grid.
Result<std::size_t> choose_wavelength(std::span<const double> wavelengths_nm, const ColumnChoice& choice);

struct IndexColumn {
    double wavelength_nm = 0;  // the grid wavelength chosen
    qv::vec<Complex> n;        // every layer's index there as given, ambient first
};

Result<IndexColumn> index_column(const Solver& solver, const ColumnChoice& choice);

Result<Landscape> landscape(const Solver& solver, const ColumnChoice& choice, const SearchBox& box, GridSize grid,
                            Polarisation pol);

Result<RefinedMode> refine_mode(const Solver& solver, const ColumnChoice& choice, Complex guess, Polarisation pol,
                                const SimplexOptions& options);

Result<FieldProfile> field_profile(const Solver& solver, const ColumnChoice& choice, Complex n_eff,
                                   Polarisation pol, std::size_t points_per_layer,
                                   std::size_t caller_bytes_per_sample = 0);

}  // namespace qv::smatrix
