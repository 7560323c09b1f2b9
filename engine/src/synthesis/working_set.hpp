// What the calls of coating synthesis hold at once, counted from the code
// that allocates it, so that a call is admitted against the machine's memory
// (qv::admit, core/alloc.hpp) before it starts any work: a grid of
// 10^4 angles by 10^4 wavelengths is 10^8 points, and a needle fold on it
// holds 44 float64 rows of that length (35 GB) though no single row comes
// near the machine's size.
//
// Every figure is an upper bound of the peak, within a small factor of it:
// the per-point rows a call keeps (outputs, copies, per-point tables), the
// per-wavelength tables of the rows, the least-squares state over the merit's
// residuals, and the simulations that run side by side. Sizes that do not fit
// a size_t throw std::bad_alloc, which the admission refuses as uncountable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::synthesis {

class DesignStack;
class SmatrixContext;
struct NeedlePipeline;

// The dimensions a call's memory grows with.
struct WorkShape {
    std::size_t n_points = 0;       // angles x wavelengths
    std::size_t n_wavelengths = 0;
    std::size_t n_rows = 0;         // flat rows: ambient, films, substrate
    std::size_t n_par = 0;          // thickness parameters of a refinement
    std::size_t n_residuals = 0;    // of the merit spec
    bool phase = false;             // complex transmission rows simulated too
};

// A context's grid and merit with the stack's rows; every film counts as a
// parameter.
WorkShape work_shape(const SmatrixContext& ctx, const DesignStack& stack);

// The folded needle demands (NeedleTargets) of a grid of `n_points`.
std::size_t needle_targets_bytes(std::size_t n_points);
// One simulation without deposits: the solver's tables and outputs and the
// curves copied out of them.
std::size_t simulation_bytes(const WorkShape& s);
// One simulation with the deposits of n_par rows over the whole grid.
std::size_t deposit_simulation_bytes(const WorkShape& s);
// One simulation whose deposits are read slab by slab (a refinement's
// analytic Jacobian).
std::size_t deposit_slab_simulation_bytes(const WorkShape& s);
// The least-squares loop of a refinement over the merit's residuals and the
// parameters: its Jacobian and what the loop and its factorisation hold.
std::size_t least_squares_bytes(const WorkShape& s);
// One thickness refinement: the row solver, the Jacobian's simulations (the
// analytic one, or the central differences' columns running side by side on
// the pool) and the least-squares state.
std::size_t refinement_bytes(const WorkShape& s);
// One run of the macro loop: the pipeline's folded demands, the cycle's copy
// of them and their refold against a simulation, a needle scan, and a
// refinement, all at the largest row count the run can reach.
std::size_t run_bytes(const WorkShape& s);
// The row count a run of `p` can reach: every needle adds two rows and two
// spans, until the layer budget or the cycles run out.
WorkShape run_shape(const SmatrixContext& ctx, const NeedlePipeline& p);

// What a refused call's size follows from: "for {} points, {} rows, {}
// thickness parameters and {} residuals".
std::string shape_text(const WorkShape& s);
// Admits a run of `p` at the largest design it can reach (run_bytes of
// run_shape), or refuses it under the name `call` (qv::admit).
void admit_run(const SmatrixContext& ctx, const NeedlePipeline& p, std::string_view call);

}  // namespace qv::synthesis
