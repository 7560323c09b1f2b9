// The equivalent-medium reference of differential-phase demands: the phase
// 2 pi x passes x n x d x cos(theta) / lambda that light gathers crossing a
// homogeneous medium of index n and the stack's total thickness d, `passes`
// times, at incidence angle theta. Subtracting it leaves the phase that the
// layering itself adds.
#pragma once

#include <complex>
#include <span>

#include "core/constants.hpp"

namespace qv::synthesis {

// cos(theta) x (d x (n x 2 pi passes)); the reference at lambda is this over
// lambda (nm).
inline double reference_numerator(double cos_theta, double n, double total_d_nm, double passes) {
    const double c = (passes + passes) * kPi;
    return cos_theta * (total_d_nm * (n * c));
}

// exp(-i ref) per wavelength into `out` (same length as the wavelengths).
void reference_rotation(std::span<const double> wavelengths_nm, double angle_deg, double n_inc, double total_d_nm,
                        double passes, std::span<std::complex<double>> out);

// rows[i] *= rot[i mod rot.size()]; rows.size() must be a multiple of a
// non-empty rot (checked by the caller).
void rotate_rows(std::span<std::complex<double>> rows, std::span<const std::complex<double>> rot);

}  // namespace qv::synthesis
