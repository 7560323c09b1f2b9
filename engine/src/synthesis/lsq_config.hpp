// Configuration and report of a bounded least-squares run: the knobs of the
// two loops (`LmConfig`), their enumerations with the texts accepted from
// callers, the backend names, and the record a run hands back
// (`ThicknessReport`).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis {

enum class JacobianMode : std::uint8_t { Analytic = 0, Fd = 1 };
enum class LmDamping : std::uint8_t { GainRatio = 0, Fixed = 1 };
enum class LmTermination : std::uint8_t { Gradient = 0, Step = 1, Cost = 2, MaxIterations = 3, Stalled = 4 };

// The least-squares loops a configuration may name. Only `Builtin` and `Trf`
// are part of this library; the other three are names of optional backends
// that are recognised so that a configuration naming one is refused with a
// message that says so.
enum class OptimizerBackend : std::uint8_t {
    Builtin = 0,
    MinpackLm = 1,
    Trf = 2,
    ArgminGaussNewton = 3,
    ArgminTrustRegion = 4,
};

// The text a caller names the backend by ("builtin", "trf", ...).
std::string_view backend_text(OptimizerBackend b);
// Exact, case-sensitive match against the five names.
Result<OptimizerBackend> parse_backend(std::string_view text);
// Whether the loop behind the name exists in this library.
bool backend_available(OptimizerBackend b);
// The build feature that would provide an optional backend
// ("opt-minpack-lm", "opt-argmin").
std::string_view backend_feature(OptimizerBackend b);
// Why a backend cannot run (for every backend, available or not).
std::string backend_unavailable(OptimizerBackend b);

std::string_view damping_text(LmDamping d);        // "gain_ratio", "fixed"
std::string_view damping_name(LmDamping d);        // "GainRatio", "Fixed"
Result<LmDamping> parse_damping(std::string_view text);
std::string_view jacobian_mode_text(JacobianMode j);  // "analytic", "fd"
std::string_view jacobian_mode_name(JacobianMode j);  // "Analytic", "Fd"
Result<JacobianMode> parse_jacobian_mode(std::string_view text);
// "Gradient", "Step", "Cost", "MaxIterations", "Stalled": also the report's
// termination text.
std::string_view termination_name(LmTermination t);

struct LmConfig {
    std::uint64_t max_iterations = 200;
    std::uint64_t max_evals = 100000;  // residual evaluations, finite-difference probes included
    double ftol = 1e-12;               // relative cost reduction
    double xtol = 1e-12;               // relative step length
    double gtol = 1e-10;               // gradient
    double lambda_init = 1e-3;         // builtin loop only, from here down
    double lambda_up = 5.0;
    double lambda_down = 3.0;
    LmDamping damping = LmDamping::GainRatio;
    bool gtol_scale_invariant = true;
    JacobianMode jacobian = JacobianMode::Analytic;
    OptimizerBackend optimizer = OptimizerBackend::Builtin;
};

// What the loops rely on: the six tolerances and damping factors finite and
// > 0 (checked in field order), both budgets non-zero. Backends are checked
// by `run_optimizer`.
Status check_lm_config(const LmConfig& config);

struct ThicknessReport {
    vec<double> x;                 // final parameters, inside [lb, ub]
    double cost = 0.0;             // sum of squared residuals at x (not halved)
    std::uint64_t iterations = 0;  // as the loop that ran counts them
    std::uint64_t evals = 0;       // residual evaluations, probes included
    double gain_ratio = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t analytic_jacobians = 0;
    LmTermination termination = LmTermination::MaxIterations;
    OptimizerBackend backend = OptimizerBackend::Builtin;
};

}  // namespace qv::synthesis
