// Why a design run ended. The names are also the text form in run records.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::synthesis {

enum class Termination : std::uint8_t {
    LayerBudgetReached = 0,      // the stack holds at least max_film_layers spans
    ThicknessBudgetReached = 1,  // the film rows sum to at least max_total_thickness_nm
    StagnationPlateau = 2,
    StagnationOscillation = 3,
    StagnationDivergence = 4,
    MaxIterationsReached = 5,  // every macro cycle ran (also when there are none)
    MeritTargetReached = 6,    // an evaluated merit is at most merit_target (> 0)
    UserAbort = 7,             // the progress hook failed
};

// "LAYER_BUDGET_REACHED", ..., "USER_ABORT".
std::string_view termination_name(Termination t) noexcept;

}  // namespace qv::synthesis
