/*
 * Maps each Termination value to the upper-case text written in run records, one switch case per
 * enumerator.
 */
#include "synthesis/termination.hpp"

namespace qv::synthesis {

std::string_view termination_name(Termination t) noexcept {
    switch (t) {
        case Termination::LayerBudgetReached: return "LAYER_BUDGET_REACHED";
        case Termination::ThicknessBudgetReached: return "THICKNESS_BUDGET_REACHED";
        case Termination::StagnationPlateau: return "STAGNATION_PLATEAU";
        case Termination::StagnationOscillation: return "STAGNATION_OSCILLATION";
        case Termination::StagnationDivergence: return "STAGNATION_DIVERGENCE";
        case Termination::MaxIterationsReached: return "MAX_ITERATIONS_REACHED";
        case Termination::MeritTargetReached: return "MERIT_TARGET_REACHED";
        case Termination::UserAbort: return "USER_ABORT";
    }
    // Only a value outside the eight enumerators, such as one cast from a stray byte, reaches here
    // and gets "?".
    return "?";
}

}  // namespace qv::synthesis
