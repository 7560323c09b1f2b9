// The entry point of bounded least squares: checks the box and the start
// point for the backend the configuration names and runs it. The thickness
// refinement of a design is its caller:
//
//   NoJacobian source;   // or an analytic source
//   auto residual = [&](std::span<const double> x, vec<double>& out) -> Status { ... };
//   Result<ThicknessReport> rep = run_optimizer({residual, source, x0, lb, ub}, config);
//
// The residual function and the source are borrowed for the call; x0, lb and
// ub are read and never changed. A run never fails on its budgets: they end
// it with a termination code. Errors are the checks' texts, those of the
// residual function and the source passed on unchanged, and the loops' own.
#pragma once

#include "core/result.hpp"
#include "synthesis/lsq_config.hpp"
#include "synthesis/lsq_problem.hpp"

namespace qv::synthesis {

Result<ThicknessReport> run_optimizer(const LsqProblem& problem, const LmConfig& config);

}  // namespace qv::synthesis
