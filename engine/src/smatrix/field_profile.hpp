// The field magnitude |E(z)| of one effective index n_eff through the films of
// a stack at one wavelength and polarisation: the shape of a guided mode.
// A unit wave incident from the ambient excites forward and backward waves in
// every film; their amplitudes follow from the partial S-matrices of the
// stack above and below the film, and the profile is normalised to a peak of 1
// (which removes the scale of the unit incidence, so a profile taken exactly
// at a pole of the reflection amplitude keeps its shape).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "core/complex.hpp"
#include "smatrix/landscape.hpp"

namespace qv::smatrix {

// One layer of the stack for a given n_eff.
struct LayerData {
    Complex n;     // refractive index n + ik
    Complex q;     // direction cosine sqrt(1 - (n_eff/n)^2), Im q >= 0
    double d = 0;  // thickness, nm
};

struct FieldProfile {
    qv::vec<double> z_nm;       // sample depths from the top of the first sampled film
    qv::vec<double> magnitude;  // |E| at each depth, peak 1
    qv::vec<double> top_nm;     // per sampled film
    qv::vec<double> bottom_nm;
    qv::vec<Complex> index;
};

// Samples every film thicker than 1e-12 nm (never the ambient or the
// substrate) at points_per_layer + 1 depths, both faces included. Fails for
// fewer than two layers and for points_per_layer = 0. A profile that cannot
// fit in memory, together with `caller_bytes_per_sample` that the caller will
// add per sample (a binding's lists), throws std::bad_alloc before any sample
// is computed.
qv::Result<FieldProfile> field_prof(const StackColumn& stack, Complex n_eff, Polarisation pol,
                                    std::size_t points_per_layer, std::size_t caller_bytes_per_sample = 0);

}  // namespace qv::smatrix
