// One sRGB colour of a sampled spectrum: the SPD (a reflectance or
// transmittance, or a relative emission) is weighted by an illuminant and
// integrated against colour-matching functions,
//   X = k * interval * sum S(l) I(l) xbar(l),  k = 1 / (interval * sum I(l) ybar(l)),
// so a perfect reflector has Y = 1. Optionally the XYZ is Bradford-adapted
// from the illuminant's white to D65 before the 4-decimal sRGB matrix, clip
// and encoding. All curves share one wavelength grid of constant step.
#pragma once

#include <span>

#include "color/common.hpp"
#include "core/result.hpp"

namespace qv::color {

// `cmfs` holds one (xbar, ybar, zbar) row per sample. The SPD and the
// illuminant must have as many samples as `cmfs` has rows.
Result<Triple> spectral_to_srgb(std::span<const double> spd, std::span<const Triple> cmfs,
                                std::span<const double> illum, double interval, bool apply_adaptation);

}  // namespace qv::color
