/*
 * Converts ThinLayerPolicy to and from its lower-case text form, and gives its enumerator-style
 * name; text from thin_layer_policy_text parses back to the same policy.
 */
#include "synthesis/thin_layer_policy.hpp"

#include "core/format.hpp"

namespace qv::synthesis {

Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text) {
    if (text == "remove") return ThinLayerPolicy::Remove;
    if (text == "clamp_up_final") return ThinLayerPolicy::ClampUpFinal;
    if (text == "clamp_up_always") return ThinLayerPolicy::ClampUpAlways;
    // Any other text, including an empty or differently cased one, is refused with the quoted
    // input in the message.
    return Error(qv::format("thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got {}",
                            qv::quoted(text)));
}

std::string_view thin_layer_policy_text(ThinLayerPolicy p) noexcept {
    switch (p) {
        case ThinLayerPolicy::Remove: return "remove";
        case ThinLayerPolicy::ClampUpFinal: return "clamp_up_final";
        case ThinLayerPolicy::ClampUpAlways: return "clamp_up_always";
    }
    // An out-of-range value falls back to the spelling of Remove, which still parses.
    return "remove";
}

std::string_view thin_layer_policy_name(ThinLayerPolicy p) noexcept {
    switch (p) {
        case ThinLayerPolicy::Remove: return "Remove";
        case ThinLayerPolicy::ClampUpFinal: return "ClampUpFinal";
        case ThinLayerPolicy::ClampUpAlways: return "ClampUpAlways";
    }
    return "Remove";
}

}  // namespace qv::synthesis
