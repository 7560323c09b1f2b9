/*
 * Chains the sRGB codec with the D65 Lab, LCh, Luv and xyY row conversions, each row through its
 * own XYZ. Every sRGB call passes the same true flag. The Lab paths use kWhiteD65, and the Luv
 * paths use its precomputed u'v' pair.
 */
#include "color/composites.hpp"

#include "color/srgb.hpp"
#include "color/xyz_family.hpp"

namespace qv::color::composites {
namespace {

// u'v' chromaticity of the D65 white, as white_uv_prime(kWhiteD65) gives it.
constexpr Pair kD65UvPrime{0.19783000664283681, 0.46831999493879106};

}  // namespace

Triple srgb_to_lab_row(const Triple& srgb) { return xyz_to_lab_row(srgb::to_xyz(srgb, true), kWhiteD65); }
Triple lab_to_srgb_row(const Triple& lab) { return srgb::from_xyz(lab_to_xyz_row(lab, kWhiteD65), true); }
Triple srgb_to_lch_row(const Triple& srgb) { return lab_to_lch_row(srgb_to_lab_row(srgb)); }
// LCh goes through Lab in both directions, so its white and sRGB handling match the Lab pipeline
// exactly.
Triple lch_to_srgb_row(const Triple& lch) { return lab_to_srgb_row(lch_to_lab_row(lch)); }
Triple srgb_to_luv_row(const Triple& srgb) {
    // Luv takes the white's Y as 1.0 together with the stored u'v' pair, instead of deriving the
    // chromaticity of kWhiteD65 on every row.
    return xyz_to_luv_row(srgb::to_xyz(srgb, true), 1.0, kD65UvPrime);
}
Triple luv_to_srgb_row(const Triple& luv) {
    return srgb::from_xyz(luv_to_xyz_row(luv, 1.0, kD65UvPrime), true);
}
Triple srgb_to_xyy_row(const Triple& srgb) { return xyz_to_xyy_row(srgb::to_xyz(srgb, true)); }
Triple xyy_to_srgb_row(const Triple& xyy) { return srgb::from_xyz(xyy_to_xyz_row(xyy), true); }

void lab_to_srgb(std::span<const Triple> lab, std::span<Triple> out) { map_rows(lab, out, lab_to_srgb_row); }
void srgb_to_lab(std::span<const Triple> srgb, std::span<Triple> out) { map_rows(srgb, out, srgb_to_lab_row); }

}  // namespace qv::color::composites
