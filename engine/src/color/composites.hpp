// Convenience pipelines between encoded sRGB and the D65-relative spaces
// (CIELAB, LCh(ab), CIELUV, xyY). The sRGB side always clips: encoded input
// is clipped before decoding, linear output before encoding. Each row is
// converted on its own, through its intermediate XYZ, with no buffers.
#pragma once

#include <span>

#include "color/common.hpp"

namespace qv::color::composites {

Triple srgb_to_lab_row(const Triple& srgb);
Triple lab_to_srgb_row(const Triple& lab);
Triple srgb_to_lch_row(const Triple& srgb);
Triple lch_to_srgb_row(const Triple& lch);
Triple srgb_to_luv_row(const Triple& srgb);
Triple luv_to_srgb_row(const Triple& luv);
Triple srgb_to_xyy_row(const Triple& srgb);
Triple xyy_to_srgb_row(const Triple& xyy);

// Batch forms for min(in.size(), out.size()) rows.
void lab_to_srgb(std::span<const Triple> lab, std::span<Triple> out);
void srgb_to_lab(std::span<const Triple> srgb, std::span<Triple> out);

}  // namespace qv::color::composites
