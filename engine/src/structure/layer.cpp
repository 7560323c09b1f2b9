/*
 * Implements the stand-alone checks of one `Layer` and the number of sub-layers an inhomogeneous
 * layer expands into. `inh_strength` picks the grading strength from the layer's `InhMode`.
 * `inh_sublayer_count` turns a thickness and a strength into a count, and `sub_layer_count`
 * combines the two for a layer, giving 1 when `inhomogen` is off. `property_issues` collects
 * blocking and warning issues in a fixed order: lengths, interface, `inh_delta`, RateCapped
 * settings, then gradient, each message prefixed with the caller's context.
 */
#include "structure/layer.hpp"

#include <cmath>

#include "core/format.hpp"

namespace qv::structure {

namespace {

// Largest 32-bit unsigned value as a double; the product in `inh_sublayer_count` is clamped to it
// before the integer cast, so the cast cannot overflow.
constexpr double U32_MAX_F = 4294967295.0;

// Non-finite blocks, then negative blocks; -0 is not negative.
void check_length(Issues& out, std::string_view ctx, double v, std::string_view what) {
    if (!std::isfinite(v)) {
        out.push_back(ValidationIssue::blocking(format("{}: Non-finite {} {} nm.", ctx, what, v)));
    } else if (v < 0.0) {
        out.push_back(ValidationIssue::blocking(format("{}: Negative {} {} nm.", ctx, what, v)));
    }
}

}  // namespace

// RateCapped strength grows linearly with thickness relative to `ref_thickness` and is then
// capped. For example, rate 0.2, thickness 200, ref_thickness 100 and cap 0.3 give min(0.4, 0.3) =
// 0.3. A zero `ref_thickness` makes the ratio infinite or NaN, so the result is the cap.
double Layer::inh_strength() const {
    if (const auto* rc = std::get_if<InhMode::RateCapped>(&inh_mode.mode)) {
        return std::fmin(rc->rate * thickness / rc->ref_thickness, rc->cap);  // fmin passes a NaN operand over
    }
    return inh_delta;
}

std::uint64_t inh_sublayer_count(double thickness, double strength) {
    // A zero, negative or NaN thickness gives a single sub-layer without evaluating the formula.
    if (!(thickness > 0.0)) return 1;
    // Worked example: thickness 100 gives 100^0.4 ≈ 6.31, ceiling 7; strength 0.1 gives 0.1 / 0.1
    // × 0.5 + 1 = 1.5; the product is 10.5.
    const double product = std::ceil(std::pow(thickness, 0.4)) * ((strength / 0.1) * 0.5 + 1.0);
    double held = product;
    // A NaN product, e.g. from a NaN strength, or a negative one (strength below -0.2) is held at
    // 0, which yields a count of 1.
    if (std::isnan(held) || held < 0.0) held = 0.0;
    if (held > U32_MAX_F) held = U32_MAX_F;
    // Continuing the example, 10.5 truncates to 10 and the count returned is 11.
    const auto t = static_cast<std::uint64_t>(held);  // truncation toward zero
    // Only a product clamped to 2^32 - 1 (including +inf) reaches this value; it is treated as
    // saturated and gives 1 rather than 2^32.
    if (t == 4294967295u) return 1;
    return t + 1;
}

std::uint64_t sub_layer_count(const Layer& layer) {
    if (!layer.inhomogen) return 1;
    return inh_sublayer_count(layer.thickness, layer.inh_strength());
}

Issues Layer::property_issues(std::string_view ctx) const {
    Issues out;
    check_length(out, ctx, thickness, "thickness");
    check_length(out, ctx, roughness, "roughness");
    check_length(out, ctx, interface_thickness, "interface thickness");
    // Only a warning. Both comparisons are false for NaN, and the length checks above already
    // block NaN.
    if (interface && interface_thickness >= thickness) {
        out.push_back(ValidationIssue::warn(format(
            "{}: Interface thickness ({}) >= layer thickness ({}); clamped at expansion.", ctx, interface_thickness,
            thickness)));
    }
    // The `inh_delta` checks form one chain, so at most one of these issues is reported:
    // non-finite, negative, at least 2, or zero strength on a graded layer.
    if (!std::isfinite(inh_delta)) {
        out.push_back(ValidationIssue::blocking(format("{}: Non-finite inh_delta {}.", ctx, inh_delta)));
    } else if (inh_delta < 0.0) {
        out.push_back(ValidationIssue::blocking(format(
            "{}: Negative inh_delta {}. Grading strength is a magnitude, not a direction: a negative value "
            "collapses the sub-layer count to 1, so the profile is dropped and the film solves as homogeneous.",
            ctx, inh_delta)));
    } else if (inh_delta >= 2.0) {
        out.push_back(ValidationIssue::blocking(format(
            "{}: inh_delta {} is outside [0, 2). The profile scales the complex index by 1 - d/2 ..= 1 + d/2, so "
            "d >= 2 drives Re(n) through zero and flips the sign of k -- which is optical gain, not a graded film.",
            ctx, inh_delta)));
    } else if (inhomogen && inh_strength() == 0.0) {
        out.push_back(ValidationIssue::warn(format(
            "{}: Graded layer with inh_delta 0 expands to {} identical sub-layers; set inhomogen = false instead.",
            ctx, inh_sublayer_count(thickness, 0.0))));
    }
    if (const auto* rc = std::get_if<InhMode::RateCapped>(&inh_mode.mode)) {
        if (!std::isfinite(rc->rate)) {
            out.push_back(ValidationIssue::blocking(format("{}: inh rate {} is not finite.", ctx, rc->rate)));
        }
        // Written as a negation so that a NaN `ref_thickness` also fails.
        if (!(rc->ref_thickness > 0.0)) {
            out.push_back(
                ValidationIssue::blocking(format("{}: inh ref_thickness {} must be > 0.", ctx, rc->ref_thickness)));
        }
        // A NaN cap fails both comparisons and is blocked too.
        if (!(rc->cap >= 0.0 && rc->cap <= 1.0)) {
            out.push_back(ValidationIssue::blocking(format("{}: inh cap {} is outside [0, 1].", ctx, rc->cap)));
        }
        if (!inhomogen) {
            out.push_back(ValidationIssue::warn(format(
                "{}: inh_mode RateCapped has no effect while inhomogen is false; set inhomogen = true (or drop the "
                "mode).",
                ctx)));
        }
    }
    if (gradient) {
        // The gradient's own issues keep their severity and are moved into the result after the
        // context is prefixed to each message.
        for (ValidationIssue& issue : gradient->issues()) {
            issue.message = format("{}: {}", ctx, issue.message);
            out.push_back(std::move(issue));
        }
        // Blocking whenever a gradient and `inhomogen` are set together, in addition to any
        // gradient issues above.
        if (inhomogen) {
            out.push_back(ValidationIssue::blocking(format(
                "{}: gradient and inhomogen are both set: two profile engines on one layer. Single-material drift "
                "= inhomogen alone; a mixture profile = gradient alone - set one.",
                ctx)));
        }
    }
    return out;
}

}  // namespace qv::structure
