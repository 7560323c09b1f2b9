// Derived observables of a solve: reflectance, transmittance and absorptance
// per polarisation and averaged, ellipsometric Psi and Delta, Stokes
// parameters, degree of polarisation, diattenuation, retardance, phases and
// the amplitudes themselves, from the per-point states.
#pragma once

#include <array>
#include <span>

#include "smatrix/core_engine.hpp"
#include "smatrix/request_mask.hpp"

namespace qv::smatrix {

// Output arrays in slot order (kOutputSlots): 35 real then 10 complex; a null
// pointer is an output that was not requested. A present array holds at least
// as many entries as there are states.
struct DerivedOutputs {
    std::array<double*, kRealSlots> real{};
    std::array<Complex*, kComplexSlots> complex{};
};

// Fills every present output at indices offset .. offset + states.size() - 1
// from the states of those points (each entry from its own state alone).
void derive_outputs(std::span<const OpticalState> states, std::size_t offset, const DerivedOutputs& outputs);

}  // namespace qv::smatrix
