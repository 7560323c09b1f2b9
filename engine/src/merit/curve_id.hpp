// The 18 simulated curves a design is scored on: reflectance, transmittance
// and absorptance for s, p and unpolarised light, from the front (ambient
// side) and from the back (substrate side). Absorptance is never stored: it
// derives from its reflectance and transmittance companions as 1 - R - T.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::synthesis {

enum class CurveId : std::uint8_t {
    Rs = 0, Rp = 1, Ru = 2, Ts = 3, Tp = 4, Tu = 5, As = 6, Ap = 7, Au = 8,
    RBs = 9, RBp = 10, RBu = 11, TBs = 12, TBp = 13, TBu = 14, ABs = 15, ABp = 16, ABu = 17,
};

inline constexpr std::size_t kCurveCount = 18;
// Not a curve: the code of a name outside the list, and the answer of an
// evaluation that found every curve it needed.
inline constexpr std::uint8_t kNoCurve = 255;

// The exact, case-sensitive names; anything else is none.
std::optional<CurveId> curve_from_str(std::string_view text) noexcept;
// kNoCurve for a text that names no curve.
std::uint8_t curve_code(std::string_view text) noexcept;
std::string_view curve_name(CurveId c) noexcept;

inline constexpr std::uint8_t code(CurveId c) noexcept { return static_cast<std::uint8_t>(c); }
// Light incident from the ambient side (codes 0 to 8).
inline constexpr bool is_front(CurveId c) noexcept { return code(c) < 9; }
inline constexpr bool is_absorptance(CurveId c) noexcept { return (code(c) % 9) >= 6; }
// s and p reflectance and transmittance carry a complex amplitude.
inline constexpr bool is_phase_capable(CurveId c) noexcept { return ((0x361Bu >> code(c)) & 1u) != 0; }
// Slot of a back R/T curve among RBs .. TBu.
inline constexpr std::size_t back_index(CurveId c) noexcept { return code(c) - 9u; }
// The reflectance and transmittance an absorptance derives from.
inline constexpr std::pair<CurveId, CurveId> absorptance_parts(CurveId c) noexcept {
    const std::uint8_t k = code(c);
    return {static_cast<CurveId>(k - 6), static_cast<CurveId>(k - 3)};
}

}  // namespace qv::synthesis
