// Which wavelength of a solver's grid the mode search works at: an explicit
// grid index, else the grid wavelength nearest to a requested one, else the
// only wavelength of a one-point grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"

namespace qv::smatrix {

// Grid index chosen by wav_index (which wins when both are given) or by the
// nearest wavelength (ties and a NaN wavelength keep the lower index).
qv::Result<std::size_t> choose_wavelength(std::span<const double> wavelengths_nm,
                                          std::optional<double> wavelength_nm,
                                          std::optional<std::uint64_t> wav_index);

}  // namespace qv::smatrix
