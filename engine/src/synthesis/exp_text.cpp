/*
 * Formats a finite double with a fixed number of mantissa decimals through printf's %e, then
 * rewrites the exponent: its '+' sign and leading zeros are dropped and a '-' is kept.
 */
#include "synthesis/exp_text.hpp"

#include <cmath>
#include <cstdio>

#include "core/internal_error.hpp"

namespace qv::synthesis {

std::string exp_text(double v, int decimals, bool plus_sign) {
    if (!std::isfinite(v) || decimals < 0 || decimals > 17) throw InternalError("exp_text: bad argument");
    char buf[64];
    std::snprintf(buf, sizeof buf, plus_sign ? "%+.*e" : "%.*e", decimals, v);
    const std::string s(buf);
    const std::size_t e = s.find('e');
    // printf writes e+05 / e-07: keep the '-', drop the '+' and the leading zeros.
    std::string exponent = s.substr(e + 1);
    // Worked case: 1.5e-7 with one decimal prints "1.5e-07", whose exponent "-07" becomes "-" and
    // "7", giving "1.5e-7"; an exponent of all zeros becomes "0".
    const bool negative = exponent[0] == '-';
    exponent.erase(0, 1);
    const std::size_t nz = exponent.find_first_not_of('0');
    exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
    return s.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace qv::synthesis
