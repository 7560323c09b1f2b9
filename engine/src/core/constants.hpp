// The physical and angular constants of the library, each written once with
// where it comes from. Every value is the double nearest the stated quantity
// (as Python's `math` module prints it), so a constant reads back to the
// same bits wherever it is spelled out in a test.
#pragma once

namespace qv {

// pi and its multiples: math.pi, 2 * math.pi, 4 * math.pi, math.pi / 2.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;  // vacuum wave number k0 = kTwoPi / lambda, one phase turn
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kHalfPi = 1.5707963267948966;

// Degrees <-> radians: math.pi / 180 and 180 / math.pi. An angle in degrees
// is converted by one multiplication with kDegToRad (never a division by
// kRadToDeg), the same in every subsystem but one: a design run turns its
// angles as (a pi) / 180 throughout (synthesis/design_angles.hpp).
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// The smallest magnitude the numerics treat as nonzero: a pivot at or below
// it counts as zero (dividing by it would overflow), and it floors divisors
// that may vanish (a mean tolerance, a norm factor, a cost) so a quotient stays
// finite. Far above the subnormals (below 2.2e-308), where a product would lose
// its precision without a sign.
inline constexpr double kTiny = 1e-300;

// Angular frequency from vacuum wavelength: omega [rad/fs] =
// kTwoPiC_nm_per_fs / lambda [nm], with c = 299.792458 nm/fs (exact SI
// value of the speed of light): 2 * math.pi * 299.792458.
inline constexpr double kTwoPiC_nm_per_fs = 1883.6515673088534;

// Photon energy from vacuum wavelength: E [eV] = kHcEvNm / lambda [nm], h c / e
// as the dispersion models define it (the exact SI value is
// 1239.84198433200208..., two units in the last place below this one).
inline constexpr double kHcEvNm = 1239.8419843320028;

}  // namespace qv
