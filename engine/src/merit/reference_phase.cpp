/*
 * Turns the equivalent-medium reference phase into one unit rotation per wavelength and applies it
 * to flat complex rows. reference_rotation fills the rotations for the wavelength grid;
 * rotate_rows then multiplies each angle-major entry by the rotation of its wavelength.
 */
#include "merit/reference_phase.hpp"

#include <cmath>

#include "core/internal_error.hpp"

namespace qv::synthesis {

void reference_rotation(std::span<const double> wavelengths_nm, double angle_deg, double n_inc, double total_d_nm,
                        double passes, std::span<std::complex<double>> out) {
    check(out.size() == wavelengths_nm.size(), "reference_rotation: output length mismatch");
    // The numerator is negated so that phi = -ref and out[i] = cos(phi) + i sin(phi) is exp(-i
    // ref) at that wavelength.
    const double p = -reference_numerator(std::cos(angle_deg * kDegToRad), n_inc, total_d_nm, passes);
    for (std::size_t i = 0; i < wavelengths_nm.size(); ++i) {
        const double phi = p / wavelengths_nm[i];
        out[i] = {std::cos(phi), std::sin(phi)};
    }
}

void rotate_rows(std::span<std::complex<double>> rows, std::span<const std::complex<double>> rot) {
    check(!rot.empty() && rows.size() % rot.size() == 0, "rotate_rows: rows are not whole multiples of rot");
    const std::size_t w = rot.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // (a + ib)(c + id) = (ac - bd) + i(ad + bc), written out: no special
        // handling of infinities as in the library's complex product.
        const double a = rows[i].real(), b = rows[i].imag();
        // i % w gives an angle-major entry's wavelength index: with w = 100, entry 250 uses
        // rot[50].
        const double c = rot[i % w].real(), d = rot[i % w].imag();
        rows[i] = {a * c - b * d, a * d + b * c};
    }
}

}  // namespace qv::synthesis
