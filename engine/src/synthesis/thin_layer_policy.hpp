// What a clamp pass does with a span thinner than the thickness floor: remove
// it, raise it to the floor only in the final pass, or raise it in every pass
// (a refinement under that policy also uses the floor as its lower bound).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace qv::synthesis {

enum class ThinLayerPolicy : std::uint8_t { Remove = 0, ClampUpFinal = 1, ClampUpAlways = 2 };

// Exact, case-sensitive "remove", "clamp_up_final", "clamp_up_always".
Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text);
std::string_view thin_layer_policy_text(ThinLayerPolicy p) noexcept;  // "remove", ...
std::string_view thin_layer_policy_name(ThinLayerPolicy p) noexcept;  // "Remove", ...

// Whether a pass may raise a thin span instead of removing it.
inline constexpr bool raises_thin_spans(ThinLayerPolicy p, bool final_pass) noexcept {
    return final_pass ? p != ThinLayerPolicy::Remove : p == ThinLayerPolicy::ClampUpAlways;
}

}  // namespace qv::synthesis
