// Joining sections that add without phase: the incoherent cascade of
// reflectances and transmittances between coherent blocks, and the cascade of
// the s-p cross terms (conj(s element) * p element) of the coherency matrix.
// Both are Redheffer products whose multiple-reflection sum 1/(1 - x) is
// dropped (the joined section passes no light) when |1 - x| < 2.22e-16.
#pragma once

#include <cmath>

#include "core/complex.hpp"

namespace qv::smatrix {

// The written literal 2.22e-16 (not the machine epsilon 2.220446049250313e-16):
// below it the geometric series of the two facing reflectances no longer
// converges in floating point.
inline constexpr double kCascadeGuard = 2.22e-16;

// Intensities of one polarisation of a section: front reflectance, front
// (forward) transmittance, back reflectance, back transmittance.
struct Intensities {
    double rf = 0.0;
    double tf = 1.0;
    double rb = 0.0;
    double tb = 1.0;
};

// run <- run followed by next.
inline void join_intensities(Intensities& run, const Intensities& next) {
    double d = 1.0 - run.rb * next.rf;
    double g = std::fabs(d) < kCascadeGuard ? 0.0 : 1.0 / d;
    Intensities out;
    out.rf = run.rf + next.rf * run.tb * run.tf * g;
    out.tf = run.tf * next.tf * g;
    out.tb = next.tb * run.tb * g;
    out.rb = next.rb + next.tb * (next.tf * run.rb) * g;
    run = out;
}

// Cross terms of a section in record order: front reflection, back
// transmission, forward transmission, back reflection.
struct CrossTerms {
    Complex rf{0.0, 0.0};
    Complex tb{1.0, 0.0};
    Complex tf{1.0, 0.0};
    Complex rb{0.0, 0.0};
};

// run <- run followed by next; 1/z as conj(z)/|z|/|z| with |z| by hypot.
inline void join_cross(CrossTerms& run, const CrossTerms& next) {
    Complex z = 1.0 - run.rb * next.rf;
    double h = magnitude(z);
    Complex g = h < kCascadeGuard ? Complex{0.0, 0.0} : reciprocal(z, h);
    CrossTerms out;
    out.rf = run.rf + ((run.tb * next.rf) * run.tf) * g;
    out.tb = (run.tb * next.tb) * g;
    out.tf = (run.tf * next.tf) * g;
    out.rb = next.rb + ((next.tf * run.rb) * next.tb) * g;
    run = out;
}

}  // namespace qv::smatrix
