// A design run's incidence angles in radians and their sines: one conversion
// for every part of a run, so that its simulations and its needle scans meet
// the same kx = n_0 sin(theta), bit for bit.
#pragma once

#include <cmath>
#include <span>

#include "core/alloc.hpp"
#include "core/constants.hpp"

namespace qv::synthesis {

// (a pi) / 180 for an angle a in degrees: the product with pi first, then the
// division. It rounds apart from the analysis road's a * kDegToRad by an ulp
// at many angles (1.5, 3, 6 degrees ...); a design run's needle values are
// fixed to this form's bits.
inline double design_radians(double angle_deg) { return (angle_deg * kPi) / 180.0; }

// sin(design_radians(a)) of each angle a, in order.
inline qv::vec<double> design_sines(std::span<const double> angles_deg) {
    qv::vec<double> sines;
    sines.reserve(angles_deg.size());
    for (double a : angles_deg) sines.push_back(std::sin(design_radians(a)));
    return sines;
}

}  // namespace qv::synthesis
