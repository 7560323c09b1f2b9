// Shared pieces of the `_smatrix` binding files: the ordered registration of
// the submodule's objects (a file adds its functions, classes or methods at
// their fixed positions from a static initialiser, so each binding file
// stands alone), the `Solver` Python class's access to its core solver, the
// solver result dictionary and the array readers every solver entry uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "bind/slot_table.hpp"
#include "bind/numpy.hpp"
#include "core/complex.hpp"
#include "smatrix/solver.hpp"

namespace quorvel_bind::smatrix {

// Positions in the submodule's registration order (its __all__).
enum ModuleSlot : int {
    kSlotWFunction = 1,
    kSlotRedhefferComplexField = 2,
    kSlotRedhefferReal = 3,
    kSlotRedhefferCross = 4,
    kSlotSolveCoherentBlockFields = 5,
    kSlotCoreEngine = 6,
    kSlotScanLandscape = 7,
    kSlotFindLocalMinima = 8,
    kSlotNelderMead = 9,
    kSlotFieldProfile = 10,
    kSlotNeedleEngine = 11,
    // 12 to 27: the synthesis classes and functions.
    kSlotSimCurves = 12,
    kSlotMeritSpec = 13,
    kSlotBuildNeedleTargets = 14,
    kSlotReferenceRotation = 15,
    kSlotCompileMeritSpec = 16,
    kSlotRotateRows = 17,
    kSlotRunDesign = 18,
    kSlotAssembleDesign = 19,
    kSlotLayerSpec = 20,
    kSlotDesignStack = 21,
    kSlotSmatrixContext = 22,
    kSlotLmConfig = 23,
    kSlotAvailableOptimizers = 24,
    kSlotPipelineConfig = 25,
    kSlotNeedleCycleConfig = 26,
    kSlotNeedlePipeline = 27,
    kSlotSolver = 28,
    kSlotRtRequest = 29,
    kSlotEllipsometryRequest = 30,
    kSlotAbsorptionRequest = 31,
    kSlotAmplitudesRequest = 32,
    kSlotStokesRequest = 33,
    kSlotDispersionRequest = 34,
    kSlotEnergyConservation = 35,
    kSlotNeedleConstants = 36,  // the 18 NREQ_* integers
};

// Positions in the `Solver` class's method table.
enum SolverMethodSlot : int {
    kMethodSolve = 1,
    kMethodLandscape = 4,
    kMethodRefineMode = 5,
    kMethodFindEigenmodes = 6,
    kMethodFieldProfile = 7,
    kMethodNeedleGradient = 8,
};

// The submodule's SlotTable (bind/slot_table.hpp): registers `add(module)`,
// a function or a Solver method at `slot`; call from a static initialiser.
using Registrar = py::SlotTable::Registrar;
bool add_registrar(int slot, Registrar add);
// Registers a module function at `slot`.
bool add_function(int slot, PyMethodDef* def);
// Registers a method of `Solver` at `slot` (the method receives the Solver
// object as `self`; read its core solver with solver_of).
bool add_solver_method(int slot, PyMethodDef* def);

// The core solver inside a `Solver` object.
const qv::smatrix::Solver& solver_of(PyObject* self);

// The core solver of the Python-facing arrays (Solver::from_raw), shared by
// `Solver` and `solve_arrays_fn`: a core error text raises ValueError; the
// warning of an absorbing ambient made transparent at oblique incidence is
// raised as one RuntimeWarning. Needs the interpreter lock.
qv::smatrix::Solver solver_from_raw(const qv::smatrix::Solver::RawInput& in);

// The warning of an absorbing ambient made transparent, when there is one,
// as one RuntimeWarning naming the caller's line; every entry point that
// applies the ambient rule raises it through here. Needs the interpreter lock.
void warn_transparent_ambient(const std::optional<std::string>& warning);

// The result dictionary of a solve: one (n_angles, n_wavs) array per output;
// the arrays take over the solution's buffers. Needs the interpreter lock.
py::Ref solution_to_dict(qv::smatrix::Solution&& solution);

// Solves with the interpreter lock released and converts the result.
py::Ref solve_to_dict(const qv::smatrix::Solver& solver, qv::smatrix::RequestMask requested);

// A required 1-D array read in place: contiguous (C or Fortran) and aligned,
// or TypeError "The given array is not contiguous or is misaligned." (an
// empty array always passes).
template <class T>
std::span<const T> contiguous(const py::ArrayView<T>& a) {
    if (a.empty()) return {};
    if (!a.contiguous()) py::ArrayView<T>::refuse(py::NonContiguous::TypeError);
    return {a.data(), a.size()};
}

}  // namespace quorvel_bind::smatrix
