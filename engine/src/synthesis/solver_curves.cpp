/*
 * Moves a solver solution's outputs into a design simulation's curves. Each output is matched by
 * name to its entry in kIntensityOutputs (real rows) or kTransmissionOutputs (complex rows), and
 * that entry's curve takes over the row. An output missing from its table throws InternalError
 * instead of being dropped.
 */
#include "synthesis/solver_curves.hpp"

#include <cstring>
#include <utility>

#include "core/format.hpp"
#include "core/internal_error.hpp"

namespace qv::synthesis {

namespace {

template <std::size_t N>
CurveId curve_of(const CurveOutput (&outputs)[N], const char* name) {
    for (const CurveOutput& o : outputs)
        if (std::strcmp(smatrix::kOutputSlots[o.slot].name, name) == 0) return o.curve;
    throw InternalError(qv::format("solver curves: the solver returned {} unasked", name));
}

}  // namespace

Status store_solution(SimCurves& sim, smatrix::Solution& solution) {
    for (auto& r : solution.real_outputs)
        QV_TRY(store_intensity(sim, curve_of(kIntensityOutputs, r.name), spectralweave::share(std::move(r.values))));
    for (auto& r : solution.complex_outputs) {
        qv::vec<Complex> z(r.values.size());
        // The solver's complex values carry separate re and im fields, so each is copied into a qv
        // Complex before the row is shared.
        for (std::size_t i = 0; i < z.size(); ++i) z[i] = {r.values[i].re, r.values[i].im};
        QV_TRY(store_complex(sim, curve_of(kTransmissionOutputs, r.name), make_shared_complex(z)));
    }
    return Status::success();
}

}  // namespace qv::synthesis
