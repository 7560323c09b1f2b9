// The optics conventions every subsystem shares, declared once here; kernels
// refer to them instead of restating them.
//
// Refractive index: N = n + ik with k >= 0 for absorption. Fields vary as
// exp(i(kz - omega t)) (time factor exp(-i omega t)), so a film of thickness d
// contributes the phase exp(+i kz d), and a passive permittivity has
// Im eps >= 0 with N = sqrt(eps) its principal root (n >= 0).
// Wave numbers: k0 = 2 pi / lambda (vacuum wavelength in nm), tangential
// kx = N_ambient sin(theta) (complex when the ambient absorbs), normal
// kz_j = k0 N_j cos_j with the direction cosine on the forward-wave branch
// Im cos_j >= 0 (the field decays, or at least does not grow, into a medium).
// Angles are degrees at the Python surface unless a call says radians; they
// are converted with kDegToRad (core/constants.hpp), a design run's as
// (a pi) / 180 (synthesis/design_angles.hpp).
// Phases are radians; a phase compared with a target is taken at the whole
// turn nearest the target (`wrap_phase`).
#pragma once

#include <cmath>

#include "core/constants.hpp"

namespace qv {

// d - 2 pi m with m = round(d / 2 pi), halves away from zero: a phase
// difference taken to the turn nearest zero, in [-pi, pi].
inline double wrap_phase(double d) { return d - kTwoPi * std::round(d / kTwoPi); }

// x modulo 2 pi in [0, 2 pi): fmod, then one turn added to a negative
// remainder. The step of a phase unwrap is wrap_turn(step + pi) - pi.
inline double wrap_turn(double x) {
    double h = std::fmod(x, kTwoPi);
    if (h < 0.0) h = h + kTwoPi;
    return h;
}

}  // namespace qv
