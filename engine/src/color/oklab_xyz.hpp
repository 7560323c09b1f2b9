// Oklab (B. Ottosson, "A perceptual color space for image processing", 2020):
// XYZ or linear sRGB -> LMS cone responses -> signed cube root -> Lab, and
// back. The matrices are the published ones as stored; the sRGB route goes
// straight from linear sRGB to LMS, not through XYZ.
#pragma once

#include <span>

#include "color/common.hpp"

namespace qv::color::oklab_xyz {

Triple xyz_to_oklab_row(const Triple& xyz);
Triple oklab_to_xyz_row(const Triple& lab);
// Encoded sRGB (clipped to [0, 1] first) -> Oklab.
Triple srgb_to_oklab_row(const Triple& rgb);
// Oklab -> encoded sRGB, linear values clipped before encoding.
Triple oklab_to_srgb_row(const Triple& lab);

// XYZ -> Oklab for min(xyz.size(), out.size()) rows.
void xyz_to_oklab(std::span<const Triple> xyz, std::span<Triple> out);

}  // namespace qv::color::oklab_xyz
