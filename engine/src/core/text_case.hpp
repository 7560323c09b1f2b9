// Case mapping of UTF-8 text for names that are matched without regard to
// case (method names, column names): the full Unicode lower-case mapping,
// locale-independent, as Unicode defines it in UnicodeData and SpecialCasing.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The full lower-case mapping of `utf8`: one code point may become several
// ("\u0130" becomes "i\u0307"), a capital sigma at the end of a word becomes
// the final sigma, and no locale's tailoring applies (no Turkish dotless i).
// Nothing is trimmed. Ill-formed UTF-8 sequences are copied unchanged.
std::string to_lower(std::string_view utf8);

}  // namespace qv
