/*
 * Picks the index into a solver's wavelength grid for the mode search. An explicit wav_index is
 * range-checked and returned as is. Otherwise a requested wavelength takes the nearest grid point
 * found by a linear scan. Otherwise only a one-point grid succeeds, with index 0.
 */
#include "smatrix/mode_wavelength.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::smatrix {

qv::Result<std::size_t> choose_wavelength(std::span<const double> wavelengths_nm,
                                          std::optional<double> wavelength_nm,
                                          std::optional<std::uint64_t> wav_index) {
    if (wav_index) {
        if (*wav_index >= wavelengths_nm.size()) return qv::Error(qv::format("wav_index {} out of range.", *wav_index));
        return static_cast<std::size_t>(*wav_index);
    }
    if (wavelength_nm) {
        qv::check(!wavelengths_nm.empty(), "choose_wavelength: empty wavelength grid");
        std::size_t best = 0;
        double best_distance = std::abs(wavelengths_nm[0] - *wavelength_nm);
        for (std::size_t i = 1; i < wavelengths_nm.size(); ++i) {
            const double distance = std::abs(wavelengths_nm[i] - *wavelength_nm);
            // Strict < keeps the first of equally near points: grid {500, 600} with a request of
            // 550 gives index 0.
            if (distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        return best;
    }
    if (wavelengths_nm.size() == 1) return std::size_t{0};
    return qv::Error(
        qv::format("specify wavelength or wav_index (grid has {} wavelengths).", wavelengths_nm.size()));
}

}  // namespace qv::smatrix
