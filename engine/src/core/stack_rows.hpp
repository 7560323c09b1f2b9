// The rows a layer stack is handed to the solver in, and the polarisation.
// Layer 0 is the ambient (incidence half-space), layer n_layers - 1 the
// substrate (exit half-space), the films between in order from the ambient.
// Every per-layer row holds one entry per layer, indexed by the layer's place
// in the whole stack; the rows are views (the caller owns the arrays).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

// s (TE) or p (TM). At the Python surface a polarisation is an integer code:
// 0 is s, any other value p (`polarisation_of`).
enum class Polarisation : std::int32_t { s = 0, p = 1 };
inline constexpr Polarisation polarisation_of(std::int32_t code) {
    return code == 0 ? Polarisation::s : Polarisation::p;
}
inline constexpr Polarisation kPolarisations[2] = {Polarisation::s, Polarisation::p};
// 0 for s, 1 for p: the slot of a polarisation in per-polarisation arrays.
inline constexpr std::size_t slot_of(Polarisation pol) { return pol == Polarisation::s ? 0 : 1; }

// Interface roughness, stored with layer j for the interface between layers
// j-1 and j: a profile code (the solver's W functions: 0 none, 1 linear,
// 2 step, 3 exponential, 4 error function, 5 Nevot-Croce; any other code
// applies no factor) and the rms width in nm.
struct RoughnessRows {
    std::span<const std::int32_t> codes;
    std::span<const double> nm;
};

// The per-layer rows besides the indices.
struct LayerRows {
    std::span<const double> thicknesses_nm;       // the half-spaces' entries are not read
    std::span<const std::int32_t> incoherent_flags;  // nonzero: an incoherent layer
    RoughnessRows roughness;
};

// A whole stack in the solver's flat layout: the wavelength grid, the index
// rows (index of layer l at wavelength w at entry w * n_layers + l, stored as
// its real then imaginary part: 2 * n_wavs * n_layers doubles) and the layer
// rows.
struct StackRows {
    std::size_t n_layers = 0;
    std::span<const double> wavelengths_nm;
    std::span<const double> index_rows;
    LayerRows layers;
};

}  // namespace qv
