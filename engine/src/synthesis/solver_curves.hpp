// The solver's outputs a design simulation keeps, and the curve each
// becomes: the six intensity curves of light from the ambient and, for
// phase targets, the complex transmissions. An output is named by its slot
// in the solver's results (smatrix::kOutputSlots), which gives its request
// bit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "merit/merit_spec.hpp"
#include "smatrix/request_mask.hpp"
#include "smatrix/solver.hpp"

namespace qv::synthesis {

struct CurveOutput {
    std::size_t slot = 0;  // in smatrix::kOutputSlots
    CurveId curve = CurveId::Rs;

    constexpr smatrix::RequestMask request() const noexcept {
        return smatrix::RequestMask{1} << smatrix::kOutputSlots[slot].bit;
    }
};

namespace detail {
// The slot of the solver output `name`; a name the solver does not give
// does not compile.
consteval std::size_t output_slot(std::string_view name) {
    for (std::size_t k = 0; k < smatrix::kOutputSlots.size(); ++k)
        if (name == smatrix::kOutputSlots[k].name) return k;
    throw "the solver gives no such output";
}
}  // namespace detail

// The unpolarised curves are the solver's means of s and p.
inline constexpr CurveOutput kIntensityOutputs[] = {
    {detail::output_slot("Rs"), CurveId::Rs},    {detail::output_slot("Rp"), CurveId::Rp},
    {detail::output_slot("Ts"), CurveId::Ts},    {detail::output_slot("Tp"), CurveId::Tp},
    {detail::output_slot("R_avg"), CurveId::Ru}, {detail::output_slot("T_avg"), CurveId::Tu},
};
inline constexpr CurveOutput kTransmissionOutputs[] = {
    {detail::output_slot("ts_c"), CurveId::Ts},
    {detail::output_slot("tp_c"), CurveId::Tp},
};

// The request of every output in `outputs`.
constexpr smatrix::RequestMask request_of(std::span<const CurveOutput> outputs) noexcept {
    smatrix::RequestMask mask = 0;
    for (const CurveOutput& o : outputs) mask |= o.request();
    return mask;
}

// Every output of `solution` (kept outputs only) into its curve of `sim`,
// the rows taken over from the solution.
Status store_solution(SimCurves& sim, smatrix::Solution& solution);

}  // namespace qv::synthesis
