// Floats in the exponent form of the design texts (reprs and run summaries):
// a fixed number of mantissa decimals, then 'e' and the exponent without '+'
// or leading zeros ("1.0e-12", "2.5e2", "+4.21e-3", "+0.00e0").
#pragma once

#include <string>

namespace qv::synthesis {

// `v` finite; `decimals` mantissa decimals (0..17); `plus_sign` writes '+' on
// a non-negative mantissa. Non-finite values are the caller's to spell.
std::string exp_text(double v, int decimals, bool plus_sign);

}  // namespace qv::synthesis
