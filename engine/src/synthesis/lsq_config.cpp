/*
 * Converts between the optimizer enumerations and the texts callers use for them, says which
 * backends this library can run and why the others cannot, and checks an LmConfig before any loop
 * uses it. Each text function maps an enum value to a fixed string, and each parse function maps
 * exact strings back, failing with an Error that names the accepted values.
 */
#include "synthesis/lsq_config.hpp"

#include <cmath>

#include "core/format.hpp"

namespace qv::synthesis {

namespace {

// The array is indexed by the OptimizerBackend code, so its order must match the enum's values 0
// to 4; parse_backend returns the matching index cast back to the enum.
constexpr std::string_view kBackendTexts[] = {"builtin", "minpack_lm", "trf", "argmin_gauss_newton",
                                              "argmin_trust_region"};

}  // namespace

// Only MinpackLm maps to "opt-minpack-lm"; every other code, Builtin and Trf included, yields
// "opt-argmin", so the result is meaningful only for an unavailable backend.
std::string_view backend_feature(OptimizerBackend b) {
    return b == OptimizerBackend::MinpackLm ? "opt-minpack-lm" : "opt-argmin";
}

std::string_view backend_text(OptimizerBackend b) {
    auto i = static_cast<std::size_t>(b);
    // A code outside the five enumerators cannot come from parsing, so it throws instead of
    // returning an Error.
    if (i >= std::size(kBackendTexts)) throw InternalError("backend_text: unknown backend code");
    return kBackendTexts[i];
}

Result<OptimizerBackend> parse_backend(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kBackendTexts); ++i)
        if (text == kBackendTexts[i]) return static_cast<OptimizerBackend>(i);
    // The expected list is written out apart from kBackendTexts, so a new backend name has to be
    // added in both places.
    return Error(format(
        "unknown optimizer backend {} (expected one of: builtin, minpack_lm, trf, argmin_gauss_newton, "
        "argmin_trust_region)",
        quoted(text)));
}

bool backend_available(OptimizerBackend b) {
    return b == OptimizerBackend::Builtin || b == OptimizerBackend::Trf;
}

// The optional backends are not part of any build of this library, so the
// hint names the feature without offering a rebuild that could not provide it.
std::string backend_unavailable(OptimizerBackend b) {
    // Builtin and Trf have no build feature, so their message names none.
    if (backend_available(b)) return format("optimizer backend {} is unavailable", quoted(backend_text(b)));
    return format(
        "optimizer backend {} is not compiled in — it needs the build feature \"{}\", which this build does "
        "not provide; the backends of this build are \"builtin\" and \"trf\"",
        quoted(backend_text(b)), backend_feature(b));
}

// Any value other than Fixed reads as gain ratio, so these never fail.
std::string_view damping_text(LmDamping d) { return d == LmDamping::Fixed ? "fixed" : "gain_ratio"; }
std::string_view damping_name(LmDamping d) { return d == LmDamping::Fixed ? "Fixed" : "GainRatio"; }

Result<LmDamping> parse_damping(std::string_view text) {
    if (text == "gain_ratio") return LmDamping::GainRatio;
    if (text == "fixed") return LmDamping::Fixed;
    return Error(format("damping must be 'gain_ratio' or 'fixed', got {}", quoted(text)));
}

std::string_view jacobian_mode_text(JacobianMode j) { return j == JacobianMode::Fd ? "fd" : "analytic"; }
std::string_view jacobian_mode_name(JacobianMode j) { return j == JacobianMode::Fd ? "Fd" : "Analytic"; }

Result<JacobianMode> parse_jacobian_mode(std::string_view text) {
    if (text == "analytic") return JacobianMode::Analytic;
    if (text == "fd") return JacobianMode::Fd;
    return Error(format("jacobian must be 'analytic' or 'fd', got {}", quoted(text)));
}

std::string_view termination_name(LmTermination t) {
    switch (t) {
        case LmTermination::Gradient: return "Gradient";
        case LmTermination::Step: return "Step";
        case LmTermination::Cost: return "Cost";
        case LmTermination::MaxIterations: return "MaxIterations";
        case LmTermination::Stalled: return "Stalled";
    }
    // Reached only for a value outside the five enumerators, since every case returns.
    throw InternalError("termination_name: unknown termination code");
}

Status check_lm_config(const LmConfig& c) {
    const std::pair<const char*, double> positive[] = {
        {"ftol", c.ftol},         {"xtol", c.xtol},           {"gtol", c.gtol},
        {"lambda_init", c.lambda_init}, {"lambda_up", c.lambda_up}, {"lambda_down", c.lambda_down},
    };
    // Written as !(finite and > 0) so a NaN fails too; the first failing value in the list above
    // is the one reported, e.g. ftol = 0 with xtol = NaN gives the ftol message.
    for (const auto& [name, v] : positive)
        if (!(std::isfinite(v) && v > 0.0)) return Error(format("{} must be finite and > 0", name));
    if (c.max_iterations == 0 || c.max_evals == 0) return Error("max_iterations/max_evals must be > 0");
    return {};
}

}  // namespace qv::synthesis
